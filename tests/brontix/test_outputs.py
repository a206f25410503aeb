"""The runtime's answers on tiny models against the float64 NumPy reference."""

import brontix as bnx
import numpy as np
import pytest

from tiny_bert import (build_stream, make_config, make_weights, padded, reference_embeddings,
                       reference_forward, run_model, run_python, UNDER_SANITIZER, write_model)

# Every test here runs at each kernel level the CPU supports (conftest.isa_level).
pytestmark = pytest.mark.usefixtures("isa_level")

# Real lengths of one batch: a lone CLS token, odd lengths, and the full position table (64).
LENGTHS = [1, 5, 17, 33, 64, 2]


def close(got, want, tol=1e-4):
    """Equal within tol relative to the output's scale."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    scale = max(1.0, float(np.abs(want).max()))
    assert float(np.abs(got - want).max()) <= tol * scale, (got, want)


def random_texts(config, lengths, seed=7, types=False):
    rng = np.random.default_rng(seed)
    texts = []
    for n in lengths:
        ids = rng.integers(0, config["vocab_size"], n)
        kinds = rng.integers(0, config["type_vocab_size"], n) if types else np.zeros(n, int)
        texts.append((ids, kinds))
    return texts


@pytest.mark.parametrize("max_seqlen", [64, 65, 257])
def test_mixed_lengths_match_the_reference(tiny, max_seqlen):
    texts = random_texts(tiny.config, LENGTHS, types=True)
    samples = [padded(ids, max_seqlen, types=kinds) for ids, kinds in texts]
    outputs = run_model(bnx, tiny.model, samples)
    width = tiny.config["hidden_size"] if "num_labels" not in tiny.config else tiny.config["num_labels"]
    assert len(outputs) == len(LENGTHS)
    for (ids, kinds), got in zip(texts, outputs):
        assert got.dtype == np.float32 and got.shape == (1, width)
        close(got, reference_forward(tiny.config, tiny.weights, ids, np.ones(len(ids)), kinds))


@pytest.mark.parametrize("architecture", ["BertModel", "BertForSequenceClassification"])
def test_widths_off_the_product_blocks_match_the_reference(architecture, tmp_path):
    """The products work in blocks of 32 columns and 12 rows (AVX-512) or 16 and 6 (AVX2): here
    the intermediate width (72), a head's width (40, more than one block) and the label count leave
    partial blocks, and a batch of 840 tokens is split over the threads by rows and by columns."""
    config = make_config(architecture, hidden_size=80, num_attention_heads=2, intermediate_size=72,
                         max_position_embeddings=160, num_labels=5)
    weights = make_weights(config, seed=5)
    model = bnx.Model(write_model(tmp_path, config, weights), 8)
    lengths = [1, 13, 160, 37, 150, 121, 140, 59, 159]
    texts = random_texts(config, lengths, seed=9, types=True)
    outputs = run_model(bnx, model, [padded(ids, 160, types=kinds) for ids, kinds in texts])
    for (ids, kinds), got in zip(texts, outputs):
        close(got, reference_forward(config, weights, ids, np.ones(len(ids)), kinds))
    np.testing.assert_array_equal(outputs, run_model(bnx, model, [padded(ids, 500, types=kinds)
                                                                   for ids, kinds in texts]))


# Models whose hidden, head and intermediate widths are multiples of none of 8, 16 and 32:
# (architecture, hidden, heads, intermediate).
ODD_SHAPES = [("BertModel", 90, 3, 100), ("BertForSequenceClassification", 57, 3, 131),
              ("BertModel", 150, 5, 37), ("BertModel", 21, 7, 45)]
ODD_LENGTHS = [1, 7, 80, 33, 61, 2, 79, 50]
# The furthest the products' first kernel (AVX-512) came from the float64 forward pass on these
# models, relative to the output's scale, was 6.2e-7: no level may do worse. The sanitizer's build
# is optimised less and rounds the row-wise steps otherwise, so it is held to the usual bound.
FLOAT64_BOUND = 1e-4 if UNDER_SANITIZER else 6.5e-7


def odd_model(directory, shape, seed):
    architecture, hidden, heads, inner = shape
    config = make_config(architecture, hidden_size=hidden, num_attention_heads=heads, intermediate_size=inner,
                         num_hidden_layers=3, max_position_embeddings=80, num_labels=5)
    weights = make_weights(config, seed=seed)
    return config, weights, write_model(directory, config, weights)


@pytest.mark.parametrize("shape", ODD_SHAPES, ids=lambda s: "-".join(map(str, s)))
def test_odd_widths_stay_as_close_to_float64_as_the_fastest_kernel(shape, tmp_path):
    for seed in range(3):
        config, weights, prefix = odd_model(tmp_path, shape, seed)
        texts = random_texts(config, ODD_LENGTHS, seed=seed, types=True)
        outputs = run_model(bnx, bnx.Model(prefix, 8), [padded(ids, 80, types=kinds) for ids, kinds in texts])
        for (ids, kinds), got in zip(texts, outputs):
            close(got, reference_forward(config, weights, ids, np.ones(len(ids)), kinds), tol=FLOAT64_BOUND)


@pytest.mark.parametrize("shape", ODD_SHAPES[:2], ids=lambda s: s[0])
def test_a_sample_gets_the_same_bits_whatever_shares_its_submission(shape, tmp_path):
    """Alone, with others in either order, padded or not, in a submission big enough to be split
    into tiles by rows and by columns, and on 1 or 3 compute threads."""
    config, _, prefix = odd_model(tmp_path, shape, seed=4)
    model = bnx.Model(prefix, 8)
    texts = random_texts(config, ODD_LENGTHS * 3, seed=4)
    tight = [padded(ids, len(ids)) for ids, _ in texts]
    together = np.array(run_model(bnx, model, tight))
    alone = [run_model(bnx, model, [sample])[0] for sample in tight[:len(ODD_LENGTHS)]]
    np.testing.assert_array_equal(alone, together[:len(ODD_LENGTHS)])
    np.testing.assert_array_equal(run_model(bnx, model, tight[::-1])[::-1], together)
    np.testing.assert_array_equal(run_model(bnx, model, [padded(ids, 80) for ids, _ in texts]), together)
    np.save(tmp_path / "samples.npy", np.array([padded(ids, 80) for ids, _ in texts]))
    for threads in ("1", "3"):
        run_python(f"""
            import numpy as np, brontix as bnx
            from tiny_bert import run_model
            samples = np.load({str(tmp_path / "samples.npy")!r})
            np.save({str(tmp_path / "threads.npy")!r}, run_model(bnx, bnx.Model({prefix!r}, 8), list(samples)))
        """, OMP_NUM_THREADS=threads)
        np.testing.assert_array_equal(np.load(tmp_path / "threads.npy"), together)


def test_padding_does_not_change_the_answer(tiny):
    texts = random_texts(tiny.config, LENGTHS)
    tight = [padded(ids, len(ids)) for ids, _ in texts]  # every row exactly its real length
    for max_seqlen in (64, 8192):
        loose = [padded(ids, max_seqlen) for ids, _ in texts]
        np.testing.assert_array_equal(run_model(bnx, tiny.model, loose), run_model(bnx, tiny.model, tight))


# Masked keys among the first 16 of a row, and one among its last keys, which the vector kernels
# take apart from the rest.
@pytest.mark.parametrize("hidden", [[3, 4, 11], [3, 4, 11, 18]], ids=["inside", "in the last keys"])
def test_mask_zeros_inside_the_sequence_are_honoured(tiny, hidden):
    rng = np.random.default_rng(3)
    ids = rng.integers(0, tiny.config["vocab_size"], 20)
    mask = np.ones(20, int)
    mask[hidden] = 0
    got = run_model(bnx, tiny.model, [padded(ids, 40, mask=mask), padded(ids, 40)])
    masked = reference_forward(tiny.config, tiny.weights, ids, mask, np.zeros(20, int))
    close(got[0], masked)
    # Masking really changed the answer, and the masked tokens no longer reach the CLS row.
    assert np.abs(got[0] - got[1]).max() > 1e-2
    other = ids.copy()
    other[hidden] = (other[hidden] + 1) % tiny.config["vocab_size"]
    close(run_model(bnx, tiny.model, [padded(other, 40, mask=mask)])[0], got[0], tol=1e-6)


def test_a_large_submission_runs_in_several_passes_in_order(tiny_encoder):
    # 160 samples of 63 tokens are twice the tokens of one pass; the order must survive the split.
    texts = random_texts(tiny_encoder.config, [63] * 160, seed=11)
    outputs = run_model(bnx, tiny_encoder.model, [padded(ids, 64) for ids, _ in texts])
    assert len(outputs) == 160
    for (ids, _), got in list(zip(texts, outputs))[::13]:
        close(got, reference_forward(tiny_encoder.config, tiny_encoder.weights, ids, np.ones(63), np.zeros(63, int)))


def test_submissions_queue_until_read_and_an_empty_one_answers_nothing(tiny_encoder):
    stream, _, model_op = build_stream(bnx, tiny_encoder.model)
    texts = random_texts(tiny_encoder.config, [3, 9, 4])
    tensors = [[bnx.from_numpy(a, 0) for a in padded(ids, 16)] for ids, _ in texts]
    stream.run_async([])
    assert stream.get_operator_output(model_op) == []
    stream.run_async(tensors[:2])
    stream.run_async([])
    stream.run_async(tensors[2:])
    both = stream.get_operator_output(model_op)
    assert [len(entry) for entry in both] == [1, 1, 1]
    alone = run_model(bnx, tiny_encoder.model, [padded(ids, 16) for ids, _ in texts])
    np.testing.assert_array_equal([bnx.as_numpy(entry[0]) for entry in both], alone)
    assert stream.get_operator_output(model_op) == []


def test_the_embedding_operator_output_can_be_kept(tiny):
    stream, embedding_op, model_op = build_stream(bnx, tiny.model, register=("embedding", "model"))
    texts = random_texts(tiny.config, [6, 2], types=True)
    stream.run_async([[bnx.from_numpy(a, 0) for a in padded(ids, 10, types=kinds)] for ids, kinds in texts])
    embedded = stream.get_operator_output(embedding_op)
    assert len(stream.get_operator_output(model_op)) == 2
    for (ids, kinds), entry in zip(texts, embedded):
        got = bnx.as_numpy(entry[0])
        assert got.shape == (1, len(ids), tiny.config["hidden_size"])
        close(got[0], reference_embeddings(tiny.config, tiny.weights, ids, kinds))


def test_a_published_model_directory_loads_through_a_mapping(tiny, tmp_path):
    (tmp_path / "config.json").write_bytes((tiny.directory / "model.json").read_bytes())
    (tmp_path / "model.safetensors").write_bytes((tiny.directory / "model.safetensors").read_bytes())
    model = bnx.Model({"config": tmp_path / "config.json", "weights": str(tmp_path / "model.safetensors")}, 0)
    texts = random_texts(tiny.config, [7])
    samples = [padded(ids, 12) for ids, _ in texts]
    np.testing.assert_array_equal(run_model(bnx, model, samples), run_model(bnx, tiny.model, samples))


def test_the_services_wrapper_round_trip(tiny_encoder):
    """The wrapper's own steps: int64 token rows from the tokenizer, twelve arrays for two
    samples in input-major order, each copied into a new int32 array before from_numpy."""
    texts = random_texts(tiny_encoder.config, [5, 8])
    rows = [padded(ids, 16) for ids, _ in texts]
    flat = [rows[s][i].astype(np.int64) for i in range(6) for s in range(2)]
    n = len(flat) // 6
    batches = [[bnx.from_numpy(np.array(a, dtype=np.int32), 0) for a in flat[i::n]] for i in range(n)]
    stream, _, model_op = build_stream(bnx, tiny_encoder.model)
    stream.run_async(batches)
    out = np.array([bnx.as_numpy(o[0]) for o in stream.get_operator_output(model_op)])
    assert out.shape == (2, 1, tiny_encoder.config["hidden_size"])
    np.testing.assert_array_equal(out, run_model(bnx, tiny_encoder.model, rows))
