"""The accelerator model wrapper and the embedding and reranking services, on the CPU runtime
with tiny models, in-process; and once through Ray Serve replicas."""
import asyncio
import inspect
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import support
from model_files import VOCAB, close, expected_scores, reference, tiny_bert

base_form = pytest.mark.form("cpython38", "cpython310")
form313 = pytest.mark.form("cpython313")

TEXTS = ["the cat sat", "a dog ran fast", "hello world", "the red mat", "blue"]


def service_class(module, name):
    """The service class, also where the module binds its deployment instead."""
    obj = getattr(module, name)
    return getattr(obj, "func_or_class", obj)


@pytest.fixture
def embedding_cls():
    import quorlin.engine.ray.deployments.embedding as module

    return service_class(module, "Embedding")


@pytest.fixture
def reranker_cls():
    import quorlin.engine.ray.deployments.reranker as module

    return service_class(module, "Reranker")


class Recorder:
    """Wraps a callable and records the arguments of every call."""

    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, *args, **kwargs):
        self.calls.append(args)
        return self.fn(*args, **kwargs)


# ---- the accelerator model wrapper ---------------------------------------------------------------

def test_wrapper_signature():
    import quorlin.engine.ray.common.embeddingx as module

    sig = inspect.signature(module.EmbeddingX)
    assert str(sig) == ("(model_prefix_path: Union[str, Dict[str, str]], device_id: int = 0, "
                        "batch_size: int = 1)")


def test_wrapper_attributes_and_sample_layout(files, monkeypatch):
    import quorlin.engine.ray.common.embeddingx as module

    wrapper = module.EmbeddingX(model_prefix_path=files.embedding, device_id=0, batch_size=2)
    # the runtime objects in the order they are made, then the private lock of the stream
    assert list(vars(wrapper)) == ["device_id", "model", "embedding_op", "graph", "model_op",
                                   "stream", "_lock"]
    from_numpy = Recorder(module.bnx.from_numpy)
    monkeypatch.setattr(module.bnx, "from_numpy", from_numpy)
    # Twelve arrays, N = 2: sample i takes arrays i, i+2, ..., each a distinct marker.
    ids = [np.array([[2, 5, 6, 3]]), np.array([[2, 10, 3, 0]])]
    masks = [np.array([[1, 1, 1, 1]]), np.array([[1, 1, 1, 0]])]
    zeros = [np.zeros((1, 4), dtype=np.int64)] * 2
    inputs = ids + masks + zeros + masks + masks + masks
    out = wrapper.infer_batch(inputs)
    order = [0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11]
    assert len(from_numpy.calls) == 12
    for (array, device), i in zip(from_numpy.calls, order):
        assert array is not inputs[i] and np.array_equal(array, inputs[i])
        assert array.dtype == np.int32 and device == 0
    assert out.shape == (2, 1, files.embedding_config["hidden_size"])
    real_ids = [[2, 5, 6, 3], [2, 10, 3]]
    for sample, token_ids in enumerate(real_ids):
        expected = tiny_bert.reference_forward(  # the unpadded reference of the same tokens
            files.embedding_config, files.embedding_weights, token_ids,
            np.ones(len(token_ids), dtype=int), np.zeros(len(token_ids), dtype=int))
        assert close(out[sample], expected)


def test_wrapper_with_fewer_than_six_arrays_still_submits_once(files, monkeypatch):
    import quorlin.engine.ray.common.embeddingx as module

    wrapper = module.EmbeddingX(files.embedding)
    run_async = Recorder(wrapper.stream.run_async)
    monkeypatch.setattr(wrapper, "stream", type("S", (), {
        "run_async": run_async,
        "get_operator_output": staticmethod(wrapper.stream.get_operator_output)})())
    for inputs in ([], [np.zeros((1, 4))] * 5):
        result = wrapper.infer_batch(inputs)
        assert run_async.calls[-1] == ([],)
        assert result.shape == (0,)


def test_wrapper_length_not_a_multiple_of_six_reaches_the_runtime(files):
    import quorlin.engine.ray.common.embeddingx as module

    wrapper = module.EmbeddingX(files.embedding)
    row = np.array([[2, 5, 3]])
    # 6 + 1 arrays: by the step rule the one sample gets all seven, which the runtime refuses.
    with pytest.raises(ValueError, match="has 7 inputs"):
        wrapper.infer_batch([row] * 7)
    # the failed call gave the stream back: the next one runs
    assert not wrapper._lock.locked()
    mask = np.ones_like(row)
    assert wrapper.infer_batch([row, mask, 0 * row, mask, mask, mask]).shape[0] == 1


def test_wrapper_calls_from_many_threads_get_their_own_outputs(files):
    """Each call's read returns its own samples, never those another thread submitted between
    its submission and its read."""
    import quorlin.engine.ray.common.embeddingx as module

    wrapper = module.EmbeddingX(files.embedding)
    rng = np.random.default_rng(0)
    calls = []
    for k in range(48):
        ids = rng.integers(5, len(VOCAB), size=(1 + k % 4, 12))
        mask = np.ones_like(ids)
        calls.append([row[None] for part in (ids, mask, 0 * ids, mask, mask, mask)
                      for row in part])
    alone = [wrapper.infer_batch(inputs) for inputs in calls]
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(wrapper.infer_batch, calls))
    assert [k for k in range(len(calls)) if not np.array_equal(together[k], alone[k])] == []


def test_wrapper_construction_errors_reach_the_caller(tmp_path):
    import quorlin.engine.ray.common.embeddingx as module

    with pytest.raises(FileNotFoundError, match="missing"):
        module.EmbeddingX(str(tmp_path / "missing"))


# ---- the embedding service -----------------------------------------------------------------------

@base_form
def test_embedding_vectors_match_reference_in_batches(files, embedding_cls):
    from quorlin.schema.openai import EmbeddingReq, EmbeddingRes

    service = embedding_cls(model_path=files.embedding, torch_model_or_tokenizer=files.tokenizer,
                            batch_size=2, max_seqlen=24)
    assert list(vars(service)) == ["device_id", "embeddingx", "torch_model_or_tokenizer",
                                   "tokenizer", "max_seqlen", "batch_size"]
    calls = Recorder(service.embeddingx.infer_batch)
    service.embeddingx.infer_batch = calls
    res = asyncio.run(service(EmbeddingReq(model="tiny", input=TEXTS)))
    assert isinstance(res, EmbeddingRes) and res.model == "tiny"
    assert [len(c[0]) for c in calls.calls] == [12, 12, 6]
    for (inputs,) in calls.calls:
        batch = len(inputs) // 6
        assert all(a.shape == (1, 24) for a in inputs)
        assert all(not a.any() for a in inputs[2 * batch:3 * batch])  # token types all zero
        assert all((inputs[batch + i] == inputs[k * batch + i]).all()
                   for i in range(batch) for k in (3, 4, 5))
    assert len(res.data) == 5
    for text, item in zip(TEXTS, res.data):
        assert close(item.embedding,
                     reference(files.embedding_config, files.embedding_weights, service.tokenizer,
                               text))


@base_form
@pytest.mark.parametrize("given, count, bar", [("hello world", 1, False), ([], 0, False),
                                               (TEXTS[:2], 2, False), (TEXTS[:3], 3, True)])
def test_embedding_input_forms_and_progress_bar(files, embedding_cls, capfd, given, count, bar):
    from quorlin.schema.openai import EmbeddingReq

    service = embedding_cls(files.embedding, files.tokenizer, max_seqlen=16)
    if not count:
        service.tokenizer = None  # an empty request must not tokenize anything
    res = asyncio.run(service(EmbeddingReq(model="m", input=given)))
    assert len(res.data) == count and res.model == "m"
    assert ("Batches" in capfd.readouterr().err) == bar


@form313
def test_embedding_groups_vectors_by_batch(files, embedding_cls):
    from quorlin.schema.openai import EmbeddingReq

    service = embedding_cls(model_path=files.embedding, torch_model_or_tokenizer=files.tokenizer,
                            batch_size=2, max_seqlen=24)
    res = asyncio.run(service(EmbeddingReq(text=TEXTS)))
    assert [len(group) for group in res.features] == [2, 2, 1]
    flat = [vector for group in res.features for vector in group]
    for text, vector in zip(TEXTS, flat):
        assert close(vector, reference(files.embedding_config, files.embedding_weights,
                                       service.tokenizer, text))
    one = asyncio.run(service(EmbeddingReq(text="hello")))
    assert len(one.features) == 1 and len(one.features[0]) == 1
    assert asyncio.run(service(EmbeddingReq(text=[]))).features == []
    default = embedding_cls(model_path=files.embedding, torch_model_or_tokenizer=files.tokenizer)
    with pytest.raises(ValueError, match="must not be zero"):
        asyncio.run(default(EmbeddingReq(text=[])))


@pytest.mark.parametrize("cls_fixture, expected", [
    ("embedding_cls", {"cpython313": ["device_id=0", "model_path=''",
                                      "torch_model_or_tokenizer=''", "batch_size=0",
                                      "max_seqlen=0", "trust_remote_code=False"],
                       None: ["model_path=''", "torch_model_or_tokenizer=''", "device_id=0",
                              "batch_size=1", "max_seqlen=8192", "trust_remote_code=False"]}),
    ("reranker_cls", {"cpython313": ["model_path=''", "torch_model_or_tokenizer=''",
                                     "device_id=0", "batch_size=0", "max_seqlen=0",
                                     "do_sigmod=False", "trust_remote_code=False"],
                      None: ["model_path=''", "torch_model_or_tokenizer=''", "device_id=0",
                             "batch_size=1", "max_seqlen=8192", "do_sigmod=True",
                             "trust_remote_code=False"]}),
])
def test_constructor_defaults_are_what_the_registry_records(request, cls_fixture, expected):
    import quorlin._interop
    from quorlin.engine.ray.register import registry

    cls = request.getfixturevalue(cls_fixture)
    want = expected.get(quorlin._interop.form, expected[None])
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    assert [f"{p.name}={p.default!r}" for p in params] == want
    record = registry.get(cls.__name__)
    assert [f"{k}={v!r}" for k, v in record.optional.items()] == want
    assert record.required == []


# ---- the reranking service -----------------------------------------------------------------------

@pytest.fixture
def serve_log():
    """(level, text) of every record of the shared logger during the test."""
    with support.serve_log() as records:
        yield records


def messages(records):
    return [(r.levelname, r.getMessage()) for r in records]


@base_form
@pytest.mark.parametrize("sigmoid", [True, False])
def test_reranker_orders_documents_by_score(files, reranker_cls, serve_log, sigmoid):
    from quorlin.schema.openai import RerankerReq, RerankerRes

    docs = ["the cat sat", "a dog ran fast", "the cat sat", "blue", "hello world"]
    service = reranker_cls(files.scorer, files.tokenizer, batch_size=2, max_seqlen=32,
                           do_sigmod=sigmoid)
    assert list(vars(service))[-1] == "do_sigmod"
    res = asyncio.run(service(RerankerReq(model="ignored", query="query", documents=docs)))
    assert isinstance(res, RerankerRes)
    expected = expected_scores(files, service.tokenizer, "query", docs, sigmoid)
    order = sorted(range(len(docs)), key=lambda i: expected[i], reverse=True)
    assert [r.index for r in res.results] == order
    # equal documents score equally; the lower index comes first
    assert [r.index for r in res.results if r.index in (0, 2)] == [0, 2]
    assert close([r.score for r in res.results], [expected[i] for i in order])
    (level, message), = messages(serve_log)
    assert level == "INFO" and message.startswith("Reranker outputs: [")
    logged = [float(x) for x in message[len("Reranker outputs: ["):-1].split(", ")]
    assert close(logged, expected)


@base_form
@pytest.mark.parametrize("documents, indexes", [([], []), (["cat"], [0])])
def test_reranker_empty_and_single_document(files, reranker_cls, serve_log, documents, indexes):
    from quorlin.schema.openai import RerankerReq

    service = reranker_cls(files.scorer, files.tokenizer, max_seqlen=16)
    res = asyncio.run(service(RerankerReq(model="m", query="query", documents=documents)))
    assert [r.index for r in res.results] == indexes
    if not documents:
        assert messages(serve_log) == [("INFO", "Reranker outputs: []")]


@form313
@pytest.mark.parametrize("batch_size, pairs, shapes", [
    (1, 3, ["list", "list", "list"]),
    (2, 2, ["number", "number"]),
    (2, 3, ["number", "number", "list"]),
    (3, 3, ["list", "list", "list"]),
])
def test_reranker_scores_in_request_order(files, reranker_cls, serve_log, batch_size, pairs,
                                          shapes):
    from quorlin.schema.openai import RerankerReq

    docs = ["blue", "the cat sat", "a dog ran fast"][:pairs]
    service = reranker_cls(files.scorer, files.tokenizer, batch_size=batch_size, max_seqlen=32)
    res = asyncio.run(service(RerankerReq(text=[["query", d] for d in docs])))
    assert ["list" if isinstance(s, list) else "number" for s in res.scores] == shapes
    flat = [s[0] if isinstance(s, list) else s for s in res.scores]
    assert close(flat, expected_scores(files, service.tokenizer, "query", docs, sigmoid=False))
    assert messages(serve_log) == []


# ---- a batch size of zero or below, in both services ------------------------------------------

class NoTokenizer:
    """Stands in for the tokenizer where a call must fail before anything is tokenized."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append(args)
        raise AssertionError("tokenized")


@pytest.mark.parametrize("cls_fixture, model, items", [
    pytest.param(cls_fixture, model, [item(text) for text in texts], id=f"{model}-{size}")
    for cls_fixture, model, item in [("embedding_cls", "embedding", str),
                                     ("reranker_cls", "scorer", lambda d: ["query", d])]
    for size, texts in [("empty", []), ("one", TEXTS[:1]), ("several", TEXTS)]
])
@pytest.mark.parametrize("batch_size, message", [
    (0, "range() arg 3 must not be zero"),
    (-1, "batch_size must be positive, got -1"),
    (-5, "batch_size must be positive, got -5"),
], ids=["0", "-1", "-5"])
def test_batch_size_below_one_fails_every_call(request, files, serve_log, cls_fixture, model,
                                              items, batch_size, message):
    """Whatever the request, a call fails before tokenizing or logging anything: never an empty
    answer as if it had succeeded."""
    cls = request.getfixturevalue(cls_fixture)
    service = cls(model_path=getattr(files, model), torch_model_or_tokenizer=files.tokenizer,
                  batch_size=batch_size, max_seqlen=16)
    service.tokenizer = NoTokenizer()
    with pytest.raises(ValueError) as raised:
        service.infer_batch(items)
    assert str(raised.value) == message
    assert service.tokenizer.calls == []
    assert messages(serve_log) == []


# ---- through Ray Serve ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def registry(files, ray_cluster):
    """Both services deployed through the manager, one replica each; the registry that hands out
    their handles."""
    from quorlin.engine.ray.manager import RayManager
    from quorlin.engine.ray.register import registry
    from quorlin.schema.config import DeploymentConfig

    common = {"model_path": None, "torch_model_or_tokenizer": files.tokenizer,
              "batch_size": 2, "max_seqlen": 32}
    RayManager([
        DeploymentConfig("Embedding", params=dict(common, model_path=files.embedding)),
        DeploymentConfig("Reranker", params=dict(common, model_path=files.scorer)),
    ])
    return registry


def test_model_services_answer_through_serve_replicas(files, registry):
    """Replicas build the services in their own processes, loading the model and tokenizer from
    the configured paths; the answers equal the in-process ones."""
    import quorlin._interop
    from quorlin.schema.openai import EmbeddingReq, RerankerReq

    docs = ["the cat sat", "blue", "hello world"]
    embedding = registry.handle("Embedding")
    reranker = registry.handle("Reranker")
    if quorlin._interop.form == "cpython313":
        features = embedding.remote(EmbeddingReq(text=docs)).result().features
        assert [len(group) for group in features] == [2, 1]
        scores = reranker.remote(RerankerReq(text=[["query", d] for d in docs])).result().scores
        assert len(scores) == 3
    else:
        res = embedding.remote(EmbeddingReq(model="tiny", input=docs)).result()
        assert res.model == "tiny" and len(res.data) == 3
        tokenizer = __import__("transformers").AutoTokenizer.from_pretrained(files.tokenizer)
        for text, item in zip(docs, res.data):
            assert close(item.embedding, reference(files.embedding_config,
                                                   files.embedding_weights, tokenizer, text))
        ranked = reranker.remote(RerankerReq(model="m", query="query", documents=docs)).result()
        expected = expected_scores(files, tokenizer, "query", docs)
        assert [r.index for r in ranked.results] == sorted(range(3), key=lambda i: expected[i],
                                                           reverse=True)


def vectors(answer):
    """The vectors of an embedding service's `infer_batch` answer, one per text, in order."""
    if answer and isinstance(answer[0], list):  # grouped by batch
        return [vector for group in answer for vector in group]
    return [item.embedding for item in answer]


def test_concurrent_calls_on_one_replica_get_their_own_vectors(registry):
    """Calls that overlap on one replica share its model's stream: each must still answer exactly
    its own texts' vectors."""
    from ray.serve._private import constants

    if not getattr(constants, "RAY_SERVE_RUN_SYNC_IN_THREADPOOL", False):
        pytest.skip("this Ray Serve runs a replica's plain methods one at a time on its event "
                    "loop, so calls never overlap")
    words = VOCAB[5:]  # the real words
    texts = [f"{w} {words[(i + 4) % len(words)]}" for i, w in enumerate(words)]
    handle = registry.handle("Embedding")
    single = dict(zip(texts, vectors(handle.infer_batch.remote(texts).result())))
    requests = [[texts[(k + 2 * j) % len(texts)] for j in range(1 + k * 5 % 7)]
                for k in range(100)]
    responses = [handle.infer_batch.remote(request) for request in requests]
    wrong = []
    for k, (request, response) in enumerate(zip(requests, responses)):
        try:
            answer = vectors(response.result())
        except Exception as error:  # noqa: BLE001 - a failed call counts as a wrong answer
            wrong.append((k, repr(error)[:200]))
            continue
        if answer != [single[text] for text in request]:
            wrong.append((k, len(request), len(answer)))
    assert wrong == [], f"{len(wrong)} of 100 calls answered wrongly: {wrong[:5]}"
