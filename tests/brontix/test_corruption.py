"""A few hundred damaged copies of a tiny model's files, made by a seeded generator. Each is
refused with a ModelError naming the damaged file or, where the damage only touched tensor values
or unused entries, loads and runs; none may crash or abort the process."""

import json
import os
import subprocess
import sys

import brontix as bnx
import numpy as np
import pytest

from tiny_bert import (UNDER_SANITIZER, build_stream, make_config, make_weights, padded, safetensors_bytes,
                       safetensors_file, safetensors_parts, supported_isa_levels, write_model)

WEIGHT_DAMAGES = 320
CONFIG_DAMAGES = 80


def damage(good, header_end, rng, kind):
    data = bytearray(good)
    if kind == "flip header bits":
        for _ in range(rng.integers(1, 9)):
            data[rng.integers(0, header_end)] ^= 1 << int(rng.integers(0, 8))
    elif kind == "truncate":
        del data[rng.integers(0, len(data)):]
    elif kind == "scribble on the header":
        start = rng.integers(0, header_end)
        span = rng.bytes(int(rng.integers(1, 16)))
        data[start:start + len(span)] = span
    elif kind == "flip bits anywhere":
        for _ in range(rng.integers(1, 33)):
            data[rng.integers(0, len(data))] ^= 1 << int(rng.integers(0, 8))
    elif kind == "insert or delete":
        at = rng.integers(0, header_end)
        if rng.integers(0, 2):
            data[at:at] = rng.bytes(int(rng.integers(1, 8)))
        else:
            del data[at:at + rng.integers(1, 8)]
    return bytes(data)


KINDS = ["flip header bits", "truncate", "scribble on the header", "flip bits anywhere", "insert or delete"]


def load_and_run(prefix):
    """Loads the model; if it loads, runs a small batch through it."""
    try:
        model = bnx.Model(prefix, 2)
    except bnx.ModelError as e:
        # A damaged configuration may show as a mismatch in the weights, so either file is named.
        assert str(e).startswith((prefix + ".json: ", prefix + ".safetensors: ")), str(e)
        return "refused"
    stream, _, model_op = build_stream(bnx, model)
    stream.run_async([[bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 6)]] * 2)
    outputs = stream.get_operator_output(model_op)
    assert len(outputs) == 2 and bnx.as_numpy(outputs[0][0]).shape[0] == 1
    return "loaded"


@pytest.mark.parametrize("architecture", ["BertModel", "BertForSequenceClassification"])
def test_damaged_weights_never_crash(tmp_path, architecture):
    config = make_config(architecture)
    good = safetensors_bytes(make_weights(config), {"format": "pt"})
    header_end = 8 + int.from_bytes(good[:8], "little")
    (tmp_path / "model.json").write_text(json.dumps(config))
    target = tmp_path / "model.safetensors"
    rng = np.random.default_rng(20240521 + len(architecture))
    seen = {"refused": 0, "loaded": 0}
    for i in range(WEIGHT_DAMAGES // 2):
        target.write_bytes(damage(good, header_end, rng, KINDS[i % len(KINDS)]))
        seen[load_and_run(str(tmp_path / "model"))] += 1
    # The generator reaches both outcomes, or it tests less than it claims.
    assert seen["refused"] > WEIGHT_DAMAGES // 4 and seen["loaded"] > 0, seen


def test_damaged_configurations_never_crash(tmp_path):
    config = make_config("BertForSequenceClassification")
    good = json.dumps(config, indent=1).encode()
    (tmp_path / "model.safetensors").write_bytes(safetensors_bytes(make_weights(config)))
    target = tmp_path / "model.json"
    rng = np.random.default_rng(7)
    seen = {"refused": 0, "loaded": 0}
    for i in range(CONFIG_DAMAGES):
        target.write_bytes(damage(good, len(good), rng, KINDS[i % len(KINDS)]))
        seen[load_and_run(str(tmp_path / "model"))] += 1
    assert seen["refused"] > CONFIG_DAMAGES // 2, seen


def layers_on_shared_bytes(layers=900):
    """One layer's weights, with every other layer's tensors pointing at the same bytes."""
    config = make_config(hidden_size=128, intermediate_size=512, num_hidden_layers=1)
    header, data = safetensors_parts(make_weights(config))
    for i in range(1, layers):
        header.update({name.replace("layer.0.", f"layer.{i}."): entry for name, entry in header.items()
                       if name.startswith("encoder.layer.0.")})
    return dict(config, num_hidden_layers=layers), safetensors_file(header, data)


def header_of_small_numbers():
    """A header of about 2 MiB that is almost all values, each a few bytes of text."""
    config = make_config()
    header, data = safetensors_parts(make_weights(config), {"format": "pt"})
    header["__metadata__"] = {"x": [0] * (1 << 20)}
    return config, safetensors_file(header, data, json.dumps(header, separators=(",", ":")).encode())


# The peak resident memory of this process image (VmHWM): ru_maxrss would start from the peak of
# the process that forked it, here pytest's.
MEMORY = """
import sys, brontix as bnx
def peak():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM:"))
before = peak()
try:
    bnx.Model(sys.argv[1], 1)
    print("loaded")
except bnx.ModelError as e:
    print(e)
print(peak() - before)
"""


@pytest.mark.parametrize("hostile, message", [
    (layers_on_shared_bytes, "share bytes; every tensor needs bytes of its own"),
    (header_of_small_numbers, "header is not valid JSON: more than"),
])
def test_a_hostile_file_takes_memory_in_proportion_to_its_size(tmp_path, hostile, message):
    """Measured in a fresh interpreter, whose peak memory is this load's alone."""
    config, weights = hostile()
    (tmp_path / "model.json").write_text(json.dumps(config))
    (tmp_path / "model.safetensors").write_bytes(weights)
    assert 1 << 20 < len(weights) < 3 << 20
    done = subprocess.run([sys.executable, "-c", MEMORY, str(tmp_path / "model")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    refusal, grown = done.stdout.splitlines()
    assert message in refusal
    if UNDER_SANITIZER:
        return  # the refusal is checked; the sanitizer's redzones would count in the peak
    # The tree of a JSON text takes up to about 26 times the text; the weights never more than the data.
    assert int(grown) < 32 * len(weights), (int(grown) >> 20, "MiB")


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's redzones would count in the peak")
@pytest.mark.parametrize("level", supported_isa_levels())
def test_a_loaded_model_never_holds_two_copies_of_a_weight(tmp_path, level):
    """The weights are laid out for the kernels where they were read: loading takes the data's size
    and little more at its peak, not the data plus a copy of its largest matrix (two layers of
    2.5 MB here, 20000 rows being no whole number of panels at any level)."""
    config = make_config(intermediate_size=20000, num_hidden_layers=1)
    weights = make_weights(config)
    data = sum(w.nbytes for w in weights.values())
    path = write_model(tmp_path, config, weights)
    done = subprocess.run([sys.executable, "-c", MEMORY, str(path)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, BRONTIX_MAX_ISA=level))
    assert done.returncode == 0, done.stderr
    loaded, grown = done.stdout.splitlines()
    assert loaded == "loaded"
    assert int(grown) < data + (1 << 20), ((int(grown) - data) >> 10, "KiB over the data")
