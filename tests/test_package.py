"""The extension as the interpreter sees it: one exported symbol, the package root and its
banner, the finder's modules, failing bodies, running a module as the main program, and native
callables that survive pickling into another process."""
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import run_python

LOGO_ROWS = [
    "                        _ _",
    "  __ _ _   _  ___  _ __| (_)_ __",
    " / _` | | | |/ _ \\| '__| | | '_ \\",
    "| (_| | |_| | (_) | |  | | | | | |",
    " \\__, |\\__,_|\\___/|_|  |_|_|_| |_|",
    "    |_|",
]
# Standard output that fails on every write; the real one stays in `real`.
BREAK_STDOUT = """
import sys
class Broken:
    def write(self, text):
        raise OSError("stdout is gone")
    def flush(self):
        pass
real, sys.stdout = sys.stdout, Broken()
"""
BANNER = ("\x1b[1;32m\n\n" + "\n".join(LOGO_ROWS) + "\n\n\x1b[0m\n").encode()

SUBPACKAGES = ["quorlin.schema", "quorlin.engine", "quorlin.engine.ray",
               "quorlin.engine.ray.common", "quorlin.engine.ray.deployments", "quorlin.api",
               "quorlin.api.openai"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_shared_object_exports_only_the_module_init():
    import quorlin

    out = subprocess.run(["nm", "-D", "--defined-only", quorlin.__file__], check=True,
                         capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_quorlin"]


def test_root_attributes_in_order():
    import quorlin

    own = [n for n in vars(quorlin) if n in {"__version__", "GREEN", "END_COLOR", "ASCII_LOGO"}]
    assert own == ["__version__", "GREEN", "END_COLOR", "ASCII_LOGO"]
    assert quorlin.__version__ == "0.5.1"
    assert quorlin.GREEN == "\x1b[1;32m"
    assert quorlin.END_COLOR == "\x1b[0m"
    assert quorlin.ASCII_LOGO == "\n\n" + "\n".join(LOGO_ROWS) + "\n\n"
    assert quorlin.__doc__ is None
    assert quorlin.__path__ == [] and quorlin.__package__ == "quorlin"


@pytest.mark.parametrize("code", [
    "import quorlin.schema.config",
    "import quorlin; import quorlin.schema; import quorlin",
    "import quorlin.schema.openai, quorlin.schema.config",
])
def test_banner_is_written_once_whatever_is_imported(code):
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == BANNER


def test_no_standard_output_means_no_banner_and_no_failure():
    proc = run_python("import sys; sys.stdout = None; import quorlin; "
                      "sys.stderr.write(quorlin.__version__)")
    assert proc.returncode == 0
    assert proc.stdout == b"" and proc.stderr == b"0.5.1"


def test_error_from_printing_the_banner_propagates_and_leaves_nothing():
    code = BREAK_STDOUT + """
try:
    import quorlin
except OSError as exc:
    sys.stdout = real
    print("raised", exc, "quorlin" in sys.modules)
"""
    proc = run_python(code)
    assert proc.stdout.decode().strip() == "raised stdout is gone False", proc.stderr.decode()


def test_import_after_a_failed_first_import_leaves_the_package_whole():
    code = BREAK_STDOUT + """
try:
    import quorlin
except OSError:
    pass
sys.stdout = real
import quorlin
import quorlin.schema.config
config = quorlin.schema.config.AppConfig()
print(quorlin._interop is sys.modules["quorlin._interop"], config.port)
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().splitlines()[-1] == "True 8001"


def test_subpackages_are_packages_with_virtual_origins():
    import importlib

    import quorlin

    base = Path(quorlin.__file__).parent / "quorlin"
    for name in SUBPACKAGES:
        module = importlib.import_module(name)
        assert module.__path__ == []
        assert module.__spec__.origin == str(base.joinpath(*name.split(".")[1:], "__init__.py"))
        assert module.__file__ == module.__spec__.origin
    config = importlib.import_module("quorlin.schema.config")
    assert config.__file__ == str(base / "schema" / "config.py")
    assert config.__package__ == "quorlin.schema"
    assert quorlin.schema.config is config


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError) as info:
        import quorlin.schema.nothing_here  # noqa: F401
    assert info.value.name == "quorlin.schema.nothing_here"


def test_failing_body_leaves_nothing_behind_and_fails_again_the_same_way():
    code = """
import sys
import quorlin.schema
sys.modules["yaml"] = None  # the configuration module's import of PyYAML now fails
outcomes = []
for attempt in range(2):
    try:
        import quorlin.schema.config
    except ImportError as exc:
        outcomes.append((type(exc).__name__, str(exc)))
    outcomes.append("quorlin.schema.config" in sys.modules)
    outcomes.append(hasattr(quorlin.schema, "config"))
print(outcomes)
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr.decode()
    error = ("ModuleNotFoundError", "import of yaml halted; None in sys.modules")
    assert proc.stdout.decode().splitlines()[-1] == str([error, False, False] * 2)


def test_module_runs_as_main_program():
    code = ("import runpy, sys; ns = runpy.run_module('quorlin.schema.config', "
            "run_name='__main__'); print(ns['__name__'], ns['AppConfig'].__module__, "
            "ns['AppConfig']().port, 'quorlin.schema.config' in sys.modules)")
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().splitlines()[-1] == "__main__ __main__ 8001 False"
    proc = subprocess.run([sys.executable, "-m", "quorlin.schema.openai"], capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == BANNER


def test_native_callables_pickle_by_reference():
    from quorlin.schema.config import AppConfig

    native = AppConfig._to_dict.__closure__[0].cell_contents
    clone = pickle.loads(pickle.dumps(native))
    assert clone(AppConfig(port=1))["port"] == 1


def test_functions_pickled_by_value_work_in_another_process(tmp_path):
    """What Ray does with a class whose module attribute is not the class: its functions go
    by value, their native callables by reference, resolved in a process that has not loaded
    the module yet."""
    from ray import cloudpickle

    import quorlin.schema.config as config

    cloudpickle.register_pickle_by_value(config)
    try:
        payload = cloudpickle.dumps(config.AppConfig.to_yaml)
    finally:
        cloudpickle.unregister_pickle_by_value(config)
    (tmp_path / "fn.pkl").write_bytes(payload)
    code = f"""
import pickle, sys
to_yaml = pickle.loads(open({str(tmp_path / 'fn.pkl')!r}, 'rb').read())
import quorlin.schema.config as config
to_yaml(config.AppConfig(port=9), {str(tmp_path / 'out.yaml')!r})
print(to_yaml.__module__, to_yaml.__qualname__)
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().splitlines()[-1] == "quorlin.schema.config AppConfig.to_yaml"
    assert "port: 9\n" in (tmp_path / "out.yaml").read_text()
