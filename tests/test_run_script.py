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


# How a run is stopped: Ctrl-C at a terminal signals the run's whole process group; a supervisor
# sends SIGTERM to the script alone.
STOPS = [(signal.SIGINT, "group", 130), (signal.SIGTERM, "script", 143)]
# What bash prints when a job of a script ends by a signal, e.g. "scripts/run: line 64:  4242
# Killed   setsid ...".
JOB_STATUS_LINE = re.compile(r"line \d+: +\d+ (Killed|Terminated|Interrupt|Hangup)")


@pytest.mark.form("cpython313")
@pytest.mark.parametrize("stop, target, status", STOPS, ids=["ctrl-c", "sigterm"])
def test_serves_on_a_fresh_home_and_stops_at_once_leaving_nothing(tmp_path, stop, target,
                                                                  status):
    home = tmp_path / "home"
    home.mkdir()
    # The run's folder is made under TMPDIR: a short one, as Ray's socket paths live below it.
    tmp = Path(tempfile.mkdtemp(prefix="qrun", dir="/tmp"))
    port = free_port()
    config = dict(yaml.safe_load(EXAMPLE_YAML.read_text()), host="127.0.0.1", port=port)
    config_path = tmp_path / "config.yaml"
    config_path.write_text(yaml.safe_dump(config, sort_keys=False))
    env = {k: v for k, v in os.environ.items() if k not in RAY_TOKEN_VARIABLES}
    env.update(HOME=str(home), TMPDIR=str(tmp), QUORLIN_RAY_CPUS="4")
    err_path = tmp_path / "stderr"
    with open(tmp_path / "stdout", "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([str(RUN), str(config_path)], cwd=tmp_path, env=env,
                                stdout=out, stderr=err, start_new_session=True)
    try:
        answer = wait_for_example(f"http://127.0.0.1:{port}", proc, err_path)
        assert (answer.status_code, answer.json()) == (200, {"text": "Hello world!"})

        (run_dir,) = tmp.iterdir()
        token = run_dir / "auth_token"
        assert token.stat().st_mode & 0o777 == 0o600
        assert len(token.read_text().strip()) >= 32
        running = processes_of(run_dir)
        assert len(running) > 2

        before_stop = len(err_path.read_text())
        sent = time.monotonic()
        if target == "group":
            os.killpg(proc.pid, stop)
        else:
            os.kill(proc.pid, stop)
        assert proc.wait(timeout=30) == status
        assert time.monotonic() - sent <= 5.0

        left = session_members(proc.pid) + processes_of(run_dir)
        assert left == []
        assert not run_dir.exists()
        assert not (home / ".ray").exists()
        err = err_path.read_text()
        ours = [line for line in err[before_stop:].splitlines() if line.startswith("scripts/run")]
        assert ours == ["scripts/run: stopped the Ray head at 127.0.0.1:"
                        f"{head_port(err)} and removed its folder"]
        assert err.rstrip("\n").endswith(ours[0])
        assert not JOB_STATUS_LINE.search(err), err[before_stop:]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        kill_all(session_members(proc.pid) + processes_of(tmp))
        subprocess.run(["rm", "-rf", str(tmp)])


def head_port(err):
    return re.search(r"starting a Ray head on 127\.0\.0\.1:(\d+) ", err).group(1)
