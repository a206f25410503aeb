import asyncio
import inspect
import logging
import sys
from typing import Generator

import pytest

import quorlin.engine.ray.deployments.example as example_module
from quorlin.engine.ray.register import registry
from quorlin.schema.openai import (ExampleParamsReq, ExampleParamsRes, ExampleReq, ExampleRes,
                                   ExampleStreamReq)
from support import serve_log

SERVICES = ["Example", "ExampleStream", "ExampleWithParams"]


def service_class(name):
    # In every form the registry's deployment wraps the class itself.
    return registry.get(name).deployment.func_or_class


Example, ExampleStream, ExampleWithParams = (service_class(name) for name in SERVICES)


def test_services_register_in_order():
    keys = list(registry.keys())
    start = keys.index("Example")
    assert keys[start:start + 3] == SERVICES


@pytest.mark.form("cpython38", "cpython310")
def test_module_names_are_the_classes():
    for name in SERVICES:
        assert getattr(example_module, name) is service_class(name)


def test_method_kinds_and_signatures():
    assert inspect.iscoroutinefunction(Example.__call__)
    assert inspect.iscoroutinefunction(ExampleWithParams.__call__)
    assert inspect.isasyncgenfunction(ExampleStream.__call__)
    assert str(inspect.signature(Example.__init__)) == "(self)"
    assert Example.run_example.__annotations__ == {"input": str, "return": str}
    assert Example.__call__.__annotations__ == {"req": ExampleReq, "return": ExampleRes}
    assert ExampleStream.__call__.__annotations__ == {"req": ExampleStreamReq,
                                                      "return": Generator[str, None, None]}
    assert ExampleWithParams.__call__.__annotations__ == {"req": ExampleParamsReq,
                                                          "return": ExampleParamsRes}
    parameters = list(inspect.signature(ExampleWithParams.__init__).parameters.values())
    assert [(p.name, p.annotation, p.default) for p in parameters[1:]] == [
        ("int_param", int, 10), ("str_param", str, "default"), ("float_param", float, 1.0),
        ("bool_param", bool, True), ("list_param", list, None)]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


@pytest.fixture
def logged():
    """Texts this module logs during the test, each checked to be one finished text."""
    with serve_log() as records:
        yield lambda: [r.msg for r in records if r.pathname == example_module.__file__]
    for record in records:
        if record.pathname == example_module.__file__:
            assert record.levelno == logging.INFO and record.args == ()
            assert type(record.msg) is str


def run(coroutine):
    return asyncio.run(coroutine)


@pytest.mark.parametrize("text, answer", [("world", "Hello world!"), ("", "Hello !")])
def test_example(logged, text, answer):
    service = Example()
    assert logged() == ["Init Example..."]
    assert service.run_example(text) == answer
    result = run(service(ExampleReq(text=text)))
    assert type(result) is ExampleRes and result.text == answer
    assert vars(service) == {}


@pytest.mark.parametrize("value, answer", [(5, "Hello 5!"), (None, "Hello None!"),
                                           ([1, "a"], "Hello [1, 'a']!")])
def test_run_example_formats_any_input(value, answer):
    assert Example().run_example(value) == answer


async def collect(count):
    return [item async for item in ExampleStream()(ExampleStreamReq(count=count))]


@pytest.mark.parametrize("count, items", [
    (3, ["Streamed message 1 of 3", "Streamed message 2 of 3", "Streamed message 3 of 3",
         "Stream ended."]),
    (1, ["Streamed message 1 of 1", "Stream ended."]),
    (0, ["Streamed message %d of 5" % i for i in range(1, 6)] + ["Stream ended."]),
    (-1, ["Stream ended."]),
    (-7, ["Stream ended."]),
])
def test_stream_items(logged, count, items):
    assert run(collect(count)) == items
    assert logged() == ["Init ExampleStream..."]


def test_stream_is_produced_as_it_is_consumed():
    async def first_then_close():
        stream = ExampleStream()(ExampleStreamReq(count=10 ** 12))
        first = await stream.__anext__()
        second = await stream.__anext__()
        await stream.aclose()
        return first, second

    assert run(first_then_close()) == ("Streamed message 1 of 1000000000000",
                                       "Streamed message 2 of 1000000000000")


def test_stream_gives_the_event_loop_a_turn_after_each_item():
    async def consume_beside_another_task():
        seen = []

        async def consume():
            async for item in ExampleStream()(ExampleStreamReq(count=2)):
                seen.append(item)

        async def other():
            seen.append("another task")

        await asyncio.gather(consume(), other())
        return seen

    # The consumer starts first; the other task runs at the first turn the stream gives.
    assert run(consume_beside_another_task()) == [
        "Streamed message 1 of 2", "another task", "Streamed message 2 of 2", "Stream ended."]


PARAMS_LINE = "Params: int_param={}, str_param={}, float_param={}, bool_param={}, list_param={}"


@pytest.mark.parametrize("args, kwargs, values", [
    ((), {}, (10, "default", 1.0, True, None)),
    ((1, "s", 2.5, False, [1, "a"]), {}, (1, "s", 2.5, False, [1, "a"])),
    ((), {"list_param": ["x"], "int_param": -3}, (-3, "default", 1.0, True, ["x"])),
    ((), {"str_param": 7, "bool_param": "yes"}, (10, 7, 1.0, "yes", None)),
])
def test_example_with_params_logs_its_parameters(logged, args, kwargs, values):
    ExampleWithParams(*args, **kwargs)
    assert logged() == ["Init ExampleWithParams...", PARAMS_LINE.format(*values)]


@pytest.mark.form("cpython38", "cpython313")
@pytest.mark.parametrize("kwargs", [{}, {"str_param": "x", "int_param": 1}])
@pytest.mark.parametrize("text, answer", [("abc", "Received params: abc"),
                                          ("", "Received params: ")])
def test_example_with_params_answer(kwargs, text, answer):
    service = ExampleWithParams(**kwargs)
    result = run(service(ExampleParamsReq(text=text)))
    assert type(result) is ExampleParamsRes and result.text == answer
    assert vars(service) == {}


def qualified(name):
    return name if sys.version_info >= (3, 10) else name.split(".")[-1]


@pytest.mark.parametrize("cls, args, kwargs, message", [
    ("ExampleWithParams", (), {"nope": 1},
     "{}() got an unexpected keyword argument 'nope'"),
    ("Example", (), {"text": "x"}, "{}() got an unexpected keyword argument 'text'"),
    ("ExampleStream", (1,), {}, "{}() takes 1 positional argument but 2 were given"),
    ("ExampleWithParams", (1, 2, 3, 4, 5, 6), {},
     "{}() takes from 1 to 6 positional arguments but 7 were given"),
])
def test_constructors_refuse_unknown_parameters(cls, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        service_class(cls)(*args, **kwargs)
    assert str(excinfo.value) == message.format(qualified(cls + ".__init__"))
