"""Helpers shared by the test modules."""
import contextlib
import json
import logging
import os
import random
import signal
import socket
import subprocess
import sys
import time

import pytest
import yaml


def run_python(code, *, cwd=None, env=None, timeout=120):
    """Runs `code` in a fresh interpreter of this environment; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=full_env,
                          capture_output=True, timeout=timeout)


@contextlib.contextmanager
def serve_log():
    """Collects the records of the shared logger "ray.serve" in this process."""
    logger = logging.getLogger("ray.serve")
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


START_TIMEOUT_S = 240


# Ports for the servers the tests start: above the worker ports Ray hands out (up to 19999) and
# below the range the system gives to sockets bound to port 0 (where Ray's own servers land), so
# a Ray started meanwhile cannot take the port before the server under test binds it.
TEST_PORTS = range(20000, 32768)


def free_port():
    low, _ = (int(n) for n in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    ports = [p for p in TEST_PORTS if p < low] or list(TEST_PORTS)
    for port in random.sample(ports, len(ports)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port for a test server")


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Served:
    """One run of the command, in its own process group, and what it wrote."""

    def __init__(self, directory, config):
        self.dir = directory
        self.port = free_port()
        self.tag = str(directory)
        config = dict(config, host="127.0.0.1", port=self.port)
        self.config_path = directory / "config.yaml"
        self.config_path.write_text(yaml.safe_dump(config, sort_keys=False))
        env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0", RAY_ADDRESS="local",
                   # Ray takes its node address from loopback rather than the network interface.
                   RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0",
                   # One logical CPU per replica of the largest configuration here (three),
                   # whatever the machine has; Ray also starts that many idle workers.
                   RAY_OVERRIDE_RESOURCES=json.dumps({"CPU": 4}),
                   # Tells what this run's processes try to reach from what others do.
                   QUORLIN_OUTSIDE_TAG=self.tag)
        self.stdout_path = directory / "stdout"
        self.stderr_path = directory / "stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "quorlin.main", "service", "--run-config",
                 str(self.config_path)],
                cwd=directory, env=env, stdout=out, stderr=err, start_new_session=True)
        self.url = f"http://127.0.0.1:{self.port}"

    def wait_until_serving(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"the command ended with {self.proc.returncode}:\n"
                            + self.stderr()[-4000:])
            if port_open(self.port):
                return self
            time.sleep(0.2)
        pytest.fail(f"port {self.port} not open after {START_TIMEOUT_S} s:\n"
                    + self.stderr()[-4000:])

    def stdout(self):
        return self.stdout_path.read_text()

    def stderr(self):
        return self.stderr_path.read_text()

    def group_members(self):
        out = subprocess.run(["ps", "-o", "pid=", "-g", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def stop(self):
        # The server ends on SIGTERM and its Ray with it; whatever is left goes with SIGKILL.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.monotonic() + 10
        while self.group_members() and time.monotonic() < deadline:
            time.sleep(0.2)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
