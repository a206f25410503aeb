import json
import os
import subprocess
import sys
import tempfile
from types import SimpleNamespace

import brontix
import pytest

# supported_isa_levels() names the kernel levels this CPU runs, best first, for tests that
# parametrize over them themselves.
from tiny_bert import HERE, make_config, make_weights, supported_isa_levels, write_model

ARCHITECTURES = ["BertModel", "BertForSequenceClassification"]

# Set in the interpreter that runs one level's tests on behalf of the main test process: the
# file its results go to.
_RESULTS_ENV = "BRONTIX_TEST_LEVEL_RESULTS"
# Per session: {level: the results of its interpreter}.
_LEVEL_RUNS = pytest.StashKey()


@pytest.fixture(params=supported_isa_levels())
def isa_level(request):
    """Runs a test at every level the CPU supports: in this process at the level brontix was
    imported with, in one interpreter per other level (imported with that BRONTIX_MAX_ISA) for
    the rest, whose results stand for the tests here (see pytest_pyfunc_call)."""
    if os.environ.get(_RESULTS_ENV) and request.param != brontix.isa:
        pytest.fail(f"brontix runs at {brontix.isa}, not at {request.param} as BRONTIX_MAX_ISA asks")
    return request.param


def _level_of(item):
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("isa_level") if callspec else None


def _run_level(session, level):
    """Runs every test of this session at `level` in one interpreter imported at that level;
    returns {node id: (outcome, text)} and the interpreter's output."""
    ids = [item.nodeid for item in session.items if _level_of(item) == level]
    with tempfile.TemporaryDirectory() as scratch:
        results = os.path.join(scratch, "results.jsonl")
        env = dict(os.environ, BRONTIX_MAX_ISA=level, **{_RESULTS_ENV: results})
        done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                               "--rootdir", str(session.config.rootpath), "--confcutdir", HERE, *ids],
                              cwd=str(session.config.rootpath), env=env, capture_output=True, text=True)
        outcomes = {}  # a failure in any phase stands, then a skip, then the call's pass
        if os.path.exists(results):
            with open(results) as lines:
                for report in map(json.loads, lines):
                    known = outcomes.get(report["nodeid"], ("",))[0]
                    if (report["outcome"] == "failed" and known != "failed"
                            or report["outcome"] == "skipped" and known in ("", "passed")
                            or report["when"] == "call" and not known):
                        outcomes[report["nodeid"]] = (report["outcome"], report["text"])
    return outcomes, done.stdout[-4000:] + done.stderr[-4000:]


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    level = _level_of(pyfuncitem)
    if level is None or level == brontix.isa:
        return None
    runs = pyfuncitem.session.stash.setdefault(_LEVEL_RUNS, {})
    if level not in runs:
        runs[level] = _run_level(pyfuncitem.session, level)
    outcomes, output = runs[level]
    outcome, text = outcomes.get(pyfuncitem.nodeid, (None, None))
    if outcome == "passed":
        return True
    if outcome == "skipped":
        pytest.skip(text)
    if outcome is None:
        pytest.fail(f"the interpreter at {level} gave no result for this test; its output:\n{output}",
                    pytrace=False)
    pytest.fail(f"at {level}:\n{text}", pytrace=False)


def pytest_runtest_logreport(report):
    results = os.environ.get(_RESULTS_ENV)
    if results:
        text = report.longreprtext if not report.skipped else str(report.longrepr[-1])
        with open(results, "a") as out:
            out.write(json.dumps({"nodeid": report.nodeid, "when": report.when,
                                  "outcome": report.outcome, "text": text}) + "\n")


def _tiny(tmp_path_factory, architecture, seed):
    directory = tmp_path_factory.mktemp(architecture)
    config = make_config(architecture)
    weights = make_weights(config, seed=seed)
    prefix = write_model(directory, config, weights)
    return SimpleNamespace(config=config, weights=weights, prefix=prefix, directory=directory,
                           model=brontix.Model(prefix, 8))


@pytest.fixture(scope="session", params=ARCHITECTURES)
def tiny(request, tmp_path_factory):
    """A tiny model of each kind, written once per session, and loaded."""
    return _tiny(tmp_path_factory, request.param, seed=ARCHITECTURES.index(request.param))


@pytest.fixture(scope="session")
def tiny_encoder(tmp_path_factory):
    """The tiny BertModel alone, for tests where the kind of model does not matter."""
    return _tiny(tmp_path_factory, "BertModel", seed=0)
