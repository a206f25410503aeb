"""The stream service on a real local Ray Serve, reached over HTTP through the command: a client
that goes away, or reads a long stream, must not take the replica from other clients."""
import subprocess
import threading
import time

import pytest
import requests

import quorlin._interop
from support import Served

LONG = 10 ** 8
SHORT = ["Streamed message 1 of 2", "Streamed message 2 of 2", "Stream ended."]
FORM = quorlin._interop.form
# What the replica may keep of the items it made while a stream was read for a second: Ray buffers
# them with no back-pressure, and the allocator keeps much of it. Ray 2.10 (the CPython 3.8 form)
# hands each item from the thread running the service to the replica's event loop, so it runs
# further ahead of the reader.
RSS_MARGIN_KB = (128 if FORM == "cpython38" else 32) * 1024
# How long another client's short stream may wait while a long one is read. Ray 2.10's replica
# loop works through the callbacks of every item the service thread has made before it takes
# the new request: seconds to tens of seconds, but it ends.
SHORT_BESIDE_LONG_S = 60 if FORM == "cpython38" else 5


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    served = Served(tmp_path_factory.mktemp("stream"),
                    {"log_level": "warning", "ray_config": [{"deployment_name": "ExampleStream"}]})
    try:
        yield served.wait_until_serving()
    finally:
        served.stop()


def replica_pid(served):
    out = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(served.proc.pid)],
                         capture_output=True, text=True).stdout
    pids = [int(line.split()[0]) for line in out.splitlines()
            if "ServeReplica" in line and "ExampleStream" in line]
    assert len(pids) == 1, out
    return pids[0]


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def read_stream(served, count, timeout_s):
    """The whole stream, item by item; fails once `timeout_s` has passed without its end."""
    with requests.post(served.url + "/v1/example_stream", json={"count": count}, stream=True,
                       timeout=timeout_s) as answer:
        assert answer.status_code == 200
        return [c.decode() for c in answer.iter_content(chunk_size=None) if c]


def read_for(served, count, seconds):
    """Reads a stream for about `seconds`, then drops the connection; returns what it read."""
    items = []
    with requests.post(served.url + "/v1/example_stream", json={"count": count}, stream=True,
                       timeout=30) as answer:
        end = time.monotonic() + seconds
        for chunk in answer.iter_content(chunk_size=None):
            items.append(chunk.decode())
            if time.monotonic() > end:
                break
    return items


def settled_rss_kb(pid, deadline_s):
    """The replica's resident size once it has held within 2 MB for 3 s; fails at the deadline if
    it is still moving."""
    end = time.monotonic() + deadline_s
    window = [rss_kb(pid)]
    while time.monotonic() < end:
        time.sleep(0.5)
        window = (window + [rss_kb(pid)])[-7:]
        if len(window) == 7 and max(window) - min(window) < 2048:
            return window[-1]
    pytest.fail(f"the replica still changes size after {deadline_s} s: {window} kB")


def test_a_dropped_stream_ends_in_the_replica(served):
    assert read_stream(served, 2, timeout_s=30) == SHORT
    pid = replica_pid(served)
    before = rss_kb(pid)

    items = read_for(served, LONG, seconds=1)
    assert items[:2] == [f"Streamed message 1 of {LONG}", f"Streamed message 2 of {LONG}"]

    after = settled_rss_kb(pid, deadline_s=10)
    assert after - before < RSS_MARGIN_KB, (before, after)
    assert read_stream(served, 2, timeout_s=5) == SHORT


def test_a_long_stream_being_read_leaves_room_for_others(served):
    stop = threading.Event()
    read = []

    def long_reader():
        with requests.post(served.url + "/v1/example_stream", json={"count": LONG},
                           stream=True, timeout=30) as answer:
            for chunk in answer.iter_content(chunk_size=None):
                read.append(chunk)
                if stop.is_set():
                    break

    reader = threading.Thread(target=long_reader)
    reader.start()
    try:
        end = time.monotonic() + 30
        while not read and time.monotonic() < end:
            time.sleep(0.05)
        assert read, "the long stream never began"
        assert read_stream(served, 2, timeout_s=SHORT_BESIDE_LONG_S) == SHORT
        assert reader.is_alive()
    finally:
        stop.set()
        reader.join(timeout=60)
