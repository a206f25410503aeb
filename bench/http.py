"""Benchmark (not a test): requests per second and p50/p99 latency of POST /v1/example through
quorlin, against a bare FastAPI app on the same uvicorn calling the same Ray Serve application.

One local Ray (loopback only, usage stats off) is started here. quorlin runs as the operator runs
it, `python -m quorlin.main service --run-config FILE`, and deploys `Example`. The bare app runs
twice, each in a process of its own: once with one handle to that very application kept for
every request ("bare, kept"), and once asking Ray Serve for the handle on every request as
quorlin's lookup does ("bare, lookup"), which tells the cost of that lookup apart from the rest.
All servers listen on 127.0.0.1 with the same uvicorn settings (keep-alive 5 s, log level
warning); one client here drives each in turn over keep-alive connections, for a bounded number
of requests and time.

Run in a form's environment, with quorlin importable there:
    .venv/cpython38/bin/python bench/http.py [--requests N] [--seconds S] [--concurrency C]
"""

import os
import sys

# This file's name is that of the standard library's `http` package, which uvicorn and aiohttp
# import: the script's own directory must not come first on the path.
if sys.path and os.path.abspath(sys.path[0] or ".") == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import argparse  # noqa: E402
import asyncio
import itertools
import json
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
# Ray takes this node's address from loopback rather than from the network interface.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

BODY = {"text": "bench"}
ANSWER = {"text": "Hello bench!"}
START_TIMEOUT_S = 180


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, log):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server ended with {proc.returncode}:\n{Path(log).read_text()[-3000:]}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.2)
    sys.exit(f"port {port} not open after {START_TIMEOUT_S} s")


def start(args, env, log):
    with open(log, "wb") as out:
        return subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=10)


def bare_server(port, app_name, lookup):
    """The bare app: one route, the same request and response models, and either one kept
    handle or, like quorlin, a handle asked of Ray Serve for every request."""
    import uvicorn
    from fastapi import FastAPI
    from ray import serve

    from quorlin.schema.openai import ExampleReq, ExampleRes

    kept = serve.get_app_handle(app_name)
    app = FastAPI()

    @app.post("/v1/example", response_model=ExampleRes)
    async def run_example(request: ExampleReq) -> ExampleRes:
        handle = serve.get_app_handle(app_name).options(stream=False) if lookup else kept
        return await handle.remote(request)

    config = uvicorn.Config(app=app, host="127.0.0.1", port=port, log_level="warning",
                            timeout_keep_alive=5)
    uvicorn.Server(config).run()


async def drive(url, total, seconds, concurrency):
    """Sends up to `total` requests within `seconds` from `concurrency` callers; returns the
    number answered, the elapsed time and each request's latency in seconds."""
    import aiohttp

    latencies = []
    issued = itertools.count()
    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector) as session:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds

        async def caller():
            while next(issued) < total and loop.time() < deadline:
                began = time.perf_counter()
                async with session.post(url, json=BODY) as answer:
                    body = await answer.json()
                if answer.status != 200 or body != ANSWER:
                    raise RuntimeError(f"{url} answered {answer.status} {body}")
                latencies.append(time.perf_counter() - began)

        began = time.perf_counter()
        await asyncio.gather(*(caller() for _ in range(concurrency)))
        elapsed = time.perf_counter() - began
    return len(latencies), elapsed, latencies


def measure(name, url, args):
    asyncio.run(drive(url, args.warmup, args.seconds, args.concurrency))
    count, elapsed, latencies = asyncio.run(
        drive(url, args.requests, args.seconds, args.concurrency))
    ordered = sorted(latencies)
    return {
        "name": name,
        "requests": count,
        "rps": count / elapsed,
        "p50_ms": statistics.median(ordered) * 1000,
        "p99_ms": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=4000, help="requests per server")
    parser.add_argument("--seconds", type=float, default=30.0, help="time limit per server")
    parser.add_argument("--warmup", type=int, default=300, help="unmeasured requests first")
    parser.add_argument("--concurrency", type=int, default=16, help="requests in flight")
    args = parser.parse_args()

    import ray
    from ray import serve

    # The replicas' log lines are not streamed here: this process only drives the load.
    ray.init(address="local", num_cpus=4, include_dashboard=False, log_to_driver=False)
    env = dict(os.environ, RAY_ADDRESS=ray.get_runtime_context().gcs_address)
    work = Path(tempfile.mkdtemp(prefix="quorlin-bench-"))
    quorlin_port = free_port()
    config = work / "config.json"  # JSON is YAML
    config.write_text(json.dumps({"host": "127.0.0.1", "port": quorlin_port,
                                  "log_level": "warning",
                                  "ray_config": [{"deployment_name": "Example"}]}))
    servers = []
    try:
        servers.append(start([sys.executable, "-m", "quorlin.main", "service", "--run-config",
                              str(config)], env, work / "quorlin.log"))
        wait_for_port(quorlin_port, servers[-1], work / "quorlin.log")
        [app_name] = [n for n in serve.status().applications if n.startswith("example_")]
        targets = [("quorlin", quorlin_port)]
        for name, lookup in (("bare, kept", "kept"), ("bare, lookup", "lookup")):
            port = free_port()
            log = work / f"bare-{lookup}.log"
            servers.append(start([sys.executable, __file__, "--bare-server", str(port),
                                  app_name, lookup], env, log))
            wait_for_port(port, servers[-1], log)
            targets.append((name, port))
        results = [measure(name, f"http://127.0.0.1:{port}/v1/example", args)
                   for name, port in targets]
    finally:
        for proc in servers:
            stop(proc)
        ray.shutdown()

    print(f"POST /v1/example, concurrency {args.concurrency}, Python "
          f"{sys.version.split()[0]}, Ray {ray.__version__}")
    print(f"{'':14}{'requests':>10}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}")
    for r in results:
        print(f"{r['name']:14}{r['requests']:>10}{r['rps']:>10.0f}{r['p50_ms']:>10.2f}"
              f"{r['p99_ms']:>10.2f}")
    for other in results[1:]:
        print(f"quorlin / {other['name']}: {results[0]['rps'] / other['rps']:.2f}x "
              "requests per second")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--bare-server"]:
        bare_server(int(sys.argv[2]), sys.argv[3], sys.argv[4] == "lookup")
    else:
        main()
