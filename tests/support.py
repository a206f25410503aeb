"""Helpers shared by the test modules."""
import contextlib
import logging
import os
import subprocess
import sys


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
