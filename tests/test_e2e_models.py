"""End to end with the model services: the operator's command serves a configuration whose
`Embedding` and `Reranker` entries point at tiny models written for the test; their replicas load
the models on the CPU runtime and the routes answer over HTTP."""
import pytest
import requests
from transformers import AutoTokenizer

import quorlin._interop
from model_files import close, expected_scores, reference
from support import Served

FORM = quorlin._interop.form
TEXTS = ["the cat sat", "a dog ran fast", "hello world"]


def serve_models(files, directory, batch_size):
    """Runs the command serving both model services with the given batch size."""
    common = {"torch_model_or_tokenizer": files.tokenizer, "batch_size": batch_size,
              "max_seqlen": 32}
    config = {"log_level": "warning", "ray_config": [
        {"deployment_name": "Embedding", "params": dict(common, model_path=files.embedding)},
        {"deployment_name": "Reranker", "params": dict(common, model_path=files.scorer)},
    ]}
    run = Served(directory, config)
    try:
        yield run.wait_until_serving()
    finally:
        run.stop()


@pytest.fixture(scope="module")
def served(files, tmp_path_factory):
    yield from serve_models(files, tmp_path_factory.mktemp("models-served"), batch_size=2)


@pytest.fixture(scope="module")
def served_negative_batch(files, tmp_path_factory):
    yield from serve_models(files, tmp_path_factory.mktemp("models-negative"), batch_size=-1)


@pytest.fixture(scope="module")
def tokenizer(files):
    return AutoTokenizer.from_pretrained(files.tokenizer)


def post(served, path, body):
    answer = requests.post(served.url + path, json=body, timeout=60)
    assert answer.status_code == 200, answer.text
    return answer.json()


@pytest.mark.form("cpython38", "cpython310")
def test_embeddings_and_rerank_over_http(served, files, tokenizer):
    body = post(served, "/v1/embeddings", {"model": "tiny", "input": TEXTS})
    assert list(body) == ["data", "model"] and body["model"] == "tiny"
    assert [list(item) for item in body["data"]] == [["embedding"]] * 3
    for text, item in zip(TEXTS, body["data"]):
        assert close(item["embedding"], reference(files.embedding_config, files.embedding_weights,
                                                  tokenizer, text))
    one = post(served, "/v1/embeddings", {"model": "tiny", "input": "hello world"})
    assert close(one["data"][0]["embedding"], body["data"][2]["embedding"])

    ranked = post(served, "/v1/rerank", {"model": "m", "query": "query", "documents": TEXTS})
    scores = expected_scores(files, tokenizer, "query", TEXTS, sigmoid=True)
    order = sorted(range(3), key=lambda i: scores[i], reverse=True)
    assert [r["index"] for r in ranked["results"]] == order
    assert close([r["score"] for r in ranked["results"]], [scores[i] for i in order])


@pytest.mark.form("cpython313")
def test_embedding_and_rerank_over_http(served, files, tokenizer):
    body = post(served, "/v1/embedding", {"text": TEXTS})
    assert list(body) == ["features"]
    assert [len(group) for group in body["features"]] == [2, 1]
    vectors = [v for group in body["features"] for v in group]
    for text, vector in zip(TEXTS, vectors):
        assert close(vector, reference(files.embedding_config, files.embedding_weights,
                                       tokenizer, text))
    scored = post(served, "/v1/rerank", {"text": [["query", t] for t in TEXTS]})
    # batches of two pairs are squeezed to numbers, a batch of one stays a one-element list
    assert [type(s).__name__ for s in scored["scores"]] == ["float", "float", "list"]
    flat = [s[0] if isinstance(s, list) else s for s in scored["scores"]]
    assert close(flat, expected_scores(files, tokenizer, "query", TEXTS, sigmoid=False))


REQUESTS = {
    "cpython313": [("/v1/embedding", {"text": TEXTS}),
                   ("/v1/rerank", {"text": [["query", t] for t in TEXTS]})],
    None: [("/v1/embeddings", {"model": "tiny", "input": TEXTS}),
           ("/v1/rerank", {"model": "m", "query": "query", "documents": TEXTS})],
}


@pytest.mark.parametrize("route", [0, 1], ids=["embedding", "rerank"])
def test_negative_batch_size_answers_a_server_error(served_negative_batch, route):
    """Every call of a service built with a negative batch size fails: never 200 with nothing."""
    path, body = REQUESTS.get(FORM, REQUESTS[None])[route]
    answer = requests.post(served_negative_batch.url + path, json=body, timeout=60)
    assert answer.status_code == 500, answer.text
