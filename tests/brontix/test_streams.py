"""Streams used from several threads at once, and streams dropped while they still compute."""

import gc
import threading

import brontix as bnx
import numpy as np

from tiny_bert import build_stream, padded, run_model


def texts(config, count, seed):
    rng = np.random.default_rng(seed)
    return [padded(rng.integers(0, config["vocab_size"], int(n)), 64) for n in rng.integers(1, 65, count)]


def test_streams_on_several_threads_answer_as_one_alone(tiny):
    """Four threads share the process's compute threads through their own streams, each
    submitting several batches; every answer equals the one computed alone."""
    batches = [texts(tiny.config, 12, seed) for seed in range(8)]
    expected = [np.array(run_model(bnx, tiny.model, b)) for b in batches]
    results, errors = {}, []

    def worker(index):
        try:
            stream, _, model_op = build_stream(bnx, tiny.model)
            for i in range(index, len(batches), 4):
                stream.run_async([[bnx.from_numpy(a, 0) for a in s] for s in batches[i]])
                results[i] = np.array([bnx.as_numpy(o[0]) for o in stream.get_operator_output(model_op)])
        except Exception as e:  # reported below, with the thread's failure as it was
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i, want in enumerate(expected):
        np.testing.assert_array_equal(results[i], want)


def test_a_stream_dropped_while_computing_goes_quietly(tiny_encoder):
    model = tiny_encoder.model
    for _ in range(3):
        stream, _, _ = build_stream(bnx, model)
        stream.run_async([[bnx.from_numpy(a, 0) for a in s] for s in texts(tiny_encoder.config, 200, 1)])
        del stream
        gc.collect()
    # The model and the compute threads are still fine.
    assert len(run_model(bnx, model, texts(tiny_encoder.config, 3, 2))) == 3
