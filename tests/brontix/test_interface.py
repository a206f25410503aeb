"""What the module presents, and the settings read from the environment."""

import os
import subprocess
import sys

import brontix as bnx
import numpy as np
import pytest

from tiny_bert import HERE, ISA_LEVELS, make_config, make_weights, run_python, supported_isa_levels, write_model


def test_public_names_are_the_runtime_interface():
    public = {name for name in dir(bnx) if not name.startswith("_")}
    assert public == {"set_device", "Model", "OpType", "Operator", "Graph", "ModelOperator", "StreamBalanceMode",
                      "Stream", "from_numpy", "as_numpy", "ModelError", "isa"}
    assert isinstance(bnx.__version__, str) and bnx.__version__.count(".") == 2
    assert issubclass(bnx.ModelError, ValueError)
    assert issubclass(bnx.ModelOperator, bnx.Operator)


@pytest.mark.parametrize("threads, pool_workers", [("1", 0), ("3", 2), ("2,1", 1)])
def test_omp_num_threads_bounds_the_compute_threads(tiny_encoder, threads, pool_workers):
    out = run_python(f"""
        import glob, brontix as bnx
        from tiny_bert import build_stream, padded
        stream, _, model_op = build_stream(bnx, bnx.Model({tiny_encoder.prefix!r}, 1))
        stream.run_async([[bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 8)]] * 4)
        stream.get_operator_output(model_op)
        names = [open(p).read().strip() for p in glob.glob("/proc/self/task/*/comm")]
        print(names.count("brontix-pool"), names.count("brontix-stream"))
    """, OMP_NUM_THREADS=threads)
    assert out.split() == [str(pool_workers), "1"]


@pytest.mark.parametrize("setting", [*ISA_LEVELS, "AVX2", ""])
def test_brontix_max_isa_caps_the_kernel_level(setting):
    """A level the CPU lacks gives its best one; an empty setting caps nothing."""
    best = supported_isa_levels()[0]
    wanted = setting.lower() or best
    expected = wanted if wanted in supported_isa_levels() else best
    assert run_python("import brontix; print(brontix.isa)", BRONTIX_MAX_ISA=setting).strip() == expected


@pytest.mark.parametrize("setting", ["avx", "sse2", "avx-512", " avx2", "generic,avx2"])
def test_an_unknown_brontix_max_isa_fails_the_import(setting):
    done = subprocess.run([sys.executable, "-c", "import brontix"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, BRONTIX_MAX_ISA=setting))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"ImportError: BRONTIX_MAX_ISA is '{setting}', expected one of avx512, avx2, generic")


def test_devices_follow_brontix_num_devices(tiny_encoder):
    out = run_python(f"""
        import numpy as np, brontix as bnx
        from tiny_bert import build_stream, padded
        bnx.set_device(1)
        model = bnx.Model({tiny_encoder.prefix!r}, 1)          # loaded on device 1
        stream, _, model_op = build_stream(bnx, model)
        stream.run_async([[bnx.from_numpy(a, 1) for a in padded([1, 2], 4)]])
        print(len(stream.get_operator_output(model_op)))
        for call in (lambda: bnx.set_device(2),
                     lambda: stream.run_async([[bnx.from_numpy(a, 0) for a in padded([1, 2], 4)]])):
            try:
                call()
            except ValueError as e:
                print(e)
    """, BRONTIX_NUM_DEVICES="2")
    lines = out.splitlines()
    assert lines[0] == "1"
    assert lines[1] == "device 2 is absent: brontix presents 2 CPU devices (0 to 1); BRONTIX_NUM_DEVICES sets how many"
    assert lines[2] == "sample 0 input 0 (token ids) is on device 0, the model on device 1"


@pytest.mark.parametrize("setting", ["two", "0", "3.5"])
def test_a_bad_device_count_is_reported_where_devices_are_used(setting):
    out = run_python("""
        import numpy as np, brontix as bnx
        for call in (lambda: bnx.set_device(0), lambda: bnx.from_numpy(np.zeros((1, 2), np.int32), 0)):
            try:
                call()
            except ValueError as e:
                print(e)
    """, BRONTIX_NUM_DEVICES=setting)
    assert out.splitlines() == [f"BRONTIX_NUM_DEVICES is '{setting}', expected a number of devices from 1 to 1024"] * 2


def test_the_readme_example_runs(tmp_path):
    readme = open(os.path.join(HERE, "..", "..", "brontix", "README.md")).read()
    example = readme.split("```python\n")[1].split("```")[0]
    assert '"models/minilm"' in example
    config = make_config(vocab_size=8000)  # room for the example's token ids
    prefix = write_model(tmp_path, config, make_weights(config))
    namespace = {}
    exec(example.replace('"models/minilm"', repr(prefix)), namespace)
    assert namespace["vector"].shape == (1, config["hidden_size"])


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32, np.float64])
def test_tensors_copy_arrays_of_any_layout(dtype):
    source = np.arange(24, dtype=dtype).reshape(4, 6)
    item = source.itemsize
    views = (source, source.T, source[:, ::2], np.asfortranarray(source), source[::-1, ::-3],
             source.reshape(2, 3, 4).transpose(2, 0, 1)[:, ::2], np.broadcast_to(source[1], (3, 6)),
             np.ndarray((5,), dtype, source, offset=1, strides=(3 * item,)),  # not aligned
             source[:0], source[2, 3, ...])
    for view in views:
        tensor = bnx.from_numpy(view, 0)
        expected = view.copy()
        source[...] = -1  # the tensor holds its own copy
        back = bnx.as_numpy(tensor)
        assert back.dtype == dtype
        # An array of no dimensions gives a tensor of one element.
        np.testing.assert_array_equal(back, expected if expected.ndim else expected[None])
        source[...] = np.arange(24, dtype=dtype).reshape(4, 6)
