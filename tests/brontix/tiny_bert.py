"""A tiny BERT for the runtime's tests: weights made with NumPy, written in the compiled-model
format (<prefix>.json + <prefix>.safetensors), and a float64 NumPy forward pass to check against."""

import functools
import json
import math
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np

# scripts/test-brontix-asan runs the tests with AddressSanitizer preloaded: its redzones inflate
# peak memory, and its allocator aborts where an allocation fails under a memory limit.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
# The kernel levels of brontix, best first; BRONTIX_MAX_ISA caps a process at one of them.
ISA_LEVELS = ("avx512", "avx2", "generic")


@functools.lru_cache(maxsize=None)
def supported_isa_levels():
    """The levels this CPU runs, best first: the one brontix takes uncapped and every one below."""
    env = {k: v for k, v in os.environ.items() if k != "BRONTIX_MAX_ISA"}
    done = subprocess.run([sys.executable, "-c", "import brontix; print(brontix.isa)"], env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    return list(ISA_LEVELS[ISA_LEVELS.index(done.stdout.strip()):])


def child_env(**env):
    """The environment of a child interpreter that imports from this folder: this one's, with the
    folder first on PYTHONPATH (what is there already, such as the test suite's network guard,
    stays) and the variables given."""
    paths = [HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **env)


def run_python(code, **env):
    """Runs code in a fresh interpreter with extra environment variables; returns its stdout."""
    full = child_env(**env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout

TINY = {
    "vocab_size": 101,
    "hidden_size": 32,
    "num_hidden_layers": 2,
    "num_attention_heads": 4,
    "intermediate_size": 48,
    "max_position_embeddings": 64,
    "type_vocab_size": 2,
    "layer_norm_eps": 1e-12,
    "hidden_act": "gelu",
    "model_type": "bert",
}


def make_config(architecture="BertModel", **overrides):
    config = dict(TINY, architectures=[architecture], **overrides)
    if architecture == "BertForSequenceClassification":
        config.setdefault("num_labels", 3)
    return config


def make_weights(config, seed=0):
    """The float32 tensors of `config` under their checkpoint names, plus the int64
    position_ids that published checkpoints carry and the runtime must skip."""
    rng = np.random.default_rng(seed)
    h, inner = config["hidden_size"], config["intermediate_size"]
    classifies = config["architectures"] == ["BertForSequenceClassification"]
    bert = "bert." if classifies else ""

    def normal(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    w = {}

    def linear(name, out, inp):
        w[name + ".weight"] = normal(out, inp, scale=1.0 / math.sqrt(inp))
        w[name + ".bias"] = normal(out, scale=0.1)

    def norm(name):
        w[name + ".weight"] = (1.0 + normal(h, scale=0.1)).astype(np.float32)
        w[name + ".bias"] = normal(h, scale=0.1)

    w[bert + "embeddings.word_embeddings.weight"] = normal(config["vocab_size"], h)
    w[bert + "embeddings.position_embeddings.weight"] = normal(config["max_position_embeddings"], h)
    w[bert + "embeddings.token_type_embeddings.weight"] = normal(config["type_vocab_size"], h)
    w[bert + "embeddings.position_ids"] = np.arange(config["max_position_embeddings"], dtype=np.int64)[None]
    norm(bert + "embeddings.LayerNorm")
    for i in range(config["num_hidden_layers"]):
        p = f"{bert}encoder.layer.{i}."
        for part in ("query", "key", "value"):
            linear(p + "attention.self." + part, h, h)
        linear(p + "attention.output.dense", h, h)
        norm(p + "attention.output.LayerNorm")
        linear(p + "intermediate.dense", inner, h)
        linear(p + "output.dense", h, inner)
        norm(p + "output.LayerNorm")
    linear(bert + "pooler.dense", h, h)  # present in BertModel checkpoints too, unused there
    if classifies:
        linear("classifier", config["num_labels"], h)
    return w


_DTYPES = {np.dtype(np.float32): "F32", np.dtype(np.int64): "I64", np.dtype(np.int32): "I32",
           np.dtype(np.float16): "F16", np.dtype(np.float64): "F64"}


def safetensors_parts(tensors, metadata=None):
    """The header (a dict) and the data section of a safetensors file holding `tensors`."""
    header, blobs, offset = {}, [], 0
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, array in tensors.items():
        data = np.ascontiguousarray(array).tobytes()
        header[name] = {"dtype": _DTYPES[array.dtype], "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    return header, b"".join(blobs)


def safetensors_file(header, data, header_text=None):
    """The file's bytes: length, header (as given, or `header` as JSON) padded to 8 bytes, data."""
    text = json.dumps(header).encode() if header_text is None else header_text
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def safetensors_bytes(tensors, metadata=None):
    return safetensors_file(*safetensors_parts(tensors, metadata))


def write_model(directory, config, weights, name="model", metadata=None):
    """Writes <directory>/<name>.json and .safetensors; returns the prefix as a str."""
    prefix = directory / name
    (directory / (name + ".json")).write_text(json.dumps(config))
    (directory / (name + ".safetensors")).write_bytes(safetensors_bytes(weights, metadata or {"format": "pt"}))
    return str(prefix)


# ---- the float64 reference forward pass -----------------------------------------------------------

_erf = np.vectorize(math.erf)


def _layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def reference_embeddings(config, weights, ids, types):
    """The embedding layer's output for one sample, [tokens, hidden], in float64."""
    e = ("bert." if config["architectures"] == ["BertForSequenceClassification"] else "") + "embeddings."
    w = {k: weights[e + k].astype(np.float64) for k in
         ("word_embeddings.weight", "position_embeddings.weight", "token_type_embeddings.weight",
          "LayerNorm.weight", "LayerNorm.bias")}
    ids, types = np.asarray(ids).reshape(-1), np.asarray(types).reshape(-1)
    x = (w["word_embeddings.weight"][ids] + w["position_embeddings.weight"][np.arange(len(ids))]
         + w["token_type_embeddings.weight"][types])
    return _layer_norm(x, w["LayerNorm.weight"], w["LayerNorm.bias"], config["layer_norm_eps"])


def reference_forward(config, weights, ids, mask, types):
    """One sample's output for rows of equal length (padding included): attention keys whose mask
    is 0 get no weight, as in transformers' BERT. Returns (1, hidden) or (1, num_labels)."""
    w = {k: v.astype(np.float64) for k, v in weights.items() if v.dtype == np.float32}
    classifies = config["architectures"] == ["BertForSequenceClassification"]
    bert = "bert." if classifies else ""
    eps, heads = config["layer_norm_eps"], config["num_attention_heads"]
    ids, mask, types = (np.asarray(a).reshape(-1) for a in (ids, mask, types))
    n = ids.shape[0]

    def lin(x, name):
        return x @ w[name + ".weight"].T + w[name + ".bias"]

    def ln(x, name):
        return _layer_norm(x, w[name + ".weight"], w[name + ".bias"], eps)

    x = reference_embeddings(config, weights, ids, types)
    d = x.shape[1] // heads
    bias = np.where(mask == 0, -np.inf, 0.0)
    for i in range(config["num_hidden_layers"]):
        p = f"{bert}encoder.layer.{i}."
        q, k, v = (lin(x, p + "attention.self." + part).reshape(n, heads, d).transpose(1, 0, 2)
                   for part in ("query", "key", "value"))
        scores = q @ k.transpose(0, 2, 1) / math.sqrt(d) + bias
        probs = np.exp(scores - scores.max(-1, keepdims=True))
        probs /= probs.sum(-1, keepdims=True)
        context = (probs @ v).transpose(1, 0, 2).reshape(n, heads * d)
        x = ln(lin(context, p + "attention.output.dense") + x, p + "attention.output.LayerNorm")
        inner = lin(x, p + "intermediate.dense")
        inner = 0.5 * inner * (1.0 + _erf(inner / math.sqrt(2.0)))
        x = ln(lin(inner, p + "output.dense") + x, p + "output.LayerNorm")
    cls = x[:1]
    if not classifies:
        return cls
    pooled = np.tanh(lin(cls, bert + "pooler.dense"))
    return lin(pooled, "classifier")


def padded(ids, seq, types=None, mask=None):
    """The six int32 rows of shape (1, seq) that the services pass for one text of real tokens `ids`."""
    n = len(ids)
    row = lambda values: np.pad(np.asarray(values, np.int32), (0, seq - n))[None]  # noqa: E731
    m = row(np.ones(n) if mask is None else mask)
    return [row(ids), m, row(np.zeros(n) if types is None else types), m, m, m]


# ---- running the runtime the way the services' wrapper does ---------------------------------------

def build_stream(bnx, model, register=("model",)):
    """The graph and stream of the services' wrapper; returns (stream, embedding_op, model_op)."""
    embedding_op = bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP)
    graph = bnx.Graph(do_copy=False)
    model_op = bnx.ModelOperator(model)
    graph.add_operators(embedding_op, model_op)
    stream = bnx.Stream(graph, bnx.StreamBalanceMode.ONCE)
    for name in register:
        stream.register_operator_output(model_op if name == "model" else embedding_op)
    stream.build()
    return stream, embedding_op, model_op


def run_model(bnx, model, samples, device=0):
    """Runs samples (each six int arrays of shape (1, seq)) in one submission; returns the first
    output of each sample as a NumPy array."""
    stream, _, model_op = build_stream(bnx, model)
    stream.run_async([[bnx.from_numpy(np.asarray(a, np.int32), device) for a in s] for s in samples])
    return [bnx.as_numpy(out[0]) for out in stream.get_operator_output(model_op)]
