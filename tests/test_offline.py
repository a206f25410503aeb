"""The guard that keeps the suite on this machine (offline/sitecustomize.py, offline_watch.py):
what it refuses and records, what it lets through, in which processes, and that a test that
reaches out fails."""
import os
import socket
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
import requests

from offline_watch import GUARD, RAY_HEAD_LOOKUPS, guard, readme_section

# Reserved for documentation and tests: nothing answers them, should a refusal ever fail.
NAME = "quorlin-guard-check.invalid"
ADDRESS = "198.51.100.7"
TESTS = Path(__file__).resolve().parent


def udp(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"x", address)


def tcp(address):
    with socket.socket() as s:
        s.connect(address)


@pytest.mark.parametrize("call, error, event, host", [
    (lambda: socket.getaddrinfo(NAME, 443), socket.gaierror, "socket.getaddrinfo", NAME),
    (lambda: socket.gethostbyname(NAME), socket.gaierror, "socket.gethostbyname", NAME),
    (lambda: socket.gethostbyaddr(ADDRESS), socket.gaierror, "socket.gethostbyaddr", ADDRESS),
    (lambda: socket.getnameinfo((ADDRESS, 80), 0), socket.gaierror, "socket.getnameinfo",
     ADDRESS),
    # An address needs no look-up: the connection itself is refused.
    (lambda: tcp((ADDRESS, 80)), OSError, "socket.connect", ADDRESS),
    (lambda: udp((ADDRESS, 53)), OSError, "socket.sendto", ADDRESS),
    # As libraries reach out: a look-up first, even of an address.
    (lambda: socket.create_connection((ADDRESS, 80), timeout=5), socket.gaierror,
     "socket.getaddrinfo", ADDRESS),
    (lambda: requests.get(f"http://{NAME}/", timeout=5), requests.ConnectionError,
     "socket.getaddrinfo", NAME),
])
def test_reaching_another_host_is_refused_and_recorded(outside_attempts, call, error, event,
                                                       host):
    with pytest.raises(error, match=guard.REFUSED):
        call()
    assert [(a["event"], a["host"]) for a in outside_attempts.take(pid=os.getpid())] == [
        (event, host)]


@pytest.mark.parametrize("host, here", [
    (None, True), ("", True), ("localhost", True), ("LocalHost.", True), (b"localhost", True),
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("0.0.0.0", True), ("::", True), (socket.gethostname(), True),
    ("169.254.169.254", False), ("::ffff:169.254.169.254", False), ("2001:db8::1", False),
    ("metadata.google.internal", False), ("localhost.example.org", False), (NAME, False),
])
def test_hosts_on_this_machine(host, here):
    assert guard.is_on_this_machine(host) is here


@pytest.fixture
def echo_server():
    """A TCP server on every interface of this machine that answers each connection with what
    it first reads."""
    server = socket.create_server(("", 0))

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.sendall(conn.recv(64))

    threading.Thread(target=serve, daemon=True).start()
    yield server.getsockname()[1]
    server.close()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", socket.gethostname()])
def test_this_machine_is_reached_by_its_names_and_addresses(outside_attempts, echo_server,
                                                            host):
    with socket.create_connection((host, echo_server), timeout=10) as s:
        s.sendall(b"ping")
        assert s.recv(64) == b"ping"
    assert outside_attempts.take(pid=os.getpid()) == []


def test_unix_sockets_work(outside_attempts, tmp_path):
    path = str(tmp_path / "socket")
    with socket.socket(socket.AF_UNIX) as server, socket.socket(socket.AF_UNIX) as client:
        server.bind(path)
        server.listen()
        client.connect(path)
        conn, _ = server.accept()
        with conn:
            client.sendall(b"ping")
            assert conn.recv(64) == b"ping"
    assert outside_attempts.take(pid=os.getpid()) == []


# Run in another process: tries a look-up and a connection, swallows the refusals, and leaves
# its process id in `pid`.
REACH_OUT = f"""
import os, socket
for call in (lambda: socket.getaddrinfo({NAME!r}, 443),
             lambda: socket.socket().connect(({ADDRESS!r}, 80))):
    try:
        call()
    except OSError:
        pass
pid = os.getpid()
"""


def in_a_fresh_interpreter():
    done = subprocess.run([sys.executable, "-c", REACH_OUT + "print(pid)"], capture_output=True,
                          text=True, check=True, timeout=60)
    return int(done.stdout)


def in_a_ray_worker():
    import ray

    @ray.remote
    def reach_out():
        names = {}
        exec(REACH_OUT, names)
        return names["pid"]

    return ray.get(reach_out.remote(), timeout=120)


@pytest.mark.parametrize("where", ["a fresh interpreter", "a Ray worker"])
def test_every_process_the_tests_start_refuses_and_records(outside_attempts, request, where):
    if where == "a Ray worker":
        request.getfixturevalue("ray_cluster")
        pid = in_a_ray_worker()
    else:
        pid = in_a_fresh_interpreter()
    assert [(a["event"], a["host"]) for a in outside_attempts.take(pid=pid)] == [
        ("socket.getaddrinfo", NAME), ("socket.connect", ADDRESS)]


def test_the_readme_names_what_ray_heads_may_ask():
    section = readme_section()
    assert [host for host in sorted(RAY_HEAD_LOOKUPS) if f"`{host}`" not in section] == []


INNER_TESTS = f"""
import subprocess, sys, socket

def look_up(host, script=None):
    code = f"import socket\\ntry: socket.getaddrinfo({{host!r}}, 80)\\nexcept OSError: pass\\n"
    if script is None:
        exec(code)
    else:
        script.parent.mkdir(parents=True, exist_ok=True)
        script.write_text(code)
        subprocess.run([sys.executable, str(script)], check=True)

def test_a_look_up_whose_refusal_is_swallowed():
    look_up({NAME!r})

def test_a_look_up_by_a_child_process(tmp_path):
    look_up({NAME!r}, tmp_path / "child.py")

def test_a_metadata_look_up_by_a_process_that_is_no_ray_dashboard(tmp_path):
    look_up("169.254.169.254", tmp_path / "dashboard" / "dashboard.py")

def test_a_metadata_look_up_by_a_ray_dashboard(tmp_path):
    look_up("169.254.169.254", tmp_path / "ray" / "dashboard" / "dashboard.py")

def test_this_machine():
    socket.getaddrinfo("localhost", 80)
"""


def test_a_test_that_reaches_out_fails(tmp_path):
    (tmp_path / "test_inner.py").write_text(INNER_TESTS)
    # The inner run records to a file of its own: its attempts are not this test's.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(GUARD.parent)]),
               **{guard.LOG_VARIABLE: str(tmp_path / "attempts.jsonl")})
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "offline_watch", "-p", "no:cacheprovider",
         "--junitxml", "results.xml", "test_inner.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout
    failed = {case.get("name"): case.find("error") is not None
              for case in ET.parse(tmp_path / "results.xml").iter("testcase")}
    assert failed == {
        "test_a_look_up_whose_refusal_is_swallowed": True,
        "test_a_look_up_by_a_child_process": True,
        "test_a_metadata_look_up_by_a_process_that_is_no_ray_dashboard": True,
        "test_a_metadata_look_up_by_a_ray_dashboard": False,
        "test_this_machine": False,
    }
    assert f"socket.getaddrinfo {NAME}:80" in done.stdout
