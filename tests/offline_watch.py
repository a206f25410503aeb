"""The test suite sends nothing off this machine.

Loaded as a plugin by conftest.py, this turns on the guard of offline/sitecustomize.py in the
test process and, through PYTHONPATH, in every Python process the tests start: each refuses name
look-ups and connections of other hosts and records them in one file for the session. A test
fails when an attempt was recorded during it (whichever process made it) that it did not take
itself through the `outside_attempts` fixture; what is recorded after the last test fails the
session. The one exception is what a Ray head's dashboard asks by itself, which no setting turns
off and the README names (RAY_HEAD_LOOKUPS): refused like the rest, never counted against a test.
"""
import importlib.metadata
import importlib.util
import json
import os
import re
import sys
import tempfile
from pathlib import Path

import pytest

GUARD = Path(__file__).resolve().parent / "offline" / "sitecustomize.py"
README = Path(__file__).resolve().parent.parent / "README.md"
# The cloud metadata addresses that the dashboard of every head of Ray 2.60 and later asks.
RAY_HEAD_LOOKUPS = frozenset({"169.254.169.254", "metadata.google.internal"})
RAY_USAGE_REPORT_HOST = "usage-stats.ray.io"
README_SECTION = "### What Ray's head reaches off the machine"


def _turn_on():
    """The guard's module, imported in this process unless the interpreter did so at start-up;
    every process started from now on imports it there, and records to the same file (one of
    this session's own unless the caller names one)."""
    guard = sys.modules.get("sitecustomize")
    if guard is None or Path(getattr(guard, "__file__", "")).resolve() != GUARD:
        spec = importlib.util.spec_from_file_location("sitecustomize", GUARD)
        guard = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(guard)
        sys.modules["sitecustomize"] = guard
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if str(GUARD.parent) not in paths:
        os.environ["PYTHONPATH"] = os.pathsep.join([str(GUARD.parent)] + paths)
    made = None
    if not os.environ.get(guard.LOG_VARIABLE):
        fd, made = tempfile.mkstemp(prefix="quorlin-outside-", suffix=".jsonl")
        os.close(fd)
        os.environ[guard.LOG_VARIABLE] = made
    return guard, made


guard, _made_log = _turn_on()


def pytest_unconfigure(config):
    if _made_log:
        os.unlink(_made_log)


class Attempts:
    """Reads the attempts recorded in `path`, each once."""

    def __init__(self, path):
        self.path = Path(path)
        self.offset = 0
        self.unread = []

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        whole = data[:data.rfind(b"\n") + 1]  # a line still being written waits for the next read
        self.offset += len(whole)
        self.unread += [json.loads(line) for line in whole.splitlines()]

    def take(self, **match):
        """The attempts not taken yet; with `tag=` or `pid=`, those of the processes that carry
        that tag or have that process id."""
        return self.take_where(lambda a: all(a[k] == v for k, v in match.items()))

    def take_where(self, wanted):
        self._read()
        taken = [a for a in self.unread if wanted(a)]
        self.unread = [a for a in self.unread if not wanted(a)]
        return taken


def is_ray_head_lookup(attempt):
    return (attempt["host"] in RAY_HEAD_LOOKUPS and bool(attempt["argv"])
            and attempt["argv"][0].replace(os.sep, "/").endswith("ray/dashboard/dashboard.py"))


def describe(attempts):
    return "\n".join(f"  {a['event']} {a['host']}:{a['port']} by pid {a['pid']} {a['argv']}"
                     + (f" (tag {a['tag']})" if a["tag"] else "") for a in attempts)


def fail_on_unexpected(attempts, when):
    """Fails on the attempts not taken yet, but for a Ray head's own look-ups, which stay for a
    test of that head to take."""
    unexpected = attempts.take_where(lambda a: not is_ray_head_lookup(a))
    if unexpected:
        pytest.fail(f"a host off this machine was looked up or connected to {when}:\n"
                    + describe(unexpected), pytrace=False)


def readme_section():
    text = README.read_text()
    start = text.index(README_SECTION + "\n")
    end = re.compile(r"^##", re.M).search(text, start + len(README_SECTION))
    return text[start:end.start() if end else len(text)]


def assert_reaches_only_what_the_readme_names(attempts):
    """What a command's processes, on the Ray of this environment, attempted under the guard: no
    usage report to Ray's server, every host one that the README names as what Ray's head
    reaches, and the metadata look-ups that Ray 2.60 and later make (which show that the head's
    processes were watched)."""
    hosts = {a["host"] for a in attempts}
    assert RAY_USAGE_REPORT_HOST not in hosts, describe(attempts)
    section = readme_section()
    assert [h for h in hosts if f"`{h}`" not in section] == [], describe(attempts)
    ray_version = importlib.metadata.version("ray")
    if tuple(int(n) for n in ray_version.split(".")[:2]) >= (2, 60):
        assert hosts == RAY_HEAD_LOOKUPS, describe(attempts)


@pytest.fixture(scope="session")
def _attempts():
    # Set up before any other fixture of the first test, torn down after every other.
    attempts = Attempts(os.environ[guard.LOG_VARIABLE])
    yield attempts
    fail_on_unexpected(attempts, "after the last test")


@pytest.fixture(autouse=True)
def _nothing_sent_off_the_machine(_attempts):
    yield
    fail_on_unexpected(_attempts, "during this test (or since the one before)")


@pytest.fixture
def outside_attempts(_attempts):
    """The attempts recorded so far that the check after the test has not seen: `take()` gives
    them (`take(tag=TAG)` those of the processes run with QUORLIN_OUTSIDE_TAG=TAG, `take(pid=PID)`
    those of one process) and keeps them from failing the test."""
    return _attempts
