"""The README's first command, `scripts/run [CONFIG]`, as a newcomer meets it: on a machine whose
home holds no Ray token, with none of Ray's token variables set."""
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests
import yaml

from offline_watch import assert_reaches_only_what_the_readme_names
from support import START_TIMEOUT_S, free_port

REPO = Path(__file__).resolve().parent.parent
RUN = REPO / "scripts" / "run"
EXAMPLE_YAML = REPO / "examples" / "example.yaml"
# What Ray reads for a token or for switching token authentication off, and where a run connects.
RAY_TOKEN_VARIABLES = ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE", "RAY_ADDRESS")


@pytest.mark.parametrize("args, status, stream", [
    (["-h"], 0, "stdout"),
    (["--help"], 0, "stdout"),
    # The first one does not exist: an ignored second argument would show as a missing file.
    (["missing.yaml", str(EXAMPLE_YAML)], 2, "stderr"),
])
def test_usage(args, status, stream):
    done = subprocess.run([str(RUN), *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == status
    assert getattr(done, stream).startswith("usage: scripts/run [CONFIG]\n")


def processes_of(run_dir):
    """Every process on the machine whose command line or environment names the run's folder:
    the head and its workers (which inherit the token's path) and the service."""
    found = []
    mark = str(run_dir).encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            seen = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
        except OSError:
            continue
        if mark in seen:
            found.append(int(entry.name))
    return found


def session_members(sid):
    out = subprocess.run(["ps", "-o", "pid=", "-s", str(sid)], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for_example(url, proc, err_path):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"scripts/run ended with {proc.returncode}:\n"
                        + err_path.read_text()[-4000:])
        try:
            answer = requests.post(url + "/v1/example", json={"text": "world"}, timeout=10)
        except requests.ConnectionError:
            time.sleep(0.5)
            continue
        return answer
    pytest.fail(f"no answer after {START_TIMEOUT_S} s:\n" + err_path.read_text()[-4000:])


class Run:
    """One `scripts/run` serving the example configuration on a free port, started in a session
    of its own with an empty home and none of Ray's token variables."""

    def __init__(self, tmp_path, through_pipe=False):
        self.home = tmp_path / "home"
        self.home.mkdir()
        # The run's folder is made under TMPDIR: a short one, as Ray's socket paths live below it.
        self.tmp = Path(tempfile.mkdtemp(prefix="qrun", dir="/tmp"))
        self.port = free_port()
        config = dict(yaml.safe_load(EXAMPLE_YAML.read_text()), host="127.0.0.1", port=self.port)
        config_path = tmp_path / "config.yaml"
        config_path.write_text(yaml.safe_dump(config, sort_keys=False))
        env = {k: v for k, v in os.environ.items() if k not in RAY_TOKEN_VARIABLES}
        # The tag tells what this run's processes try to reach from what others do.
        self.tag = str(self.tmp)
        env.update(HOME=str(self.home), TMPDIR=str(self.tmp), QUORLIN_RAY_CPUS="4",
                   QUORLIN_OUTSIDE_TAG=self.tag)
        self.err_path = tmp_path / "stderr"
        command = [str(RUN), str(config_path)]
        if through_pipe:
            # As `scripts/run | tee`: the reader goes with the same Ctrl-C.
            command = ["bash", "-c", '"$0" "$1" 2>&1 | cat >"$2"', *command, str(self.err_path)]
        out = open(tmp_path / "stdout", "wb")
        err = out if through_pipe else open(self.err_path, "wb")
        with out, err:
            self.proc = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=out, stderr=err,
                                         start_new_session=True)

    def err(self):
        return self.err_path.read_text()

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        kill_all(session_members(self.proc.pid) + processes_of(self.tmp))
        subprocess.run(["rm", "-rf", str(self.tmp)])


@pytest.fixture
def served(tmp_path):
    """A run that answers the example route, with its folder and token checked."""
    yield from serve(Run(tmp_path))


@pytest.fixture
def served_through_a_pipe(tmp_path):
    yield from serve(Run(tmp_path, through_pipe=True))


def serve(run):
    try:
        answer = wait_for_example(f"http://127.0.0.1:{run.port}", run.proc, run.err_path)
        assert (answer.status_code, answer.json()) == (200, {"text": "Hello world!"})
        (run.dir,) = run.tmp.iterdir()
        # The run's own folder stays the user's alone while Ray serves from it (Ray opens the
        # folder it is given to every user).
        assert run.dir.stat().st_mode & 0o777 == 0o700
        token = run.dir / "auth_token"
        assert token.stat().st_mode & 0o777 == 0o600
        assert len(token.read_text().strip()) >= 32
        assert len(processes_of(run.dir)) > 2
        yield run
    finally:
        run.end()


def assert_left_nothing(run):
    """No process of the run is left, nor its folder, nor a token in the home."""
    assert session_members(run.proc.pid) + processes_of(run.dir) == []
    assert not run.dir.exists()
    assert not (run.home / ".ray").exists()


def assert_ended_leaving_nothing(run, status, since, closing_lines, within_s=5.0):
    """The run ended with `status` within `within_s` of `since`, left no process, folder or token
    behind, and printed exactly `closing_lines` of its own after the event, the last one last."""
    ended = run.proc.wait(timeout=30)
    took_s = time.monotonic() - since[0]
    err_since = run.err()[since[1]:]
    assert ended == status, err_since
    assert took_s <= within_s, (took_s, err_since)
    assert_left_nothing(run)
    err = run.err()
    ours = [line for line in err[since[1]:].splitlines() if line.startswith("scripts/run")]
    assert ours == closing_lines
    assert err.rstrip("\n").endswith(closing_lines[-1])
    assert not JOB_STATUS_LINE.search(err), err[since[1]:]


# How a run is stopped: Ctrl-C at a terminal signals the run's whole process group, whatever the
# script runs at that moment (its check of the head once a second included); a supervisor sends
# SIGTERM to the script alone.
STOPS = [(signal.SIGINT, "group", 130), (signal.SIGINT, "group while checking", 130),
         (signal.SIGTERM, "script", 143)]
# What bash prints when a job of a script ends by a signal, e.g. "scripts/run: line 64:  4242
# Killed   setsid ...".
JOB_STATUS_LINE = re.compile(r"line \d+: +\d+ (Killed|Terminated|Interrupt|Hangup)")


@pytest.mark.form("cpython313")
@pytest.mark.parametrize("stop, target, status", STOPS,
                         ids=["ctrl-c", "ctrl-c-during-head-check", "sigterm"])
def test_serves_on_a_fresh_home_and_stops_at_once_leaving_nothing(served, stop, target, status,
                                                                 outside_attempts):
    head = f"127.0.0.1:{gcs_port(served)}"
    if target == "group while checking":
        wait_for_a_command_of_group(served.proc.pid, {"ps", "grep"})
    since = (time.monotonic(), len(served.err()))
    if target.startswith("group"):
        os.killpg(served.proc.pid, stop)
    else:
        os.kill(served.proc.pid, stop)
    assert_ended_leaving_nothing(served, status, since, [
        f"scripts/run: stopped the Ray head at {head} and removed its folder"])
    # Everything the run started was watched, and it sent no usage report.
    assert_reaches_only_what_the_readme_names(outside_attempts.take(tag=served.tag))


@pytest.mark.form("cpython313")
def test_a_head_ended_from_outside_ends_the_run(served):
    head = f"127.0.0.1:{gcs_port(served)}"
    # What `ray stop` does to every Ray on the machine, done to this head alone.
    gcs = [pid for pid in processes_of(served.dir) if command_name(pid) == "gcs_server"]
    assert len(gcs) == 1
    since = (time.monotonic(), len(served.err()))
    kill_all(gcs)
    # The run looks at its head once a second, then gives the service 3 s to end, which a service
    # whose head has gone takes to the full (3.9 to 4.5 s in all, measured here): the same 5 s as
    # for a stop signal beyond those.
    assert_ended_leaving_nothing(served, 1, since, [
        f"scripts/run: the Ray head at {head} has ended (was `ray stop` run?);"
        " stopping the service",
        f"scripts/run: stopped the Ray head at {head} and removed its folder"], within_s=1 + 3 + 5.0)


@pytest.mark.form("cpython313")
def test_a_ctrl_c_that_ends_the_reader_of_its_output_still_leaves_nothing(served_through_a_pipe):
    run = served_through_a_pipe
    sent = time.monotonic()
    os.killpg(run.proc.pid, signal.SIGINT)
    run.proc.wait(timeout=30)
    assert time.monotonic() - sent <= 5.0
    assert_left_nothing(run)


def gcs_port(run):
    return re.search(r"starting a Ray head on 127\.0\.0\.1:(\d+) ", run.err()).group(1)


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def wait_for_a_command_of_group(pgid, names, timeout_s=30):
    """Returns once a process named one of `names` runs in process group `pgid`."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            # After the name: state, parent, process group.
            if name in names and int(stat[stat.rindex(")") + 2:].split()[2]) == pgid:
                return
    pytest.fail(f"no {sorted(names)} ran in process group {pgid} within {timeout_s} s")
