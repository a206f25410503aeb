"""The interop toolkit, driven through a small probe module built here against this interpreter:
a with-block gives every way out of its body to `__exit__`, C++ exceptions included."""
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("probe")
    target = out_dir / ("interop_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], check=True,
                              capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O0", "-shared", "-fPIC", "-std=c++17", "-fvisibility=hidden",
                    f"-I{ROOT}", *includes, str(ROOT / "tests/native/interop_probe.cpp"),
                    str(ROOT / "extension/interop.cpp"), "-o", str(target)], check=True)
    sys.path.insert(0, str(out_dir))
    try:
        import interop_probe
        yield interop_probe
    finally:
        sys.path.remove(str(out_dir))
        sys.modules.pop("interop_probe", None)


class Manager:
    def __init__(self, suppress):
        self.suppress = suppress
        self.exits = []

    def __enter__(self):
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc))
        return self.suppress


FAILURES = [
    ("runtime_error", RuntimeError, "native failure"),
    ("value_error", ValueError, "native value"),
    ("python", KeyError, "'python failure'"),
]


@pytest.mark.parametrize("what, error, text", FAILURES)
def test_every_failure_of_the_body_reaches_exit_and_leaves_the_block(probe, what, error, text):
    manager = Manager(suppress=False)
    with pytest.raises(error) as caught:
        probe.with_block(manager, what)
    assert str(caught.value) == text
    [(exc_type, exc)] = manager.exits
    assert exc_type is error and exc is caught.value


@pytest.mark.parametrize("what, error, text", FAILURES)
def test_exit_may_suppress_every_failure_of_the_body(probe, what, error, text):
    manager = Manager(suppress=True)
    assert probe.with_block(manager, what) == "entered"
    [(exc_type, exc)] = manager.exits
    assert exc_type is error and str(exc) == text


def test_a_body_that_finishes_exits_without_an_exception(probe):
    manager = Manager(suppress=False)
    assert probe.with_block(manager, "none") == "entered"
    assert manager.exits == [(None, None)]
