"""The handle lookup of the HTTP API over the real registry: the two 501 answers with their exact
details, what it hands back, and what it lets through. Serve's application lookup is a stand-in
here except where a real local Ray answers that nothing runs."""
import inspect

import pytest
from fastapi import HTTPException

import quorlin.api.utils as utils
from quorlin.schema.config import DeploymentMetadata


class Falsy:
    def __bool__(self):
        return False


def test_signature():
    fn = utils.get_handle_by_name
    assert inspect.isfunction(fn) and not inspect.iscoroutinefunction(fn)
    assert str(inspect.signature(fn)) == "(name: str, stream: bool = False)"
    assert fn.__annotations__ == {"name": str, "stream": bool}


@pytest.mark.parametrize("name", ["ExampleStream", "NoSuchService", " Odd name "])
def test_unregistered_name_is_501_and_asks_serve_nothing(serve_apps, isolated_registry, name):
    isolated_registry.remove(name)
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name(name, True)
    assert type(caught.value) is HTTPException
    assert caught.value.status_code == 501
    # The name stands in the detail exactly as given.
    assert caught.value.detail == f"Deployment '{name}' not registered."
    assert serve_apps.asked == []


def test_registered_without_running_application_is_501(ray_cluster, isolated_registry):
    isolated_registry.remove("Example")
    isolated_registry.add("Example", DeploymentMetadata(name="Example", app_name="example_none1"))
    with pytest.raises(HTTPException) as caught:
        utils.get_handle_by_name("Example")
    assert (caught.value.status_code, caught.value.detail) == (
        501, "Deployment 'Example' not enable.")


@pytest.mark.parametrize("configured, args, stream", [
    (object(), (), False),
    (object(), (True,), True),
    # Only None means "no running application": any other object is the handle.
    (Falsy(), ("stream",), "stream"),
    (0, (None,), None),
])
def test_the_registry_handle_is_returned_as_it_is(serve_apps, configured, args, stream):
    handle = serve_apps.handle(configured=configured)
    app_name = serve_apps.run("Reranker", handle)
    assert utils.get_handle_by_name("Reranker", *args) is configured
    assert serve_apps.asked == [app_name] and handle.streams == [stream]


def test_other_lookup_failures_pass_through(serve_apps):
    failure = RuntimeError("controller unreachable")
    serve_apps.run("Embedding", failure)
    with pytest.raises(RuntimeError) as caught:
        utils.get_handle_by_name("Embedding")
    assert caught.value is failure
