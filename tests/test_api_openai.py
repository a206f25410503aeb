"""The "/v1" routers: the handlers as the web framework and `inspect` see them, the routes
gathered under "/v1" in order with their tags and response models, and what a handler does with
its service's handle, found through the real registry."""
import asyncio
import importlib
import inspect

import pytest
from fastapi import APIRouter, FastAPI, HTTPException
from fastapi.responses import StreamingResponse

import quorlin._interop
import quorlin.api.router as router_module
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


@pytest.mark.parametrize("path, module, name, req, ret, response_model, tag, service", HANDLERS)
def test_handler_is_a_coroutine_function_with_one_annotated_parameter(
        path, module, name, req, ret, response_model, tag, service):
    handler = getattr(route_module(module), name)
    assert inspect.iscoroutinefunction(handler) and asyncio.iscoroutinefunction(handler)
    assert handler.__name__ == name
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
    app = FastAPI()
    assert fn(app) is None
    reference = FastAPI()
    reference.include_router(base.openai_router)
    assert described_paths(app) == described_paths(reference)
    assert list(described_paths(app)) == [r[0] for r in HANDLERS]


# What a handler does with its handle.


async def awaitable(value):
    return value


@pytest.mark.parametrize("path, module, name, req, ret, response_model, tag, service", AWAITED)
def test_awaited_handler_returns_the_awaited_answer(
        serve_apps, path, module, name, req, ret, response_model, tag, service):
    answer = object()
    handle = serve_apps.handle(awaitable(answer))
    app_name = serve_apps.run(service, handle)
    request = getattr(models, req)(**SAMPLE_BODIES[req])
    assert asyncio.run(getattr(route_module(module), name)(request)) is answer
    assert serve_apps.asked == [app_name] and handle.streams == [False]
    assert handle.requests == [request] and handle.requests[0] is request


def test_stream_handler_returns_the_stream_without_awaiting_it(serve_apps):
    from quorlin.api.openai import example

    async def items():
        for text in ("one", "two"):
            yield text

    stream = items()  # an async generator object: awaiting it would fail
    handle = serve_apps.handle(stream)
    app_name = serve_apps.run("ExampleStream", handle)
    request = models.ExampleStreamReq(count=2)
    response = asyncio.run(example.run_example_stream(request))
    assert type(response) is StreamingResponse
    assert response.media_type == "text/event-stream"
    assert response.status_code == 200
    assert serve_apps.asked == [app_name] and handle.streams == [True]
    assert handle.requests == [request]

    async def drain():
        return [chunk async for chunk in response.body_iterator]

    assert asyncio.run(drain()) == ["one", "two"]


def test_handler_lets_the_501_through(serve_apps):
    from quorlin.api.openai import example

    app_name = serve_apps.run("ExampleWithParams")
    with pytest.raises(HTTPException) as caught:
        asyncio.run(example.run_example_params(models.ExampleParamsReq(text="x")))
    assert (caught.value.status_code, caught.value.detail) == (
        501, "Deployment 'ExampleWithParams' not enable.")
    assert serve_apps.asked == [app_name]


def test_handler_lets_a_service_failure_through(serve_apps):
    from quorlin.api.openai import reranker

    async def failing():
        raise ValueError("model exploded")

    serve_apps.run("Reranker", serve_apps.handle(failing()))
    with pytest.raises(ValueError, match="^model exploded$"):
        asyncio.run(reranker.run_example(models.RerankerReq(**SAMPLE_BODIES["RerankerReq"])))
