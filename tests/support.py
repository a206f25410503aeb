"""Helpers shared by the test modules."""
import os
import subprocess
import sys


def run_python(code, *, cwd=None, env=None, timeout=120):
    """Runs `code` in a fresh interpreter of this environment; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=full_env,
                          capture_output=True, timeout=timeout)
