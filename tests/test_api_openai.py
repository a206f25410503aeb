"""The "/v1" routers: the names each module binds, the handlers as the web framework and
`inspect` see them, the routes gathered under "/v1" in order with their tags and response
models, and what a handler does with its service's handle."""
import asyncio
import importlib
import inspect

import pytest
from fastapi import APIRouter, FastAPI, HTTPException
from fastapi.responses import StreamingResponse

import quorlin._interop
import quorlin.api.router as router_module
import quorlin.api.utils as utils
from quorlin.api.openai import base
from quorlin.schema import openai as models

FORM = quorlin._interop.form

# path, module, handler, request model, return annotation, response model, tag, service asked
ROUTES = [
    ("/v1/example", "example", "run_example", "ExampleReq", "ExampleRes", "ExampleRes",
     "Example", "Example"),
    ("/v1/example_stream", "example", "run_example_stream", "ExampleStreamReq", None, None,
     "Example", "ExampleStream"),
    ("/v1/example_params", "example", "run_example_params", "ExampleParamsReq",
     "ExampleParamsRes", "ExampleParamsRes", "Example", "ExampleWithParams"),
    ("/v1/embeddings", "embedding", "run_embeddings", "EmbeddingReq", "EmbeddingRes",
     "EmbeddingRes", "Embedding", "Embedding"),
    ("/v1/rerank", "reranker", "run_example", "RerankerReq", "RerankerRes", "RerankerRes",
     "Reranker", "Reranker"),
]
if FORM == "cpython313":
    # That build's embedding route: its own path, and its handler published as `run_example`.
    ROUTES[3] = ("/v1/embedding", "embedding", "run_example", "EmbeddingReq", "EmbeddingRes",
                 "EmbeddingRes", "Embedding", "Embedding")
HANDLERS = ROUTES
AWAITED = [r for r in HANDLERS if r[1:3] != ("example", "run_example_stream")]

SAMPLE_BODIES = {
    "ExampleReq": {"text": "world"},
    "ExampleParamsReq": {"text": "abc"},
    "EmbeddingReq": {"model": "m", "input": ["a", "b"]},
    "RerankerReq": {"model": "m", "query": "q", "documents": ["d"]},
}
if FORM == "cpython313":
    # That build's embedding and reranking bodies carry their texts under `text`.
    SAMPLE_BODIES.update(EmbeddingReq={"text": ["a", "b"]}, RerankerReq={"text": [["q", "d"]]})


def route_module(name):
    return importlib.import_module("quorlin.api.openai." + name)


@pytest.mark.parametrize("module, names", [
    ("quorlin.api.openai.example",
     ["APIRouter", "ExampleReq", "ExampleRes", "ExampleStreamReq", "ExampleParamsReq",
      "ExampleParamsRes", "get_handle_by_name", "StreamingResponse", "example_router",
      "run_example", "run_example_stream", "run_example_params"]),
    ("quorlin.api.openai.embedding",
     ["APIRouter", "EmbeddingReq", "EmbeddingRes", "get_handle_by_name", "embedding_router",
      ROUTES[3][2]]),
    ("quorlin.api.openai.reranker",
     ["APIRouter", "RerankerReq", "RerankerRes", "get_handle_by_name", "reranker_router",
      "run_example"]),
    ("quorlin.api.openai.base",
     ["APIRouter", "example_router", "embedding_router", "reranker_router", "openai_router"]),
    ("quorlin.api.router", ["FastAPI", "openai_router", "include_routers"]),
])
def test_module_names_in_order(module, names):
    mod = importlib.import_module(module)
    assert [n for n in vars(mod) if not n.startswith("__")] == names
    for name in names:
        if name.endswith(("Req", "Res")):
            assert getattr(mod, name) is getattr(models, name)
    if "get_handle_by_name" in names:
        assert mod.get_handle_by_name is utils.get_handle_by_name


@pytest.mark.parametrize("path, module, name, req, ret, response_model, tag, service", HANDLERS)
def test_handler_is_a_coroutine_function_with_one_annotated_parameter(
        path, module, name, req, ret, response_model, tag, service):
    handler = getattr(route_module(module), name)
    assert inspect.iscoroutinefunction(handler) and asyncio.iscoroutinefunction(handler)
    assert (handler.__name__, handler.__qualname__, handler.__module__) == (
        name, name, "quorlin.api.openai." + module)
    assert handler.__doc__ is None
    [param] = inspect.signature(handler).parameters.values()
    assert (param.name, param.kind, param.default) == (
        "request", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    returns = StreamingResponse if ret is None else getattr(models, ret)
    assert handler.__annotations__ == {"request": getattr(models, req), "return": returns}


def described_paths(app):
    """The operations as the application publishes them. Newer FastAPI keeps included routers
    as references rather than copies, so the description is what every version agrees on."""
    return app.openapi()["paths"]


def test_openai_router_gathers_the_routes_in_order():
    openai_router = base.openai_router
    assert isinstance(openai_router, APIRouter)
    assert (openai_router.prefix, openai_router.tags) == ("/v1", ["OPENAI API"])
    for inner in (base.example_router, base.embedding_router, base.reranker_router):
        assert (inner.prefix, inner.tags) == ("", [])
    app = FastAPI()
    app.include_router(openai_router)
    paths = described_paths(app)
    assert list(paths) == [r[0] for r in HANDLERS]
    for path, module, name, *_, tag, service in HANDLERS:
        assert list(paths[path]) == ["post"]
        assert paths[path]["post"]["tags"] == ["OPENAI API", tag]
        assert paths[path]["post"]["summary"] == name.replace("_", " ").title()


@pytest.mark.parametrize("path, module, name, req, ret, response_model, tag, service", HANDLERS)
def test_route_declaration(path, module, name, req, ret, response_model, tag, service):
    inner = getattr(base, module + "_router")
    [route] = [r for r in inner.routes if r.path == path[len("/v1"):]]
    assert route.methods == {"POST"}
    assert route.tags == [tag]
    assert route.name == name
    assert route.endpoint is getattr(route_module(module), name)
    assert route.response_model is (None if response_model is None
                                    else getattr(models, response_model))
    assert route.status_code is None and route.summary is None and route.description == ""
    assert route.dependencies == []


def test_include_routers_attaches_the_v1_routes():
    fn = router_module.include_routers
    assert inspect.isfunction(fn) and not inspect.iscoroutinefunction(fn)
    assert str(inspect.signature(fn)) == "(app: fastapi.applications.FastAPI)"
    assert fn.__doc__ is None
    app = FastAPI()
    assert fn(app) is None
    reference = FastAPI()
    reference.include_router(base.openai_router)
    assert described_paths(app) == described_paths(reference)
    assert list(described_paths(app)) == [r[0] for r in HANDLERS]


# What a handler does with its handle.


class FakeHandle:
    def __init__(self, answer):
        self.answer = answer
        self.requests = []

    def remote(self, request):
        self.requests.append(request)
        return self.answer


class FakeRegistry:
    def __init__(self, handle):
        self._handle = handle
        self.asked = []

    def exists(self, name):
        return name != "Missing"

    def handle(self, name, stream):
        self.asked.append((name, stream))
        return self._handle


async def awaitable(value):
    return value


@pytest.mark.parametrize("path, module, name, req, ret, response_model, tag, service", AWAITED)
def test_awaited_handler_returns_the_awaited_answer(
        monkeypatch, path, module, name, req, ret, response_model, tag, service):
    answer = object()
    handle = FakeHandle(awaitable(answer))
    fake = FakeRegistry(handle)
    monkeypatch.setattr(utils, "registry", fake)
    request = getattr(models, req)(**SAMPLE_BODIES[req])
    assert asyncio.run(getattr(route_module(module), name)(request)) is answer
    assert fake.asked == [(service, False)]
    assert handle.requests[0] is request and len(handle.requests) == 1


def test_stream_handler_returns_the_stream_without_awaiting_it(monkeypatch):
    from quorlin.api.openai import example

    async def items():
        for text in ("one", "two"):
            yield text

    stream = items()  # an async generator object: awaiting it would fail
    handle = FakeHandle(stream)
    fake = FakeRegistry(handle)
    monkeypatch.setattr(utils, "registry", fake)
    request = models.ExampleStreamReq(count=2)
    response = asyncio.run(example.run_example_stream(request))
    assert type(response) is StreamingResponse
    assert response.media_type == "text/event-stream"
    assert response.status_code == 200
    assert fake.asked == [("ExampleStream", True)]
    assert handle.requests == [request]

    async def drain():
        return [chunk async for chunk in response.body_iterator]

    assert asyncio.run(drain()) == ["one", "two"]


def test_handler_lets_the_501_through(monkeypatch):
    from quorlin.api.openai import example

    monkeypatch.setattr(utils, "registry", FakeRegistry(None))
    with pytest.raises(HTTPException) as caught:
        asyncio.run(example.run_example_params(models.ExampleParamsReq(text="x")))
    assert (caught.value.status_code, caught.value.detail) == (
        501, "Deployment 'ExampleWithParams' not enable.")


def test_handler_lets_a_service_failure_through(monkeypatch):
    from quorlin.api.openai import reranker

    async def failing():
        raise ValueError("model exploded")

    monkeypatch.setattr(utils, "registry", FakeRegistry(FakeHandle(failing())))
    with pytest.raises(ValueError, match="^model exploded$"):
        asyncio.run(reranker.run_example(models.RerankerReq(**SAMPLE_BODIES["RerankerReq"])))
