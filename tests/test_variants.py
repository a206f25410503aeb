"""What the CPython 3.10 and 3.13 builds carry in place of the base modules: the 3.10 parameter
example that echoes its `str_param`, and the 3.13 bodies of the embedding and reranking routes."""
import asyncio

import pydantic
import pytest

from support import serve_log

form310 = pytest.mark.form("cpython310")
form313 = pytest.mark.form("cpython313")


def with_params_class():
    import quorlin.engine.ray.deployments.example as example

    obj = example.ExampleWithParams
    return getattr(obj, "func_or_class", obj)


@form310
@pytest.mark.parametrize("kwargs, text, answer", [
    ({}, "abc", "Received params: abcdefault"),
    ({}, "", "Received params: default"),
    ({"str_param": ""}, "abc", "Received params: abc"),
    ({"str_param": "-x", "int_param": 3}, "abc", "Received params: abc-x"),
])
def test_params_example_appends_its_str_param(kwargs, text, answer):
    from quorlin.schema.openai import ExampleParamsReq, ExampleParamsRes

    service = with_params_class()(**kwargs)
    assert vars(service) == {"str_param": kwargs.get("str_param", "default")}
    res = asyncio.run(service(ExampleParamsReq(text=text)))
    assert isinstance(res, ExampleParamsRes) and res.text == answer


@form310
def test_params_example_with_a_non_text_str_param_fails_each_call():
    from quorlin.schema.openai import ExampleParamsReq

    with serve_log() as records:
        service = with_params_class()(str_param=7)
    assert [r.getMessage() for r in records] == ["Init ExampleWithParams...",
                       "Params: int_param=10, str_param=7, float_param=1.0, bool_param=True, "
                       "list_param=None"]
    with pytest.raises(TypeError, match="can only concatenate str"):
        asyncio.run(service(ExampleParamsReq(text="abc")))


@form313
def test_models_of_the_313_build():
    import quorlin.schema.openai as openai

    fields = {name: [(n, f.description, f.is_required())
                     for n, f in getattr(openai, name).model_fields.items()]
              for name in ["EmbeddingReq", "RerankerReq", "EmbeddingRes", "RerankerRes"]}
    assert fields == {
        "EmbeddingReq": [("text", "text of the embedding request", True)],
        "RerankerReq": [("text", "text of the reranker request", True)],
        "EmbeddingRes": [("features", "features of the embedding response", True)],
        "RerankerRes": [("scores", "scores of the reranker response", True)],
    }


@form313
@pytest.mark.parametrize("model, body, valid", [
    ("EmbeddingReq", {"text": "one"}, True),
    ("EmbeddingReq", {"text": ["a", "b"]}, True),
    ("EmbeddingReq", {"model": "m", "input": "one"}, False),
    ("EmbeddingReq", {"text": None}, False),
    ("RerankerReq", {"text": []}, True),
    ("RerankerReq", {"text": [[], ["q", "d", "e"]]}, True),
    ("RerankerReq", {"model": "m", "query": "q", "documents": ["d"]}, False),
    ("RerankerReq", {"text": ["q", "d"]}, False),
    ("EmbeddingRes", {"features": None}, True),
    ("EmbeddingRes", {}, False),
    ("RerankerRes", {"scores": [[0.5], 0.25]}, True),
])
def test_313_bodies_validate(model, body, valid):
    import quorlin.schema.openai as openai

    cls = getattr(openai, model)
    if valid:
        assert cls(**body).model_dump() == body
    else:
        with pytest.raises(pydantic.ValidationError):
            cls(**body)


@form313
def test_313_service_names_are_bound_to_their_registered_deployments():
    import quorlin.engine.ray.deployments.embedding as embedding
    import quorlin.engine.ray.deployments.example as example
    import quorlin.engine.ray.deployments.reranker as reranker
    from quorlin.engine.ray.importer import DynamicImporter
    from quorlin.engine.ray.register import registry

    for module, names in [(example, ["Example", "ExampleStream", "ExampleWithParams"]),
                          (embedding, ["Embedding"]), (reranker, ["Reranker"])]:
        for name in names:
            bound = getattr(module, name)
            assert bound is registry.get(name).deployment
            assert bound.func_or_class.__name__ == name
            assert DynamicImporter.get_class(name) is bound
    optional = registry.get("ExampleWithParams").optional
    assert optional == {"int_param": 10, "str_param": "default", "float_param": 1.0,
                        "bool_param": True, "list_param": None}


@form313
def test_313_register_reads_the_name_first(isolated_registry):
    import inspect
    from types import SimpleNamespace

    from quorlin.engine.ray.register import register, registry

    with pytest.raises(AttributeError, match="__name__"):
        register()
    # A named argument that cannot be called hands out the decorator, which then registers
    # whatever class it is given under that earlier name.
    decorator = register(SimpleNamespace(__name__="LaterName"))
    assert decorator.__qualname__ == "register.<locals>.decorator"
    assert str(inspect.signature(decorator)) == "(_class)"

    class Service:
        def __init__(self, size: int = 2):
            pass

    deployment = decorator(Service)
    record = registry.get("LaterName")
    assert deployment is record.deployment and deployment.func_or_class is Service
    assert record.name == "LaterName" and record.app_name.startswith("latername_")
    assert record.optional == {"size": 2} and record.annotations == {"size": str(int)}


async def asgi_post(app, path, body):
    """One POST through the application's ASGI interface; returns (status, decoded JSON)."""
    import json

    messages, sent = [], []

    async def receive():
        if sent:
            return {"type": "http.disconnect"}
        sent.append(True)
        return {"type": "http.request", "body": json.dumps(body).encode(), "more_body": False}

    async def send(message):
        messages.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST",
             "scheme": "http", "path": path, "raw_path": path.encode(), "root_path": "",
             "query_string": b"", "headers": [(b"content-type", b"application/json")],
             "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80)}
    await app(scope, receive, send)
    payload = b"".join(m.get("body", b"") for m in messages if m["type"] == "http.response.body")
    return messages[0]["status"], json.loads(payload)


@form313
def test_313_embedding_route(monkeypatch):
    from fastapi import FastAPI

    import quorlin.api.openai.embedding as route
    from quorlin.api.router import include_routers
    from quorlin.schema.openai import EmbeddingReq, EmbeddingRes

    app = FastAPI()
    include_routers(app)
    paths = app.openapi()["paths"]
    assert "/v1/embeddings" not in paths
    operation = paths["/v1/embedding"]
    assert list(operation) == ["post"]
    assert operation["post"]["summary"] == "Run Example"
    assert operation["post"]["tags"] == ["OPENAI API", "Embedding"]
    assert operation["post"]["responses"]["200"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/EmbeddingRes"}

    asked = []

    class Handle:
        def remote(self, request):
            asked.append(request)

            async def answer():
                return EmbeddingRes(features=[[[0.5]]])

            return answer()

    monkeypatch.setattr(route, "get_handle_by_name", lambda name: asked.append(name) or Handle())
    status, body = asyncio.run(asgi_post(app, "/v1/embedding", {"text": "hi"}))
    assert (status, body) == (200, {"features": [[[0.5]]]})
    assert asked == ["Embedding", EmbeddingReq(text="hi")]
    status, _ = asyncio.run(asgi_post(app, "/v1/embedding", {"model": "m", "input": "hi"}))
    assert status == 422
    status, body = asyncio.run(asgi_post(app, "/v1/embeddings", {"text": "hi"}))
    assert (status, body) == (404, {"detail": "Not Found"})
    assert len(asked) == 2  # neither refused request asked for a handle
