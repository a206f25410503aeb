"""Every bad input raises a Python exception of the expected type whose message names the file,
tensor or value; nothing crashes the process."""

import json
import os
import struct
import subprocess
import sys

import brontix as bnx
import numpy as np
import pytest

from tiny_bert import build_stream, make_config, make_weights, padded, safetensors_file, safetensors_parts


class Files:
    """A tiny model's files, to be damaged before they are written."""

    def __init__(self, directory, architecture="BertModel"):
        self.directory = directory
        self.config = make_config(architecture)
        self.weights = make_weights(self.config)
        self.header, self.data = safetensors_parts(self.weights, {"format": "pt"})
        self.config_text = None   # raw configuration text, instead of self.config
        self.weights_bytes = None  # raw file bytes, instead of header and data

    def write(self):
        (self.directory / "model.json").write_text(
            self.config_text if self.config_text is not None else json.dumps(self.config))
        (self.directory / "model.safetensors").write_bytes(
            self.weights_bytes if self.weights_bytes is not None else safetensors_file(self.header, self.data))
        return str(self.directory / "model")


def put(**attrs):
    return lambda f: [setattr(f, k, v) for k, v in attrs.items()]


def set_config(**values):
    return lambda f: f.config.update(values)


def config_number(key, written):
    """Writes `key` as the JSON number `written` as it stands, which a Python float may not hold."""
    def mutate(f):
        f.config[key] = "@number@"
        f.config_text = json.dumps(f.config).replace('"@number@"', written)
    return mutate


def drop_config(key):
    return lambda f: f.config.pop(key)


def set_tensor(name, **entry):
    return lambda f: f.header[name].update(entry)


def replace_tensor(name, array):
    """Rewrites the file with one tensor replaced (another dtype or shape, consistent offsets)."""
    def mutate(f):
        f.weights[name] = array
        f.header, f.data = safetensors_parts(f.weights, {"format": "pt"})
    return mutate


def drop_tensor(name):
    def mutate(f):
        del f.weights[name]
        f.header, f.data = safetensors_parts(f.weights, {"format": "pt"})
    return mutate


def share_bytes(name, with_name, shift=0):
    """Points tensor `name` at the bytes of `with_name`, `shift` bytes further on."""
    def mutate(f):
        begin, end = f.header[with_name]["data_offsets"]
        f.header[name]["data_offsets"] = [begin + shift, end + shift]
    return mutate


W = "embeddings.word_embeddings.weight"
Q, K = ("encoder.layer.0.attention.self." + part + ".weight" for part in ("query", "key"))
FILE_CASES = [
    # (id, damage, exception, fragments of the message after the file name)
    ("file shorter than the length field", put(weights_bytes=b"\x10\x00"), bnx.ModelError,
     ["model.safetensors: file is 2 bytes, too short for a safetensors header"]),
    ("header length beyond the file", put(weights_bytes=struct.pack("<Q", 10**6) + b"{}"), bnx.ModelError,
     ["model.safetensors: header length 1000000 exceeds the file's 10 bytes"]),
    ("header length of 2**64-1", put(weights_bytes=b"\xff" * 8 + b"{}"), bnx.ModelError,
     ["header length 18446744073709551615 exceeds the file's 10 bytes"]),
    ("header not JSON", lambda f: setattr(f, "weights_bytes", safetensors_file(None, f.data, b'{"a": tru}')),
     bnx.ModelError, ["model.safetensors: header is not valid JSON: invalid literal at byte 6"]),
    ("header an array", lambda f: setattr(f, "weights_bytes", safetensors_file([1, 2], f.data)), bnx.ModelError,
     ["header is an array, not an object"]),
    ("duplicate tensor name", lambda f: setattr(f, "weights_bytes", safetensors_file(
        None, f.data, b'{"x": 1, "x": 2}')), bnx.ModelError, ['duplicate key "x" at byte 9']),
    ("unknown dtype", set_tensor(W, dtype="F33"), bnx.ModelError, [f"tensor '{W}': unknown dtype \"F33\""]),
    ("negative dimension", set_tensor(W, shape=[-1, 32]), bnx.ModelError,
     [f"tensor '{W}': shape [-1, 32] holds -1, not a size"]),
    ("offsets past the data", set_tensor(W, data_offsets=[0, 10**9]), bnx.ModelError,
     [f"tensor '{W}': data_offsets [0, 1000000000] reach past the data section"]),
    ("offsets disagree with the shape", set_tensor(W, data_offsets=[0, 12]), bnx.ModelError,
     [f"tensor '{W}': data_offsets [0, 12] span 12 bytes, but F32 [101, 32] needs 12928"]),
    ("offsets descending", set_tensor(W, data_offsets=[12, 4]), bnx.ModelError,
     ["data_offsets [12, 4] are not two ascending byte offsets"]),
    ("two tensors at the same bytes", share_bytes(K, Q), bnx.ModelError,
     [f"tensors '{K}' (data_offsets [22144, 26240]) and '{Q}' (data_offsets [22144, 26240]) share bytes"]),
    ("overlapping tensors", share_bytes(K, Q, shift=8), bnx.ModelError,
     [f"tensors '{Q}' (data_offsets [22144, 26240]) and '{K}' (data_offsets [22152, 26248]) share bytes"]),
    ("entry without offsets", lambda f: f.header[W].pop("data_offsets"), bnx.ModelError,
     [f"tensor '{W}' lacks dtype, shape or data_offsets"]),
    ("metadata not an object", lambda f: f.header.update(__metadata__="pt"), bnx.ModelError,
     ["__metadata__ is a string, not an object"]),
    ("configuration not JSON", put(config_text="{'vocab_size': 101}"), bnx.ModelError,
     ["model.json: not valid JSON: expected a string key at byte 1"]),
    ("configuration an array", put(config_text="[]"), bnx.ModelError,
     ["model.json: not a BERT configuration: the document is an array"]),
    ("unknown architecture", set_config(architectures=["BertForMaskedLM"]), bnx.ModelError,
     ['model.json: unknown architecture "BertForMaskedLM", expected BertModel or BertForSequenceClassification']),
    ("not a BERT", set_config(model_type="roberta"), bnx.ModelError, ['model_type "roberta" is not "bert"']),
    ("hidden size zero", set_config(hidden_size=0), bnx.ModelError,
     ["model.json: 'hidden_size' is 0, expected a positive integer"]),
    ("negative layers", set_config(num_hidden_layers=-2), bnx.ModelError,
     ["'num_hidden_layers' is -2, expected a positive integer"]),
    ("size as text", set_config(vocab_size="101"), bnx.ModelError,
     ["'vocab_size' is \"101\", expected a positive integer"]),
    ("size as a fraction", set_config(intermediate_size=48.5), bnx.ModelError,
     ["'intermediate_size' is 48.5, expected a positive integer"]),
    ("size missing", drop_config("max_position_embeddings"), bnx.ModelError,
     ["not a BERT configuration: 'max_position_embeddings' is missing"]),
    ("heads not dividing hidden", set_config(num_attention_heads=5), bnx.ModelError,
     ["num_attention_heads 5 does not divide hidden_size 32"]),
    ("epsilon below the doubles", config_number("layer_norm_eps", "1e-400"), bnx.ModelError,
     ["model.json: 'layer_norm_eps' is 1e-400, a number out of the range of a double"]),
    ("epsilon beyond the doubles", config_number("layer_norm_eps", "1e400"), bnx.ModelError,
     ["model.json: 'layer_norm_eps' is 1e400, a number out of the range of a double"]),
    ("unused key beyond the doubles", config_number("initializer_range", "-2E308"), bnx.ModelError,
     ["model.json: 'initializer_range' is -2E308, a number out of the range of a double"]),
    ("number beyond the doubles inside a value", config_number("task_specific_params", '{"x": [1, 1e999]}'),
     bnx.ModelError, ["model.json: 'task_specific_params' holds 1e999, a number out of the range of a double"]),
    ("epsilon below the float32 numbers", config_number("layer_norm_eps", "1e-50"), bnx.ModelError,
     ["model.json: 'layer_norm_eps' is 1e-50, below the smallest float32, 1.17549e-38"]),
    ("other activation", set_config(hidden_act="relu"), bnx.ModelError,
     ['hidden_act "relu" is not supported, expected "gelu"']),
    ("tensor missing", drop_tensor("encoder.layer.1.output.LayerNorm.bias"), bnx.ModelError,
     ["model.safetensors: tensor 'encoder.layer.1.output.LayerNorm.bias' is missing (expected F32 [32])"]),
    ("tensor transposed", lambda f: replace_tensor(
        "encoder.layer.0.intermediate.dense.weight", f.weights["encoder.layer.0.intermediate.dense.weight"].T)(f),
     bnx.ModelError, ["tensor 'encoder.layer.0.intermediate.dense.weight' has shape [32, 48], expected [48, 32]"]),
    ("tensor of another dtype", lambda f: replace_tensor(W, f.weights[W].astype(np.float16))(f), bnx.ModelError,
     [f"tensor '{W}' has dtype F16, expected F32"]),
    ("vocabulary larger than the table", set_config(vocab_size=200), bnx.ModelError,
     [f"tensor '{W}' has shape [101, 32], expected [200, 32]"]),
    ("more layers than the file holds", set_config(num_hidden_layers=1000000), bnx.ModelError,
     ["tensor 'encoder.layer.2.attention.self.query.weight' is missing"]),
    ("classification without its head", set_config(architectures=["BertForSequenceClassification"]),
     bnx.ModelError, ["tensor 'classifier.weight' is missing (expected F32 [2, 32])"]),
]


@pytest.mark.parametrize("damage, exception, fragments", [c[1:] for c in FILE_CASES], ids=[c[0] for c in FILE_CASES])
def test_damaged_model_files_are_refused(tmp_path, damage, exception, fragments):
    files = Files(tmp_path)
    damage(files)
    prefix = files.write()
    with pytest.raises(exception) as caught:
        bnx.Model(prefix, 1)
    assert type(caught.value) is exception
    message = str(caught.value)
    assert message.startswith(str(tmp_path / "model."))
    for fragment in fragments:
        assert fragment in message


def test_a_classification_checkpoint_needs_its_classifier(tmp_path):
    files = Files(tmp_path, "BertForSequenceClassification")
    drop_tensor("classifier.bias")(files)
    with pytest.raises(bnx.ModelError, match=r"tensor 'classifier\.bias' is missing \(expected F32 \[3\]\)"):
        bnx.Model(files.write(), 1)


@pytest.mark.parametrize("missing", ["model.json", "model.safetensors"])
def test_a_missing_file_is_file_not_found(tmp_path, missing):
    prefix = Files(tmp_path).write()
    (tmp_path / missing).unlink()
    with pytest.raises(FileNotFoundError) as caught:
        bnx.Model(prefix, 1)
    assert caught.value.filename == str(tmp_path / missing)
    assert str(tmp_path / missing) in str(caught.value)


NOT_REGULAR = """
import sys, brontix as bnx
try:
    bnx.Model({"config": sys.argv[1], "weights": sys.argv[2]}, 1)
except OSError as e:
    print(type(e).__name__, e.errno, e.filename, e, sep="|")
"""


@pytest.mark.parametrize("which", ["config", "weights"])
@pytest.mark.parametrize("special, kind", [("fifo", "a FIFO"), ("/dev/zero", "a character device"),
                                           ("/dev/null", "a character device")])
def test_a_path_that_is_not_a_regular_file_fails_at_once(tmp_path, which, special, kind):
    """In a child interpreter with a time limit: opening a FIFO used to wait for a writer forever."""
    prefix = Files(tmp_path).write()
    if special == "fifo":
        special = str(tmp_path / "fifo")
        os.mkfifo(special)
    paths = {"config": prefix + ".json", "weights": prefix + ".safetensors", which: special}
    done = subprocess.run([sys.executable, "-c", NOT_REGULAR, paths["config"], paths["weights"]],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip("\n").split("|") == [
        "OSError", "22", special, f"[Errno 22] Not a regular file ({kind}): '{special}'"]


class Unreadable:
    def __fspath__(self):
        raise LookupError("no path here")


@pytest.mark.parametrize("model_path, exception, message", [
    (lambda d: {"config": d / "model.json"}, ValueError, "model_prefix_path lacks the key 'weights'"),
    (lambda d: {"config": d / "model.json", "weights": d / "model.safetensors", "tokenizer": d},
     ValueError, "model_prefix_path has the key 'tokenizer'"),
    (lambda d: {"config": d / "model.json", "weights": 3}, TypeError,
     "model_prefix_path['weights'] must be a path (str or os.PathLike), not int"),
    (lambda d: 42, TypeError, "model_prefix_path must be a path prefix (str or os.PathLike) or a mapping"),
    (lambda d: {"config": d, "weights": d / "model.safetensors"}, IsADirectoryError, "Is a directory"),
    # The file functions read a path up to its first NUL: these opened the model's own files.
    (lambda d: f"{d / 'model'}\0.old", ValueError, "model_prefix_path holds an embedded null byte"),
    (lambda d: {"config": d / "model.json", "weights": f"{d / 'model.safetensors'}\0.old"}, ValueError,
     "model_prefix_path['weights'] holds an embedded null byte"),
    # What the caller's own code raises comes through as it is.
    (lambda d: {"config": Unreadable(), "weights": d / "model.safetensors"}, LookupError, "no path here"),
])
def test_bad_model_paths(tmp_path, model_path, exception, message):
    Files(tmp_path).write()
    with pytest.raises(exception) as caught:
        bnx.Model(model_path(tmp_path), 1)
    assert type(caught.value) is exception
    assert message in str(caught.value)


def test_batch_size_must_be_an_integer(tiny_encoder):
    with pytest.raises(TypeError, match="batch_size must be an integer, not str"):
        bnx.Model(tiny_encoder.prefix, "8")
    assert "batch size -3" in repr(bnx.Model(tiny_encoder.prefix, np.int64(-3)))


def sample(ids=(5, 6, 7, 8), seq=8, **changes):
    rows = padded(list(ids), seq)
    for index, value in changes.items():
        rows[int(index[1:])] = value
    return rows


BAD_SAMPLES = [
    ("five inputs", [sample()[:5]], ValueError,
     "sample 0 has 5 inputs, expected 6: token ids, attention mask, token type ids and the attention mask three more times"),
    ("int64 ids", [sample(i0=np.ones((1, 8), np.int64))], TypeError,
     "sample 0 input 0 (token ids) has dtype int64, expected int32"),
    ("float mask", [sample(i1=np.ones((1, 8), np.float32))], TypeError,
     "sample 0 input 1 (attention mask) has dtype float32, expected int32"),
    ("flat row", [sample(i0=np.ones(8, np.int32))], ValueError,
     "sample 0 input 0 (token ids) has shape (8,), expected (1, seq)"),
    ("two rows", [sample(i3=np.ones((2, 8), np.int32))], ValueError,
     "sample 0 input 3 (attention mask copy) has shape (2, 8), expected (1, seq)"),
    ("rows of unequal length", [sample(i2=np.zeros((1, 7), np.int32))], ValueError,
     "sample 0 input 2 (token type ids) has shape (1, 7) but the token ids have (1, 8)"),
    ("empty rows", [[np.zeros((1, 0), np.int32)] * 6], ValueError,
     "sample 0 has an empty sequence: its inputs have shape (1, 0)"),
    ("id beyond the vocabulary", [sample(), sample(ids=(5, 6, 101))], ValueError,
     "sample 1: token id 101 at position 2 is outside the vocabulary of 101 ids"),
    ("negative id", [sample(ids=(-1, 6))], ValueError,
     "sample 0: token id -1 at position 0 is outside the vocabulary of 101 ids"),
    ("token type beyond the table", [sample(i2=np.array([[0, 2, 0, 0, 0, 0, 0, 0]], np.int32))], ValueError,
     "sample 0: token type 2 at position 1 is outside the 2 token types of the model"),
    ("mask value 2", [sample(i1=np.array([[1, 1, 1, 2, 0, 0, 0, 0]], np.int32))], ValueError,
     "sample 0: attention mask holds 2 at position 3, expected 0 or 1"),
    ("mask without a 1", [sample(i1=np.zeros((1, 8), np.int32))], ValueError,
     "sample 0: attention mask holds no 1, so the sample has no token to attend to"),
    ("longer than the position table", [sample(), sample(ids=range(65), seq=80)], ValueError,
     "sample 1 has 65 real tokens (last mask 1 at position 64), more than the model's limit of 64 tokens "
     "(max_position_embeddings, the rows of its position table)"),
    ("longer than the position table, after a pass",
     [sample(ids=range(63), seq=64)] * 100 + [sample(ids=range(80), seq=80)], ValueError, "sample 100 has 80 real tokens (last mask 1 at position 79), more than the model's limit of 64 tokens "
     "(max_position_embeddings, the rows of its position table)"),
]


@pytest.mark.parametrize("samples, exception, message", [c[1:] for c in BAD_SAMPLES], ids=[c[0] for c in BAD_SAMPLES])
def test_bad_samples_are_refused_and_the_stream_goes_on(tiny_encoder, samples, exception, message):
    stream, _, model_op = build_stream(bnx, tiny_encoder.model)
    with pytest.raises(exception) as caught:
        stream.run_async([[bnx.from_numpy(a, 0) for a in s] for s in samples])
    assert type(caught.value) is exception
    assert str(caught.value) == message
    # Nothing of the refused submission stays behind.
    stream.run_async([[bnx.from_numpy(a, 0) for a in sample()]])
    assert len(stream.get_operator_output(model_op)) == 1


def test_padding_is_not_read(tiny_encoder):
    """Ids and types after the last mask 1 are never looked up, so values outside the tables there
    are no error (the services pad with zeros, but nothing depends on it)."""
    rows = sample(ids=(5, 6, 7))
    rows[0][0, 5:] = 10**6
    rows[2][0, 5:] = 9
    stream, _, model_op = build_stream(bnx, tiny_encoder.model)
    stream.run_async([[bnx.from_numpy(a, 0) for a in rows], [bnx.from_numpy(a, 0) for a in sample(ids=(5, 6, 7))]])
    first, second = (bnx.as_numpy(o[0]) for o in stream.get_operator_output(model_op))
    np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize("call, exception, message", [
    (lambda: bnx.from_numpy([[1, 2]], 0), TypeError, "from_numpy takes a numpy.ndarray, not list"),
    (lambda: bnx.from_numpy(np.ones((1, 2), np.float16), 0), TypeError,
     "from_numpy takes arrays of int32, int64, float32 or float64, not float16"),
    (lambda: bnx.from_numpy(np.ones((1, 2), np.uint32), 0), TypeError, "not uint32"),
    (lambda: bnx.from_numpy(np.ones((1, 2), ">i4"), 0), TypeError, "not >i4"),
    (lambda: bnx.from_numpy(np.ones((1, 2), np.int32), 1), ValueError,
     "device 1 is absent: brontix presents 1 CPU device (0); BRONTIX_NUM_DEVICES sets how many"),
    (lambda: bnx.from_numpy(np.ones((1, 2), np.int32), "0"), TypeError, "device must be an integer, not str"),
    (lambda: bnx.set_device(1), ValueError, "device 1 is absent"),
    (lambda: bnx.set_device(-1), ValueError, "device -1 is absent"),
    (lambda: bnx.set_device(2**70), ValueError, "device 1180591620717411303424 is out of range"),
])
def test_bad_tensors_and_devices(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception
    assert message in str(caught.value)


def stream_misuse(tiny_encoder):
    """Calls out of order or with the wrong objects, each made on fresh objects."""
    model = tiny_encoder.model

    def graph(*ops):
        g = bnx.Graph(do_copy=True)
        g.add_operators(*ops)
        return g

    def embedding():
        return bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP)

    def unbuilt():
        m = bnx.ModelOperator(model)
        s = bnx.Stream(graph(embedding(), m), bnx.StreamBalanceMode.ONCE)
        s.register_operator_output(m)
        s.run_async([])

    def unregistered():
        m = bnx.ModelOperator(model)
        s = bnx.Stream(graph(embedding(), m), bnx.StreamBalanceMode.ONCE)
        s.build()
        s.get_operator_output(m)

    def registered_late():
        m = bnx.ModelOperator(model)
        s = bnx.Stream(graph(embedding(), m), bnx.StreamBalanceMode.ONCE)
        s.build()
        s.register_operator_output(m)

    def reversed_graph():
        bnx.Stream(graph(bnx.ModelOperator(model), embedding()), bnx.StreamBalanceMode.ONCE).build()

    def foreign_operator():
        bnx.Stream(graph(embedding()), bnx.StreamBalanceMode.ONCE).register_operator_output(bnx.ModelOperator(model))

    def twice():
        e = embedding()
        graph(e, e)

    return [
        (unbuilt, RuntimeError, "the stream is not built: call build() before run_async()"),
        (unregistered, RuntimeError, "has no registered output on this stream"),
        (registered_late, RuntimeError, "the stream is built: register operator outputs before build()"),
        (reversed_graph, ValueError, "this graph holds model operator of BertModel from"),
        (lambda: bnx.Stream(graph(embedding()), bnx.StreamBalanceMode.ONCE).build(), ValueError,
         "this graph holds BERT embedding operator"),
        (foreign_operator, ValueError, "is not in the stream's graph"),
        (twice, ValueError, "the BERT embedding operator is already in the graph"),
        (lambda: graph(embedding(), 42), TypeError, "argument 1 must be a brontix operator, not int"),
        (lambda: build_stream(bnx, model)[0].run_async([[np.ones((1, 2), np.int32)] * 6]), TypeError,
         "sample 0 input 0 must be a tensor made by from_numpy, not ndarray"),
        (lambda: build_stream(bnx, model)[0].run_async(None), TypeError,
         "run_async takes a list of samples, each a list of tensors, not NoneType"),
    ]


def test_calls_out_of_order_or_with_wrong_objects(tiny_encoder):
    for call, exception, message in stream_misuse(tiny_encoder):
        with pytest.raises(exception) as caught:
            call()
        assert type(caught.value) is exception
        assert message in str(caught.value)
