"""The handle lookup of the HTTP API: which registry calls it makes, the two 501 answers with
their exact details, and what it hands back or lets through."""
import inspect

import pytest
from fastapi import HTTPException

import quorlin.api.utils as utils
from quorlin.engine.ray.register import registry


class FakeRegistry:
    """Answers `exists` and `handle` as told and records the calls made on it."""

    def __init__(self, exists, handle=None):
        self._exists = exists
        self._handle = handle
        self.calls = []

    def exists(self, *args, **kwargs):
        self.calls.append(("exists", args, kwargs))
        return self._exists

    def handle(self, *args, **kwargs):
        self.calls.append(("handle", args, kwargs))
        if isinstance(self._handle, Exception):
            raise self._handle
        return self._handle


class Falsy:
    def __bool__(self):
        return False


@pytest.fixture
def fake_registry(monkeypatch):
    def install(exists, handle=None):
        fake = FakeRegistry(exists, handle)
        monkeypatch.setattr(utils, "registry", fake)
        return fake

    return install


def test_module_names_and_signature():
    own = [n for n in vars(utils) if not n.startswith("__")]
    assert own == ["HTTPException", "status", "registry", "get_handle_by_name"]
    assert utils.registry is registry
    fn = utils.get_handle_by_name
    assert inspect.isfunction(fn) and not inspect.iscoroutinefunction(fn)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        "get_handle_by_name", "get_handle_by_name", "quorlin.api.utils")
    assert str(inspect.signature(fn)) == "(name: str, stream: bool = False)"
    assert fn.__annotations__ == {"name": str, "stream": bool}
    assert fn.__doc__ is None


@pytest.mark.parametrize("exists", [False, 0, "", None, []])
def test_unregistered_name_is_501_and_asks_no_handle(fake_registry, exists):
    fake = fake_registry(exists, handle=object())
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name("ExampleStream", True)
    assert type(caught.value) is HTTPException
    assert caught.value.status_code == 501
    assert caught.value.detail == "Deployment 'ExampleStream' not registered."
    assert fake.calls == [("exists", ("ExampleStream",), {})]


def test_registered_without_running_application_is_501(fake_registry):
    fake = fake_registry(True, handle=None)
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name("Example")
    assert (caught.value.status_code, caught.value.detail) == (
        501, "Deployment 'Example' not enable.")
    # `stream` keeps its default and both arguments go positionally.
    assert fake.calls == [("exists", ("Example",), {}), ("handle", ("Example", False), {})]


@pytest.mark.parametrize("exists, handle, stream", [
    (True, object(), False),
    ("yes", object(), True),
    # Only None means "no running application": any other object is the handle.
    (1, Falsy(), "stream"),
    (True, 0, None),
])
def test_the_registry_handle_is_returned_as_it_is(fake_registry, exists, handle, stream):
    fake = fake_registry(exists, handle)
    assert utils.get_handle_by_name("Reranker", stream) is handle
    assert fake.calls[1] == ("handle", ("Reranker", stream), {})


def test_name_stands_in_the_detail_exactly_as_given(fake_registry):
    fake_registry(False)
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name(" Odd name ")
    assert caught.value.detail == "Deployment ' Odd name ' not registered."


def test_other_registry_failures_pass_through(fake_registry):
    failure = RuntimeError("controller unreachable")
    fake_registry(True, handle=failure)
    with pytest.raises(RuntimeError) as caught:
        utils.get_handle_by_name("Embedding")
    assert caught.value is failure


def test_real_registry_unknown_name():
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name("NoSuchService")
    assert (caught.value.status_code, caught.value.detail) == (
        501, "Deployment 'NoSuchService' not registered.")
