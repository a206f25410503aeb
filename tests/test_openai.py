"""quorlin.schema.openai: the HTTP bodies, as pydantic validates and serialises them."""
import json
from typing import List, Union

import pydantic
import pytest

import quorlin.schema.openai as openai

base_form = pytest.mark.form("cpython38", "cpython310")

FIELDS = {
    "ExampleReq": [("text", str, "text of the example request")],
    "ExampleRes": [("text", str, "text of the example response")],
    "ExampleStreamReq": [("count", int, "number of times to loop in the example stream request")],
    "ExampleParamsReq": [("text", str, "text of the example params request")],
    "ExampleParamsRes": [("text", str, "text of the example params response")],
    "EmbeddingReq": [("model", str, "model name for the embedding request"),
                     ("input", Union[str, List[str]], "text of the embedding request")],
    "RerankerReq": [("model", str, "model name for the reranker request"),
                    ("query", str, "query of the reranker request"),
                    ("documents", List[str], "documents of the reranker request")],
    "EmbeddingData": [("embedding", List[float], None)],
    "EmbeddingRes": [("data", "List[EmbeddingData]", None), ("model", str, None)],
    "RerankerData": [("index", int, "index of the reranker response"),
                     ("score", float, "score of the reranker response")],
    "RerankerRes": [("results", "List[RerankerData]", "scores of the reranker response")],
}


def model_fields(cls):
    """(name, annotation, description, required) per field, under pydantic 1 or 2."""
    if hasattr(cls, "model_fields"):
        return [(n, f.annotation, f.description, f.is_required())
                for n, f in cls.model_fields.items()]
    return [(n, f.outer_type_, f.field_info.description, f.required)
            for n, f in cls.__fields__.items()]


def resolve(annotation):
    if isinstance(annotation, str):  # names a model of the module
        inner = annotation[len("List["):-1]
        return List[getattr(openai, inner)]
    return annotation


@base_form
@pytest.mark.parametrize("name", list(FIELDS))
def test_model_fields(name):
    expected = [(n, resolve(t), d, True) for n, t, d in FIELDS[name]]
    assert model_fields(getattr(openai, name)) == expected


VALIDATION = [
    ("ExampleReq", {"text": "hi", "extra": 1}, {"text": "hi"}),
    ("ExampleReq", {}, None),
    ("ExampleReq", {"text": None}, None),
    ("ExampleStreamReq", {"count": -3}, {"count": -3}),
    ("ExampleStreamReq", {"count": 0}, {"count": 0}),
    ("ExampleStreamReq", {"count": "x"}, None),
    ("EmbeddingReq", {"model": "m", "input": "one"}, {"model": "m", "input": "one"}),
    ("EmbeddingReq", {"model": "m", "input": ["a", "b"]}, {"model": "m", "input": ["a", "b"]}),
    ("EmbeddingReq", {"model": "m", "input": []}, {"model": "m", "input": []}),
    ("EmbeddingReq", {"input": "one"}, None),
    ("EmbeddingReq", {"model": "m", "input": None}, None),
    ("RerankerReq", {"model": "m", "query": "q", "documents": []},
     {"model": "m", "query": "q", "documents": []}),
    ("RerankerReq", {"query": "q", "documents": ["d"]}, None),
    ("RerankerReq", {"model": "m", "query": "q", "documents": "d"}, None),
]


@base_form
@pytest.mark.parametrize("name, body, expected", VALIDATION)
def test_request_validation(name, body, expected):
    cls = getattr(openai, name)
    if expected is None:
        with pytest.raises(pydantic.ValidationError):
            cls(**body)
    else:
        assert cls(**body).model_dump() == expected


@base_form
def test_answers_serialise_in_field_order():
    res = openai.EmbeddingRes(data=[openai.EmbeddingData(embedding=[0.5, 1])], model="m")
    assert res.model_dump_json() == '{"data":[{"embedding":[0.5,1.0]}],"model":"m"}'
    rr = openai.RerankerRes(results=[openai.RerankerData(index=2, score=0.25)])
    assert json.loads(rr.model_dump_json()) == {"results": [{"index": 2, "score": 0.25}]}
    assert list(json.loads(rr.model_dump_json())["results"][0]) == ["index", "score"]


def test_example_models_are_distinct_classes_of_one_shape():
    shapes = {n: model_fields(getattr(openai, n)) for n in
              ["ExampleReq", "ExampleRes", "ExampleParamsReq", "ExampleParamsRes"]}
    assert len({id(getattr(openai, n)) for n in shapes}) == 4
    assert all(fields[0][0] == "text" and fields[0][1] is str for fields in shapes.values())


def test_models_pickle_by_reference():
    import pickle

    req = openai.ExampleReq(text="x")
    clone = pickle.loads(pickle.dumps(req))
    assert type(clone) is openai.ExampleReq and clone == req
