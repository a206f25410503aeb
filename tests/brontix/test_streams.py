"""Streams used from several threads at once, streams dropped while they still compute, streams
still computing when the interpreter exits, and waits that signals end."""

import concurrent.futures
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import brontix as bnx
import numpy as np
import pytest

from tiny_bert import (UNDER_SANITIZER, build_stream, child_env, make_config, make_weights, padded, run_model,
                       supported_isa_levels, write_model)



def run_python(code, *args, quiet=False, **env):
    """Runs code in a fresh interpreter (a hang fails the test at the time limit); returns stdout.
    With `quiet`, the child must also leave its standard error empty."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=120, env=child_env(**env))
    assert done.returncode == 0, done.stderr
    if quiet:
        assert done.stderr == ""
    return done.stdout


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """The prefix of a model wide enough that a long submission is still computing when its
    caller moves on: hidden 256, four layers, 512 positions."""
    config = make_config(hidden_size=256, intermediate_size=1024, num_hidden_layers=4, max_position_embeddings=512,
                         vocab_size=1000)
    return write_model(tmp_path_factory.mktemp("wide"), config, make_weights(config))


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


def test_dropping_a_computing_stream_lets_other_threads_run(wide):
    """The drop waits for the pass under way with the GIL released, then the worker stops: a
    Python thread keeps counting meanwhile (it used to stand still until the whole job was done)."""
    model = bnx.Model(wide, 1)
    stream, _, _ = build_stream(bnx, model)
    sample = [bnx.from_numpy(a, 0) for a in padded(list(range(1, 512)), 512)]
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=counter)
    interval = sys.getswitchinterval()
    # The counter takes the GIL from this thread only where this thread lets it go.
    sys.setswitchinterval(0.1)
    try:
        thread.start()
        stream.run_async([sample] * 64)  # eight passes
        time.sleep(0.2)  # the worker is inside the job
        before = count[0]
        del stream
        during = count[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert during > 0
    assert len(run_model(bnx, model, [padded([1, 2, 3], 4)])) == 1


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer aborts where an allocation fails under a limit")
def test_a_failed_job_takes_the_outputs_of_its_read_with_it(tiny_encoder):
    """A job fails when memory runs out (a limit on the child's address space, with one compute
    thread whose BLAS buffers exist before it); the read that reports it discards what earlier
    submissions left, for every registered operator."""
    out = run_python("""
        import resource, sys, brontix as bnx
        from tiny_bert import build_stream, padded
        stream, embedding_op, model_op = build_stream(bnx, bnx.Model(sys.argv[1], 1), register=("embedding", "model"))
        small = [bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 4)]
        long = [bnx.from_numpy(a, 0) for a in padded(list(range(1, 64)), 64)]
        stream.run_async([small] * 4)  # the workspace and the compute threads, made before the limit
        print(len(stream.get_operator_output(model_op)), len(stream.get_operator_output(embedding_op)))
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20), resource.RLIM_INFINITY))
        stream.run_async([small])
        stream.run_async([long] * 20000)  # 80 MB of embedding outputs
        try:
            stream.get_operator_output(model_op)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        stream.run_async([small] * 2)
        print(len(stream.get_operator_output(model_op)), len(stream.get_operator_output(embedding_op)))
    """, tiny_encoder.prefix, OMP_NUM_THREADS="1")
    assert out.splitlines() == ["4 4", "MemoryError", "2 2"]


# The sanitizer's own allocator (GCC 12's) keeps its locks across fork(): a child forked while a
# compute thread allocates can wait on one of them forever.
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator is not safe across fork()")
def test_a_forked_child_refuses_the_parents_stream_and_model_and_runs_its_own(tiny_encoder):
    """The child is forked while a batch of the parent holds the compute threads. The parent's
    stream and model raise there, dropping the stream returns at once (its worker is not in the
    child), and a stream on a model loaded in the child runs on a fresh pool. Children exit the
    usual way, one while its own stream computes, one with no pool of its own: each stops only
    compute threads of its own, never the copy of its parent's."""
    out = run_python("""
        import os, sys, threading, brontix as bnx
        from tiny_bert import build_stream, padded
        model = bnx.Model(sys.argv[1], 1)
        stream, _, model_op = build_stream(bnx, model)
        sample = [bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 8)]
        stream.run_async([sample])
        stream.get_operator_output(model_op)  # the worker and the compute threads exist
        busy, _, busy_op = build_stream(bnx, model)
        busy.run_async([sample] * 20000)
        pid = os.fork()
        if pid == 0:
            for name, call in [("run_async", lambda: stream.run_async([sample])),
                               ("get_operator_output", lambda: stream.get_operator_output(model_op)),
                               ("register_operator_output", lambda: stream.register_operator_output(model_op)),
                               ("ModelOperator", lambda: bnx.ModelOperator(model))]:
                try:
                    call()
                    print(name, "answered")
                except RuntimeError as e:
                    print(name, e)
            del stream, busy
            own, _, own_op = build_stream(bnx, bnx.Model(sys.argv[1], 1))
            own.run_async([sample] * 3)
            print("child", len(own.get_operator_output(own_op)))
            own.run_async([sample] * 20000)
            threading.Thread(target=own.get_operator_output, args=(own_op,), daemon=True).start()
            sys.exit(0)
        print("child exit status", os.waitpid(pid, 0)[1])
        idle = os.fork()
        if idle == 0:
            sys.exit(0)
        print("child exit status", os.waitpid(idle, 0)[1])
        print("parent", len(busy.get_operator_output(busy_op)))
    """, tiny_encoder.prefix)
    lines = out.splitlines()
    refusal = ("{} was created in another process (this one was forked from it) and cannot be used here: "
               "make a new one in this process")
    assert lines == [f"run_async {refusal.format('the stream')}", f"get_operator_output {refusal.format('the stream')}",
                     f"register_operator_output {refusal.format('the stream')}",
                     f"ModelOperator {refusal.format('the model')}", "child 3", "child exit status 0",
                     "child exit status 0", "parent 20000"]


# ---- the interpreter exits while a stream computes ---------------------------------------------------

# The child's setting: the wide model, a long sample, and `wait_in_daemon(count)`, which leaves a
# daemon thread waiting on a stream computing `count` such samples and returns once they are
# submitted.
COMPUTING = textwrap.dedent("""
    import sys, threading, brontix as bnx
    from tiny_bert import build_stream, padded
    model = bnx.Model(sys.argv[1], 1)
    sample = [bnx.from_numpy(a, 0) for a in padded(list(range(1, 512)), 512)]

    def wait_in_daemon(count):
        stream, _, op = build_stream(bnx, model)
        submitted = threading.Event()

        def wait():
            stream.run_async([sample] * count)
            submitted.set()
            stream.get_operator_output(op)

        threading.Thread(target=wait, daemon=True).start()
        submitted.wait()
""")

STOPPED = "the interpreter is exiting: brontix has stopped its compute threads"


def run_at_exit(before, after, prefix):
    """Runs `before` (which may register exit handlers to run after brontix's own), the setting,
    then `after`, in a child that must exit with status 0 and an empty standard error."""
    return run_python(textwrap.dedent(before) + COMPUTING + textwrap.dedent(after), prefix, quiet=True)


@pytest.mark.parametrize("level", supported_isa_levels())
def test_exit_while_a_daemon_thread_waits_on_a_computing_stream_is_clean(wide, level):
    """The main thread returns while a daemon thread waits on a long job. The compute threads
    used to be inside the product kernels while the C libraries tore themselves down (a crash in
    some runs): every run must end with status 0 and nothing on standard error."""
    for _ in range(5):
        assert run_python(COMPUTING + "wait_in_daemon(2000)\n", wide, quiet=True, BRONTIX_MAX_ISA=level) == ""


def test_calls_after_the_exit_hook_raise_and_no_compute_thread_is_left(wide):
    """An exit handler that runs after brontix's own (registered before the import) finds the
    compute threads gone, though a daemon thread still waits on a computing stream, and every call
    on a stream raises instead of hanging or computing."""
    out = run_at_exit("""
        import atexit, os

        def late():
            names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
            print("compute threads", names.count("brontix-pool"))
            for name, call in [("run_async", lambda: idle.run_async([sample])),
                               ("get_operator_output", lambda: idle.get_operator_output(idle_op)),
                               ("build", lambda: build_stream(bnx, model))]:
                try:
                    call()
                    print(name, "answered")
                except RuntimeError as e:
                    print(name, e)

        atexit.register(late)
    """, """
        idle, _, idle_op = build_stream(bnx, model)
        wait_in_daemon(2000)
    """, wide)
    assert out.splitlines() == ["compute threads 0", f"run_async {STOPPED}", f"get_operator_output {STOPPED}",
                                f"build {STOPPED}"]


def test_a_wait_that_ends_while_the_interpreter_finalizes_does_not_abort(wide):
    """While the interpreter finalizes, an object's finaliser waits on one stream with the GIL
    released; a daemon thread waits on a shorter job of another stream. The daemon's wait used to
    end there and take the GIL back, which ends such a thread by unwinding its stack through C++
    frames that may not throw: the process aborted. Now the finaliser's call raises and the
    process exits cleanly."""
    out = run_at_exit("", """
        import os, types
        longer, _, longer_op = build_stream(bnx, model)

        class Finaliser:
            def __del__(self, write=os.write, stream=longer, op=longer_op):
                try:
                    stream.get_operator_output(op)
                    write(1, b"answered\\n")
                except RuntimeError as e:
                    write(1, str(e).encode() + b"\\n")

        wait_in_daemon(32)
        longer.run_async([sample] * 128)
        # Modules are cleared once finalization is under way, and the finaliser with them.
        sys.modules["finaliser_holder"] = types.ModuleType("finaliser_holder")
        sys.modules["finaliser_holder"].finaliser = Finaliser()
    """, wide)
    assert out.splitlines() == [STOPPED]


def test_a_thread_pool_worker_waiting_at_exit_gets_its_outputs(wide):
    """A worker of concurrent.futures waits on a stream while the main thread returns. CPython
    3.9+ joins such workers before any exit handler; 3.8 joins them in an exit handler of the
    module's, which runs after brontix's when the module was imported first, and there the worker
    stayed in its wait for ever: the exit hung."""
    out = run_at_exit("""
        import concurrent.futures.thread  # the package alone loads it on first use
    """, """
        stream, _, op = build_stream(bnx, model)
        stream.run_async([sample] * 100)  # most of a second here
        pool = concurrent.futures.ThreadPoolExecutor(1)
        pool.submit(lambda: print("answered", len(stream.get_operator_output(op)), flush=True))
    """, wide)
    assert out.splitlines() == ["answered 100"]


def test_a_stream_call_from_another_thread_once_the_exit_has_begun_stays_there(wide):
    """A daemon thread that calls on a stream after brontix's exit hook has run stays in that
    call, quietly, until the process ends, as a thread already waiting then does; it used to get
    the RuntimeError, which ended it with a traceback on standard error at every such exit. The
    thread running the exit still gets the error (see above)."""
    out = run_at_exit("""
        import atexit, threading
        exit_begun, calling = threading.Event(), threading.Event()

        def late():
            exit_begun.set()
            calling.wait(60)
            daemon.join(0.5)  # long enough for a call that raises to end the thread
            print("still in the call", daemon.is_alive())

        atexit.register(late)
    """, """
        idle, _, idle_op = build_stream(bnx, model)

        def call():
            exit_begun.wait()
            calling.set()
            idle.run_async([sample])
            print("answered")

        daemon = threading.Thread(target=call, daemon=True)
        daemon.start()
    """, wide)
    assert out.splitlines() == ["still in the call True"]


# ---- a daemon thread busy with brontix while the main thread returns ------------------------------

# What the daemon thread `work` of a child does; the child starts it and returns at once. The first
# is the process's first conversion, for which pybind11 set up its NumPy interface on the spot,
# letting the GIL go and taking it back; the second builds, feeds and reads a stream; the third
# converts large arrays both ways, which NumPy copied with the GIL let go. Each could be ended by
# the interpreter's exit inside a brontix call: the first two aborted in some runs ("terminate
# called without an active exception"), the third crashed in every run on 3.13. The stream's
# calls once the exit had begun also raised, writing the daemon's traceback.
DAEMON_WORK = {
    "first conversion": """
        def work():
            while True:
                bnx.from_numpy(np.zeros((1, 4), np.int32), 0)
    """,
    "stream": """
        model = bnx.Model(sys.argv[1], 1)

        def work():
            stream, _, op = build_stream(bnx, model)
            while True:
                stream.run_async([[bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 8)]] * 4)
                [bnx.as_numpy(out[0]) for out in stream.get_operator_output(op)]
    """,
    "large conversions": """
        tensor = bnx.from_numpy(np.ones((1000, 1000), np.float32), 0)

        def work():
            while True:
                bnx.from_numpy(bnx.as_numpy(tensor)[:, ::2], 0)
    """,
}
RUNS_AT_EXIT = 20


def failures_at_exit(code, prefix, levels, before="", then=""):
    """Runs `code`, which defines `work`, in RUNS_AT_EXIT children side by side, the levels taking
    turns; each starts `work` in a daemon thread, runs `then` and returns. `before` runs ahead of
    the import of brontix. Returns the runs that did not end with status 0 and an empty standard
    error, as (level, status, stderr)."""
    code = (textwrap.dedent(before) + "import collections.abc, sys, threading, time, numpy as np, brontix as bnx\n"
            "from tiny_bert import build_stream, padded\n" + textwrap.dedent(code)
            + "threading.Thread(target=work, daemon=True).start()\n" + textwrap.dedent(then))

    def run(index):
        level = levels[index % len(levels)]
        done = subprocess.run([sys.executable, "-c", code, prefix], capture_output=True, text=True,
                              timeout=120, env=child_env(BRONTIX_MAX_ISA=level))
        return level, done.returncode, done.stderr

    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as runs:
        return [outcome for outcome in runs.map(run, range(RUNS_AT_EXIT)) if outcome[1:] != (0, "")]


@pytest.mark.parametrize("level", supported_isa_levels())
@pytest.mark.parametrize("work", DAEMON_WORK)
def test_the_exit_is_clean_whatever_a_daemon_thread_is_doing(tiny_encoder, work, level):
    """Every run ends with status 0 and nothing on standard error."""
    failures = failures_at_exit(DAEMON_WORK[work], tiny_encoder.prefix, [level])
    assert failures == [], f"{len(failures)} of {RUNS_AT_EXIT} runs failed, the first with {failures[0]}"


# Calls whose arguments run the caller's Python code inside the call, code that lets the GIL go
# (here by sleeping): when the interpreter's exit has begun meanwhile, CPython ends the thread as it
# takes the GIL back, by unwinding its stack. The unwinding released the call's Python references
# without the GIL while the interpreter was torn down: a crash in most runs on 3.13, in some on
# 3.10, for the paths and mappings of a model's files and for samples given as a list of its own.
PYTHON_IN_A_CALL = {
    "a path whose __fspath__ sleeps": """
        class Path:
            def __fspath__(self):
                time.sleep(0.001)
                return "/nonexistent/model.json"

        def work():
            while True:
                try:
                    bnx.Model({"config": Path(), "weights": Path()}, 1)
                except FileNotFoundError:
                    pass
    """,
    "a mapping whose __getitem__ sleeps": """
        class Files(collections.abc.Mapping):
            def __getitem__(self, key):
                time.sleep(0.001)
                return {"config": "/nonexistent/model.json", "weights": "/nonexistent/model"}[key]

            def __iter__(self):
                return iter(("config", "weights"))

            def __len__(self):
                return 2

        def work():
            while True:
                try:
                    bnx.Model(Files(), 1)
                except FileNotFoundError:
                    pass
    """,
    "samples whose __iter__ sleeps": """
        class Samples(list):
            def __iter__(self):
                time.sleep(0.001)
                return super().__iter__()

        model = bnx.Model(sys.argv[1], 1)

        def work():
            stream, _, op = build_stream(bnx, model)
            while True:
                stream.run_async(Samples([Samples(bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 8))]))
                stream.get_operator_output(op)
    """,
    "numbers and flags whose __index__ and __bool__ sleep": """
        class Number:
            def __index__(self):
                time.sleep(0.001)
                return 0

        class Flag:
            def __bool__(self):
                time.sleep(0.001)
                return False

        def work():
            while True:
                bnx.set_device(Number())
                bnx.from_numpy(np.zeros((1, 4), np.int32), Number())
                bnx.Graph(do_copy=Flag())
    """,
}


@pytest.mark.parametrize("work", PYTHON_IN_A_CALL)
def test_the_exit_is_clean_while_a_daemon_thread_runs_python_code_inside_a_call(tiny_encoder, work):
    failures = failures_at_exit(PYTHON_IN_A_CALL[work], tiny_encoder.prefix, supported_isa_levels())
    assert failures == [], f"{len(failures)} of {RUNS_AT_EXIT} runs failed, the first with {failures[0]}"


def test_a_call_back_from_python_code_once_the_exit_has_begun_stays_there(tiny_encoder):
    """The daemon thread's run_async runs the caller's __iter__, which sleeps, while the main thread
    returns. brontix's exit handler runs, then one registered before the import, which lets the GIL
    go: the daemon thread took it back there, went on to submit, met the stopped compute threads
    and ended with a traceback on standard error in every run."""
    failures = failures_at_exit("""
        inside = threading.Event()

        class Samples(list):
            def __iter__(self):
                inside.set()
                time.sleep(0.1)
                return super().__iter__()

        model = bnx.Model(sys.argv[1], 1)
        sample = [bnx.from_numpy(a, 0) for a in padded([1, 2, 3], 8)]

        def work():
            stream, _, op = build_stream(bnx, model)
            stream.run_async(Samples([sample]))
    """, tiny_encoder.prefix, supported_isa_levels(), before="""
        import atexit, time
        atexit.register(time.sleep, 0.3)  # runs after brontix's own exit handler
    """, then="inside.wait()\n")
    assert failures == [], f"{len(failures)} of {RUNS_AT_EXIT} runs failed, the first with {failures[0]}"


# ---- a wait that a signal ends -----------------------------------------------------------------------

# The child submits a long job (three texts many times over, about three seconds here) and waits
# on it three times, each time after a line "waiting": a SIGINT should end the first wait with
# KeyboardInterrupt, a SIGTERM whose handler raises Stop the second, and a SIGUSR1 whose handler
# returns should leave the third to answer the whole job. It prints when each exception came and
# when the handler ran (time.monotonic(), a clock the test process shares), then whether every
# output has the bits of its text computed alone: a sample's bits do not depend on what shares its
# submission.
SIGNALLED = textwrap.dedent("""
    import signal, sys, time, numpy as np, brontix as bnx
    from tiny_bert import build_stream, padded

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    handled = []
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(time.monotonic()))
    rng = np.random.default_rng(0)
    texts = [[bnx.from_numpy(a, 0) for a in padded(rng.integers(1, 1000, n), 512)] for n in (511, 200, 37)]
    stream, _, op = build_stream(bnx, bnx.Model(sys.argv[1], 1))
    for _ in range(2):  # the second run, with the workspace made, tells how long the three take
        start = time.monotonic()
        stream.run_async(texts)
        alone = [bnx.as_numpy(out[0]).tobytes() for out in stream.get_operator_output(op)]
    rounds = max(10, int(3 / (time.monotonic() - start)))
    stream.run_async(texts * rounds)
    for expected in (KeyboardInterrupt, Stop):
        print("waiting", flush=True)
        try:
            stream.get_operator_output(op)
            print("answered before the signal", flush=True)
            sys.exit(1)
        except expected:
            print(expected.__name__, time.monotonic(), flush=True)
    print("waiting", flush=True)
    outputs = stream.get_operator_output(op)
    print("handled", *handled, "answered", time.monotonic(), flush=True)
    same = [bnx.as_numpy(out[0]).tobytes() == alone[i % 3] for i, out in enumerate(outputs)]
    print(len(outputs) == 3 * rounds, all(same), flush=True)
""")


@pytest.mark.parametrize("level", supported_isa_levels())
def test_signals_end_a_wait_within_half_a_second_and_the_outputs_stay(wide, level):
    """A wait used to take no signal until the whole job was done."""
    child = subprocess.Popen([sys.executable, "-c", SIGNALLED, wide], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=child_env(BRONTIX_MAX_ISA=level, OMP_NUM_THREADS="2"))
    try:
        sent, lines = [], []
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1):
            line = child.stdout.readline()
            assert line == "waiting\n", (lines, line, child.stderr.read())
            time.sleep(0.2)  # the child is inside the wait
            sent.append(time.monotonic())
            child.send_signal(signum)
            if signum != signal.SIGUSR1:
                lines.append(child.stdout.readline().split())
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    lines += [line.split() for line in out.splitlines()]
    assert [line[0] for line in lines] == ["KeyboardInterrupt", "Stop", "handled", "True"], lines
    for (_, came), signalled in zip(lines[:2], sent):
        assert signalled < float(came) < signalled + 0.5
    handled, answered = float(lines[2][1]), float(lines[2][3])
    assert sent[2] < handled < min(sent[2] + 0.5, answered)
    assert lines[3] == ["True", "True"]


# The children's setting for interrupted reads: `read_interrupted(stream, op, whole, after_s)` reads
# a submitted job with a SIGALRM due after_s into the read, whose handler raises KeyboardInterrupt
# as Ctrl-C's does, then reads again; it returns whether the read was interrupted, and whether what
# the two reads answered differs from `whole`, the job's outputs as bytes, in order.
INTERRUPTED_READS = textwrap.dedent("""
    import signal, sys, time, numpy as np, brontix as bnx
    from tiny_bert import build_stream, padded

    signal.signal(signal.SIGALRM, signal.default_int_handler)

    def read_interrupted(stream, op, whole, after_s):
        answered, interrupted = [], False
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, after_s)
                answered = stream.get_operator_output(op)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            interrupted = True
        answered += stream.get_operator_output(op)
        return interrupted, [bnx.as_numpy(out[0]).tobytes() for out in answered] != whole
""")

# The child makes a job of about 30 ms, then runs it again and again with the SIGALRM due 10 ms
# into each wait.
SHORT_JOB_INTERRUPTED = INTERRUPTED_READS + textwrap.dedent("""
    rng = np.random.default_rng(0)
    sample = [bnx.from_numpy(a, 0) for a in padded(rng.integers(1, 1000, 60), 64)]
    stream, _, op = build_stream(bnx, bnx.Model(sys.argv[1], 1))

    def run(job):
        stream.run_async(job)
        return [bnx.as_numpy(out[0]).tobytes() for out in stream.get_operator_output(op)]

    run([sample])
    start = time.monotonic()
    run([sample] * 8)
    job = [sample] * max(1, round(0.030 / ((time.monotonic() - start) / 8)))
    whole = run(job)
    interrupted = lost = 0
    for _ in range(30):
        stream.run_async(job)
        outcome = read_interrupted(stream, op, whole, 0.010)
        interrupted += outcome[0]
        lost += outcome[1]
    print(interrupted, lost)
""")


@pytest.mark.parametrize("level", supported_isa_levels())
def test_an_interrupt_shortly_before_a_job_ends_leaves_its_outputs_for_the_next_read(wide, level):
    """The wait looks at signals every 50 ms. A job that ended before the next look had its outputs
    taken out and returned, and the handler then raised over the returned value: they were gone,
    and the next read answered []."""
    interrupted, lost = map(int, run_python(SHORT_JOB_INTERRUPTED, wide, BRONTIX_MAX_ISA=level,
                                            OMP_NUM_THREADS="2").split())
    assert interrupted > 0 and lost == 0, (interrupted, lost)


# The child reads a finished job of 21,000 outputs, whose lists take the read milliseconds to make,
# with the SIGALRM due 5%, 15% and 30% of the way through the quickest such read.
READ_INTERRUPTED = INTERRUPTED_READS + textwrap.dedent("""
    rng = np.random.default_rng(0)
    texts = [[bnx.from_numpy(a, 0) for a in padded(rng.integers(1, 100, n), 8)] for n in (3, 5, 8)]
    stream, _, op = build_stream(bnx, bnx.Model(sys.argv[1], 1))
    job = texts * 7000

    def finished():  # submits the job and returns once it is done, without reading it
        stream.run_async(job)
        time.sleep(2 * computing + 0.1)

    start = time.monotonic()
    stream.run_async(job)
    whole = [bnx.as_numpy(out[0]).tobytes() for out in stream.get_operator_output(op)]
    computing = time.monotonic() - start
    readings = []
    for _ in range(3):
        finished()
        start = time.monotonic()
        stream.get_operator_output(op)
        readings.append(time.monotonic() - start)
    interrupted = lost = 0
    for share in (0.05, 0.15, 0.3):
        finished()
        outcome = read_interrupted(stream, op, whole, share * min(readings))
        interrupted += outcome[0]
        lost += outcome[1]
    print(interrupted, lost)
""")


def test_an_interrupt_while_a_read_makes_its_lists_leaves_the_outputs_for_the_next_read(tiny_encoder):
    """The outputs left the stream before the read made their lists; a signal that came meanwhile
    was raised as the call returned, and the lists went with it: the next read answered []."""
    interrupted, lost = map(int, run_python(READ_INTERRUPTED, tiny_encoder.prefix).split())
    assert interrupted > 0 and lost == 0, (interrupted, lost)
