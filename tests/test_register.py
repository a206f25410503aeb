import inspect
import random
import re
import string
import sys
from typing import Callable, Optional

import pytest
from ray import serve
from ray.serve.exceptions import RayServeException

from quorlin.engine.ray.register import Registry, get_random_string, register, registry
from quorlin.schema.config import DeploymentMetadata

ALPHABET = string.ascii_letters + string.digits


@pytest.fixture
def seeded_random():
    state = random.getstate()
    yield
    random.setstate(state)


def test_registry_method_kinds_and_signatures():
    assert Registry.__init__ is object.__init__
    assert isinstance(vars(Registry)["__new__"], staticmethod)
    assert str(inspect.signature(Registry.handle)) == "(self, key: str, stream: bool = False)"
    assert inspect.signature(Registry.add).parameters["value"].annotation is DeploymentMetadata
    assert str(inspect.signature(Registry.keys)) == "(self)"


def test_registry_is_a_single_instance_that_keeps_its_entries(isolated_registry):
    data = registry._data
    registry.add("Probe", DeploymentMetadata(name="Probe"))
    assert Registry() is registry and Registry() is Registry._instance
    assert registry._data is data and registry.get("Probe").name == "Probe"


def test_registry_takes_no_arguments():
    prefix = "__new__()" if sys.version_info < (3, 10) else "Registry.__new__()"
    with pytest.raises(TypeError) as excinfo:
        Registry(1)
    assert str(excinfo.value) == prefix + " takes 1 positional argument but 2 were given"


def test_registry_operations(isolated_registry):
    first, second = DeploymentMetadata(name="A"), DeploymentMetadata(name="A2")
    assert registry.add("A", first) is None
    assert registry.add("A", second) is None
    assert registry.get("A") is first
    assert registry.exists("A") is True and registry.exists("Absent") is False
    assert registry.get("Absent") is None
    assert registry.remove("Absent") is None
    view = registry.keys()
    registry.add("B", second)
    assert list(view)[-2:] == ["A", "B"]
    assert registry.remove("A") is None and not registry.exists("A")
    assert registry.clear() is None
    assert list(registry.keys()) == [] and list(view) == []


def test_handle_of_unregistered_name_asks_nothing_of_serve(monkeypatch):
    calls = []
    monkeypatch.setattr(serve, "get_app_handle", lambda *a, **k: calls.append(a))
    assert registry.handle("NotRegisteredAnywhere") is None
    assert calls == []


class ServeFailure(RayServeException):
    pass


@pytest.mark.parametrize("error, swallowed", [
    (RayServeException("no such application"), True),
    (ServeFailure("a subclass"), True),
    (RuntimeError("anything else"), False),
    (ValueError("anything else"), False),
])
def test_handle_turns_only_serve_exceptions_into_none(isolated_registry, monkeypatch, error,
                                                      swallowed):
    def fail(name):
        raise error

    monkeypatch.setattr(serve, "get_app_handle", fail)
    registry.add("Svc", DeploymentMetadata(name="Svc", app_name="svc_x"))
    if swallowed:
        assert registry.handle("Svc", True) is None
    else:
        with pytest.raises(type(error)) as excinfo:
            registry.handle("Svc", True)
        assert excinfo.value is error


def test_handle_of_a_service_that_is_not_running_is_none(ray_cluster, isolated_registry):
    class NeverDeployed:
        def __init__(self):
            pass

    register(NeverDeployed)
    assert registry.handle("NeverDeployed") is None
    assert registry.handle("NeverDeployed", stream=True) is None


def test_get_random_string_is_one_sample_of_the_alphabet(seeded_random):
    assert str(inspect.signature(get_random_string)) == "(length=5)"
    random.seed(20240)
    expected = "".join(random.sample(ALPHABET, 5))
    random.seed(20240)
    assert get_random_string() == expected
    assert get_random_string(0) == ""
    whole = get_random_string(62)
    assert len(whole) == 62 and set(whole) == set(ALPHABET)


@pytest.mark.parametrize("length", [63, -1])
def test_get_random_string_refuses_impossible_lengths(length):
    with pytest.raises(ValueError) as excinfo:
        get_random_string(length)
    assert str(excinfo.value) == "Sample larger than population or is negative"


def test_register_signature():
    assert register.__annotations__ == {"_class": Optional[Callable], "name": Optional[str]}
    assert register.__defaults__ == (None, None)


@pytest.mark.form("cpython38", "cpython310")
@pytest.mark.parametrize("kwargs", [{}, {"name": "Other"}, {"_class": None, "name": "Other"}])
def test_register_without_class_gives_the_decorator(isolated_registry, kwargs):
    decorator = register(**kwargs)
    assert decorator.__qualname__ == "register.<locals>.decorator"
    assert list(inspect.signature(decorator).parameters) == ["cls"]

    class Late:
        def __init__(self, x=1):
            pass

    assert decorator(Late) is Late
    assert registry.get("Late").name == "Late" and not registry.exists("Other")


@pytest.mark.form("cpython38", "cpython310")
def test_register_bare_returns_the_class_unchanged(isolated_registry):
    class Plain:
        def __init__(self):
            pass

    before = dict(vars(Plain))
    assert register(Plain) is Plain
    assert dict(vars(Plain)) == before


class Anything:
    """Equal to everything, so a default of this kind compares equal to the empty marker."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = object.__hash__


ANYTHING = Anything()
SHARED_DEFAULT = []


class NoParams:
    def __init__(self):
        pass


class Mixed:
    def __init__(self, a, b: int = 3, *args, c: "text" = None, d: None = 4, **kw):
        """
        Line one.
          Indented.
        """


class FirstNotSelf:
    def __init__(this, x=1):
        pass


class Inherited:
    pass


class FalseAnnotations:
    def __init__(self, p: 0 = 1, q: "" = 2, r: ANYTHING = 3):
        pass


class EqualsEmpty:
    def __init__(self, p=ANYTHING, q=SHARED_DEFAULT):
        pass


# A constructor without documentation of its own gets what `inspect.getdoc` finds along the
# class's bases once the class can be found by its qualified name, as these module-level ones can.
INHERITED_DOC = "Initialize self.  See help(type(self)) for accurate signature."


@pytest.mark.parametrize("cls, required, optional, annotations, docstring", [
    (NoParams, [], {}, {}, INHERITED_DOC),
    (Mixed, ["a", "args", "kw"], {"b": 3, "c": None, "d": 4},
     {"a": "Any", "b": str(int), "args": "Any", "c": "text", "d": "Any", "kw": "Any"},
     "Line one.\n  Indented."),
    (FirstNotSelf, ["this"], {"x": 1}, {"this": "Any", "x": "Any"}, INHERITED_DOC),
    (Inherited, ["args", "kwargs"], {}, {"args": "Any", "kwargs": "Any"}, INHERITED_DOC),
    (FalseAnnotations, [], {"p": 1, "q": 2, "r": 3}, {"p": "Any", "q": "Any", "r": "Any"},
     INHERITED_DOC),
    (EqualsEmpty, ["p"], {"q": SHARED_DEFAULT}, {"p": "Any", "q": "Any"}, INHERITED_DOC),
])
def test_registration_record(isolated_registry, cls, required, optional, annotations, docstring):
    register(cls)
    record = registry.get(cls.__name__)
    assert record.required == required
    assert record.optional == optional and list(record.optional) == list(optional)
    assert record.annotations == annotations and list(record.annotations) == list(annotations)
    assert record.docstring == docstring
    assert record.name == cls.__name__
    assert re.fullmatch(cls.__name__.lower() + "_[A-Za-z0-9]{5}", record.app_name)
    assert isinstance(record.deployment, serve.Deployment)
    assert record.deployment.func_or_class is cls and record.deployment.name == cls.__name__
    for name, default in optional.items():
        assert record.optional[name] is default


def test_app_name_is_lower_class_name_and_one_draw(isolated_registry, seeded_random):
    class MixedCaseName:
        def __init__(self):
            pass

    random.seed(3)
    drawn = "".join(random.sample(ALPHABET, 5))
    random.seed(3)
    register(MixedCaseName)
    assert registry.get("MixedCaseName").app_name == "mixedcasename_" + drawn
    assert registry.get("MixedCaseName").docstring == ""  # a local class: nothing to inherit
    registry.remove("MixedCaseName")
    register(MixedCaseName)
    again = registry.get("MixedCaseName").app_name
    assert again[:-5] == "mixedcasename_" and again != "mixedcasename_" + drawn


def test_first_registration_under_a_name_wins(isolated_registry):
    def make():
        class Twice:
            def __init__(self, n=0):
                pass

        return Twice

    first, second = make(), make()
    register(first)
    record = registry.get("Twice")
    returned = register(second)
    assert registry.get("Twice") is record and record.deployment.func_or_class is first
    if returned is not second:  # the CPython 3.13 form hands back the (discarded) deployment
        assert returned.func_or_class is second


class NotCallableInit:
    __init__ = 5


class Incomparable:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = object.__hash__


class IncomparableDefault:
    def __init__(self, p=Incomparable()):
        pass


class Deployable:
    def __init__(self):
        pass


def refuse_deployment(cls):
    raise RuntimeError("no deployment for " + cls.__name__)


@pytest.mark.parametrize("target, error, message, serve_deployment", [
    (5, AttributeError, "'int' object has no attribute '__name__'", None),
    (NotCallableInit, TypeError, "5 is not a callable object", None),
    (IncomparableDefault, ValueError, "cannot compare", None),
    (Deployable, RuntimeError, "no deployment for Deployable", refuse_deployment),
])
def test_failed_registration_leaves_no_entry(isolated_registry, monkeypatch, target, error,
                                             message, serve_deployment):
    if serve_deployment:
        monkeypatch.setattr(serve, "deployment", serve_deployment)
    keys = list(registry.keys())
    with pytest.raises(error) as excinfo:
        register(target)
    assert str(excinfo.value) == message
    assert list(registry.keys()) == keys


def test_example_with_params_record():
    import quorlin.engine.ray.deployments.example  # noqa: F401  registers the examples

    record = registry.get("ExampleWithParams")
    assert record.required == []
    assert list(record.optional.items()) == [("int_param", 10), ("str_param", "default"),
                                             ("float_param", 1.0), ("bool_param", True),
                                             ("list_param", None)]
    assert [type(v) for v in record.optional.values()] == [int, str, float, bool, type(None)]
    assert list(record.annotations.items()) == [("int_param", str(int)), ("str_param", str(str)),
                                                ("float_param", str(float)),
                                                ("bool_param", str(bool)),
                                                ("list_param", str(list))]
    assert record.docstring == "" and record.name == "ExampleWithParams"
    assert re.fullmatch("examplewithparams_[A-Za-z0-9]{5}", record.app_name)
    for name in ("Example", "ExampleStream"):
        other = registry.get(name)
        assert (other.required, other.optional, other.annotations) == ([], {}, {})
