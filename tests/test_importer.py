import importlib
import inspect
import json
import sys
import textwrap
import types
from typing import Dict, List, Optional, Type

import pytest

from quorlin.engine.ray.importer import CLASS_MAPPING, DynamicImporter, get_all_services

CATALOGUE = [
    ("Example", "quorlin.engine.ray.deployments.example"),
    ("ExampleStream", "quorlin.engine.ray.deployments.example"),
    ("ExampleWithParams", "quorlin.engine.ray.deployments.example"),
    ("Embedding", "quorlin.engine.ray.deployments.embedding"),
    ("Reranker", "quorlin.engine.ray.deployments.reranker"),
]


def memo():
    return vars(DynamicImporter)["get_class"].__func__


def test_catalogue_and_its_live_view(monkeypatch):
    assert type(CLASS_MAPPING) is dict and list(CLASS_MAPPING.items()) == CATALOGUE
    view = get_all_services()
    assert type(view) is type({}.keys()) and list(view) == [name for name, _ in CATALOGUE]
    assert str(inspect.signature(get_all_services)) == "()"
    monkeypatch.setitem(CLASS_MAPPING, "Zed", "nowhere")
    assert "Zed" in view and list(view)[-1] == "Zed"


def test_dynamic_importer_kinds_and_signatures():
    assert DynamicImporter.__annotations__ == {"_cache": Dict[str, Type]}
    assert type(DynamicImporter._cache) is dict
    get_class = vars(DynamicImporter)["get_class"]
    assert isinstance(get_class, classmethod)
    assert memo().cache_info().maxsize == 32
    body = memo().__wrapped__
    assert list(inspect.signature(body).parameters) == ["cls", "class_name"]
    assert body.__annotations__ == {"class_name": str, "return": Type}
    get_all = vars(DynamicImporter)["get_all_classes"]
    assert isinstance(get_all, classmethod)
    assert get_all.__func__.__annotations__ == {"services": Optional[List[str]],
                                               "return": Dict[str, Type]}
    assert get_all.__func__.__defaults__ == (None,)


def test_unknown_name_is_refused_on_every_call():
    before = memo().cache_info()
    for _ in range(2):
        with pytest.raises(ValueError) as excinfo:
            DynamicImporter.get_class("Nope")
        assert str(excinfo.value) == "class Nope not exists in CLASS_MAPPING"
    after = memo().cache_info()
    assert after.misses == before.misses + 2 and after.currsize == before.currsize
    assert "Nope" not in DynamicImporter._cache


@pytest.fixture
def service_modules(tmp_path, monkeypatch):
    """Writes service modules into a fresh directory on the path and puts them in the catalogue;
    each module body records its runs in the probe module `_quorlin_probe`. The memo outlives
    the test, so a service that loads must have a name of its own."""
    probe = types.ModuleType("_quorlin_probe")
    probe.runs = []
    monkeypatch.setitem(sys.modules, "_quorlin_probe", probe)
    monkeypatch.syspath_prepend(str(tmp_path))
    added = []

    def add(service, module, source=None):
        if source is not None:
            (tmp_path / (module + ".py")).write_text(
                "import _quorlin_probe\n_quorlin_probe.runs.append(__name__)\n" +
                textwrap.dedent(source))
        monkeypatch.setitem(CLASS_MAPPING, service, module)
        added.append((service, module))

    yield add, probe
    for service, module in added:
        sys.modules.pop(module, None)
        DynamicImporter._cache.pop(service, None)


# (module source, exception raised by get_class, its text, type of its context, module runs
# over two calls)
FAILURES = [
    (None, ImportError, "import {s} from {m} failed - No module named '{m}' - skipping",
     ModuleNotFoundError, 0),
    ("raise ImportError('tokenizer library missing')\n", ImportError,
     "import {s} from {m} failed - tokenizer library missing - skipping", ImportError, 2),
    ("import _quorlin_absent_dependency\n", ImportError,
     "import {s} from {m} failed - No module named '_quorlin_absent_dependency' - skipping",
     ModuleNotFoundError, 2),
    ("class Other:\n    pass\n", AttributeError, "module {m} not found {s}", AttributeError, 1),
    ("raise AttributeError('half built')\n", AttributeError, "module {m} not found {s}",
     AttributeError, 2),
]


@pytest.mark.parametrize("source, error, text, context, runs", FAILURES)
def test_load_failures_are_reported_and_retried(service_modules, source, error, text, context,
                                                runs):
    add, probe = service_modules
    service = "Broken"
    module = "_quorlin_no_such_module" if source is None else "_quorlin_broken_service"
    add(service, module, source)
    before = memo().cache_info()
    for _ in range(2):
        with pytest.raises(error) as excinfo:
            DynamicImporter.get_class(service)
        raised = excinfo.value
        assert type(raised) is error and str(raised) == text.format(s=service, m=module)
        assert type(raised.__context__) is context
        assert raised.__cause__ is None and raised.__suppress_context__ is False
    assert probe.runs == [module] * runs
    assert service not in DynamicImporter._cache
    assert memo().cache_info().currsize == before.currsize


def test_failure_context_carries_the_cause_text(service_modules):
    add, _ = service_modules
    add("Broken", "_quorlin_broken_import", "raise ImportError('device runtime absent')\n")
    with pytest.raises(ImportError) as excinfo:
        DynamicImporter.get_class("Broken")
    assert str(excinfo.value.__context__) == "device runtime absent"


def test_other_load_errors_pass_through_unchanged(service_modules):
    add, probe = service_modules
    add("Crashing", "_quorlin_crashing_service", "raise RuntimeError('boom')\n")
    for _ in range(2):
        with pytest.raises(RuntimeError) as excinfo:
            DynamicImporter.get_class("Crashing")
        assert str(excinfo.value) == "boom" and excinfo.value.__context__ is None
    assert probe.runs == ["_quorlin_crashing_service"] * 2


def test_loaded_object_is_remembered_in_both_caches(service_modules, monkeypatch):
    add, probe = service_modules
    add("Good", "_quorlin_good_service", "class Good:\n    pass\nclass Also:\n    pass\n")
    monkeypatch.setitem(CLASS_MAPPING, "Also", "_quorlin_good_service")
    good = DynamicImporter.get_class("Good")
    assert good is sys.modules["_quorlin_good_service"].Good
    assert DynamicImporter._cache["Good"] is good
    assert DynamicImporter.get_class("Also") is sys.modules["_quorlin_good_service"].Also
    assert probe.runs == ["_quorlin_good_service"]

    # From here on nothing may reach the module loader.
    def no_loading(name, package=None):
        raise AssertionError("module loader asked for " + name)

    monkeypatch.setattr(importlib, "import_module", no_loading)
    hits = memo().cache_info().hits
    assert DynamicImporter.get_class("Good") is good
    assert memo().cache_info().hits == hits + 1
    misses = memo().cache_info().misses
    assert DynamicImporter.get_class(class_name="Good") is good

    class Derived(DynamicImporter):
        pass

    assert Derived.get_class("Good") is good
    assert memo().cache_info().misses == misses + 2


def test_get_all_classes_reports_failures_and_goes_on(service_modules, capsys):
    add, _ = service_modules
    add("Broken", "_quorlin_broken_service", "raise ImportError('gone')\n")
    add("Crashing", "_quorlin_crashing_service", "raise RuntimeError('boom')\n")
    add("Fine", "_quorlin_fine_service", "class Fine:\n    pass\n")
    capsys.readouterr()
    result = DynamicImporter.get_all_classes(["Crashing", "Fine", "Broken", "Unknown", "Fine"])
    assert list(result) == ["Fine"] and result["Fine"] is sys.modules["_quorlin_fine_service"].Fine
    assert capsys.readouterr().out == (
        "import Broken from _quorlin_broken_service failed - gone - skipping\n"
        "boom\n")


def test_get_all_classes_lets_interrupts_through(service_modules):
    add, _ = service_modules
    add("Interrupted", "_quorlin_interrupted_service", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        DynamicImporter.get_all_classes(["Interrupted"])


@pytest.mark.parametrize("services, expected", [
    ([], []),
    (["Unknown", "Other"], []),
    (["ExampleWithParams", "Example", "Example"], ["Example", "ExampleWithParams"]),
    ("ExampleWithParams", ["Example", "ExampleWithParams"]),  # `in` on a text tests substrings
])
def test_get_all_classes_selection(capsys, services, expected):
    capsys.readouterr()
    result = DynamicImporter.get_all_classes(services)
    assert list(result) == expected
    for name in expected:
        assert result[name] is DynamicImporter.get_class(name)
    assert capsys.readouterr().out == ""


def test_get_all_classes_needs_a_container():
    with pytest.raises(TypeError) as excinfo:
        DynamicImporter.get_all_classes(5)
    assert str(excinfo.value) == "argument of type 'int' is not iterable"


FRESH_CATALOGUE = """
import json, sys, io, contextlib
from quorlin.engine.ray.importer import DynamicImporter
from quorlin.engine.ray.register import registry
example = "quorlin.engine.ray.deployments.example"
out = {}
out["empty"] = [list(DynamicImporter.get_all_classes([])), example in sys.modules]
first = DynamicImporter.get_class("Example")
module = sys.modules[example]
names = {k: registry.get(k).app_name for k in registry.keys()}
second = DynamicImporter.get_class("ExampleStream")
out["second"] = [second is module.ExampleStream, sys.modules[example] is module,
                 {k: registry.get(k).app_name for k in registry.keys()} == names,
                 list(names)]
buffer = io.StringIO()
with contextlib.redirect_stdout(buffer):
    everything = DynamicImporter.get_all_classes()
out["all"] = [list(everything), buffer.getvalue()]
print("RESULT" + json.dumps(out))
"""


def fresh_result(fresh_python, code):
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr.decode()
    line = [l for l in done.stdout.decode().splitlines() if l.startswith("RESULT")][-1]
    return json.loads(line[len("RESULT"):])


def test_loading_in_a_fresh_process(fresh_python):
    out = fresh_result(fresh_python, FRESH_CATALOGUE)
    assert out["empty"] == [[], False]
    assert out["second"] == [True, True, True, ["Example", "ExampleStream", "ExampleWithParams"]]
    loaded, printed = out["all"]
    # Every catalogue service is tried in order; one that cannot load is one printed line.
    names = [name for name, _ in CATALOGUE]
    failed = [name for name in names if name not in loaded]
    assert loaded == [name for name in names if name in loaded]
    assert loaded[:3] == names[:3]
    lines = printed.splitlines()
    assert len(lines) == len(failed)
    for line, name in zip(lines, failed):
        assert line.startswith("import {} from {} failed - ".format(name, CLASS_MAPPING[name]))
        assert line.endswith(" - skipping")
