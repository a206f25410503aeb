"""What the CPython 3.10 and 3.13 builds carry in place of the base modules: the 3.10 parameter
example that echoes its `str_param`, and the 3.13 bodies of the embedding and reranking routes."""
import asyncio
import logging

import pydantic
import pytest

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

    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append(record.getMessage())
    logger = logging.getLogger("ray.serve")
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.INFO)
    try:
        service = with_params_class()(str_param=7)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)
    assert records == ["Init ExampleWithParams...",
                       "Params: int_param=10, str_param=7, float_param=1.0, bool_param=True, "
                       "list_param=None"]
    with pytest.raises(TypeError, match="can only concatenate str"):
        asyncio.run(service(ExampleParamsReq(text="abc")))


@form313
def test_models_of_the_313_build():
    import quorlin.schema.openai as openai

    names = [n for n in vars(openai) if not n.startswith("__")]
    assert names == ["BaseModel", "Field", "List", "Union", "Any", "ExampleReq", "ExampleRes",
                     "ExampleStreamReq", "ExampleParamsReq", "ExampleParamsRes", "EmbeddingReq",
                     "RerankerReq", "EmbeddingRes", "RerankerRes"]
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
