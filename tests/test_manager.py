import glob
import inspect
import logging
import os
import time
from types import SimpleNamespace
from typing import List

import pytest
import ray
from ray import serve

import quorlin.engine.ray.manager as manager_module
import quorlin.engine.ray.utils as utils_module
from quorlin.engine.ray.importer import CLASS_MAPPING, DynamicImporter
from quorlin.engine.ray.manager import RayManager
from quorlin.engine.ray.register import registry
from quorlin.schema.config import DeploymentConfig
from quorlin.schema.openai import ExampleParamsReq, ExampleReq, ExampleStreamReq
from support import serve_log

import quorlin.engine.ray.deployments.example  # noqa: E402,F401  registers the examples


def test_the_shared_logger():
    assert utils_module.SERVE_LOGGER_NAME == "ray.serve"
    assert utils_module.logger is logging.getLogger("ray.serve")


def test_manager_signatures():
    assert RayManager.__init__.__annotations__ == {"deployment_list": List[DeploymentConfig]}
    assert str(inspect.signature(RayManager.stop)) == "(self)"


def manager_lines(records):
    """The manager's own records, each checked to be one finished text at info level."""
    ours = [r for r in records if r.pathname == manager_module.__file__]
    for record in ours:
        assert record.levelno == logging.INFO and record.args == () and type(record.msg) is str
    return [r.msg for r in ours]


class Calls:
    """Records the calls the manager makes into Ray Serve, passing each on unless stubbed. Ray
    Serve calls `options` itself too: only the calls on registered deployments, and `bind` on
    what those gave, are the manager's."""

    def __init__(self, monkeypatch, stub_run=False):
        self.log = []
        registered = [registry.get(key).deployment for key in registry.keys()]
        self._wrap(monkeypatch, serve, "start")
        self._wrap(monkeypatch, serve, "run", stub=stub_run)
        self._wrap(monkeypatch, serve.Deployment, "options",
                   watch=lambda args: any(args[0] is d for d in registered))
        self._wrap(monkeypatch, serve.Deployment, "bind",
                   watch=lambda args: any(args[0] is c.result for c in self.named("options")))

    def _wrap(self, monkeypatch, owner, name, stub=False, watch=lambda args: True):
        real = getattr(owner, name)

        def wrapper(*args, **kwargs):
            if not watch(args):
                return real(*args, **kwargs)
            # Ray Serve fills in mappings it is given: keep them as they were handed over.
            seen = {k: dict(v) if type(v) is dict else v for k, v in kwargs.items()}
            entry = SimpleNamespace(name=name, args=args, kwargs=seen, result=None, error=None)
            self.log.append(entry)
            if stub:
                return None
            try:
                entry.result = real(*args, **kwargs)
            except Exception as error:
                entry.error = error
                raise
            return entry.result

        monkeypatch.setattr(owner, name, wrapper)

    def named(self, name):
        return [entry for entry in self.log if entry.name == name]


@pytest.fixture(scope="module")
def applications(ray_cluster):
    """Names of the applications the tests of this module ran; deleted when the module ends."""
    names = set()
    yield names
    for name in names:
        serve.delete(name)


CAPITALS_APP = "example_QzX9a"


@pytest.fixture(scope="module")
def deployed(applications):
    """Two managers: the first over Example, a disabled ExampleStream and ExampleWithParams with
    a parameter and two CPUs; the second over ExampleStream with `enable` none, then 0. Example
    runs under an application name whose random part holds capitals."""
    with pytest.MonkeyPatch.context() as mp, serve_log() as records:
        calls = Calls(mp)
        mp.setattr(registry.get("Example"), "app_name", CAPITALS_APP)
        first_list = [
            DeploymentConfig("Example"),
            DeploymentConfig("ExampleStream", enable=False),
            DeploymentConfig("ExampleWithParams", params={"str_param": "x"}, num_cpus=2),
        ]
        first = RayManager(first_list)
        first_calls, first_records = len(calls.log), len(records)
        second = RayManager([DeploymentConfig("ExampleStream", enable=None),
                             DeploymentConfig("ExampleStream", enable=0)])
        names = {key: registry.get(key).app_name for key in
                 ("Example", "ExampleStream", "ExampleWithParams")}
        applications.update(names.values())
        yield SimpleNamespace(first=first, first_list=first_list, second=second, names=names,
                              calls=calls.log[:first_calls], second_calls=calls.log[first_calls:],
                              records=records[:first_records],
                              second_records=records[first_records:])


def test_log_texts_in_order(deployed):
    names = deployed.names
    assert manager_lines(deployed.records) == [
        "Initializing Ray Serve...",
        "Deploying Example with name " + CAPITALS_APP + "...",
        "Deployment ExampleStream is disabled, skipping...",
        "Deploying ExampleWithParams with name " + names["ExampleWithParams"] + "...",
    ]
    assert manager_lines(deployed.second_records) == [
        "Initializing Ray Serve...",
        "Deploying ExampleStream with name " + names["ExampleStream"] + "...",
        "Deploying ExampleStream with name " + names["ExampleStream"] + "...",
    ]


def test_calls_into_serve(deployed):
    assert deployed.first.deployment_list is deployed.first_list
    calls = deployed.calls
    assert [(c.name, c.args, c.kwargs) for c in calls if c.name == "start"] == [
        ("start", (), {"proxy_location": "Disabled"})]
    options = [c for c in calls if c.name == "options"]
    assert [c.args[0] for c in options] == [registry.get("Example").deployment,
                                            registry.get("ExampleWithParams").deployment]
    assert [c.kwargs for c in options] == [
        {"num_replicas": 1, "ray_actor_options": {}},
        {"num_replicas": 1, "ray_actor_options": {"num_cpus": 2}},
    ]
    assert type(options[1].kwargs["ray_actor_options"]["num_cpus"]) is int
    binds = [c for c in calls if c.name == "bind"]
    assert [(c.args[1:], c.kwargs) for c in binds] == [((), {}), ((), {"str_param": "x"})]
    assert all(b.args[0] is o.result for b, o in zip(binds, options))
    runs = [c for c in calls if c.name == "run"]
    app_name = deployed.names["ExampleWithParams"]
    assert [c.kwargs for c in runs] == [
        {"name": CAPITALS_APP, "route_prefix": "/example_qzx9a"},
        {"name": app_name, "route_prefix": "/" + app_name.lower()},
    ]
    assert all(len(r.args) == 1 and r.args[0] is b.result for r, b in zip(runs, binds))
    second_runs = [c for c in deployed.second_calls if c.name == "run"]
    stream_app = deployed.names["ExampleStream"]
    assert [c.kwargs for c in second_runs] == [
        {"name": stream_app, "route_prefix": "/" + stream_app.lower()}] * 2


def test_applications_run_under_their_names(deployed):
    statuses = serve.status().applications
    for name in deployed.names.values():
        assert statuses[name].status == "RUNNING"


@pytest.mark.parametrize("kwargs", [{}, {"stream": False}])
def test_example_answers_through_its_handle(deployed, kwargs):
    handle = registry.handle("Example", **kwargs)
    assert handle.remote(ExampleReq(text="world")).result(timeout_s=60).text == "Hello world!"


@pytest.mark.parametrize("form, answer", [
    pytest.param("base", "Received params: abc", marks=pytest.mark.form("cpython38", "cpython313")),
    # This form's replica keeps the configured `str_param` and appends it.
    pytest.param("cpython310", "Received params: abcx", marks=pytest.mark.form("cpython310")),
])
def test_example_with_params_answers_through_its_handle(deployed, form, answer):
    handle = registry.handle("ExampleWithParams")
    assert handle.remote(ExampleParamsReq(text="abc")).result(timeout_s=60).text == answer


STREAMS = [
    (3, ["Streamed message 1 of 3", "Streamed message 2 of 3", "Streamed message 3 of 3",
         "Stream ended."]),
    (0, ["Streamed message %d of 5" % i for i in range(1, 6)] + ["Stream ended."]),
    (-1, ["Stream ended."]),
]


@pytest.mark.parametrize("count, items", STREAMS)
def test_stream_items_through_a_streaming_handle(deployed, count, items):
    handle = registry.handle("ExampleStream", stream=True)
    assert list(handle.remote(ExampleStreamReq(count=count))) == items


def test_replicas_answer_as_the_class_does_in_process(deployed):
    import asyncio

    example = registry.get("Example").deployment.func_or_class
    request = ExampleReq(text="same")
    here = asyncio.run(example()(request))
    there = registry.handle("Example").remote(request).result(timeout_s=60)
    assert type(there) is type(here) and there == here


def replica_lines(app_name, deployment, wanted, timeout_s=30):
    """The lines of the replica log files of one deployment that hold `wanted`; waits, bounded,
    for the replica's log file to show it."""
    logs = ray._private.worker._global_node.get_logs_dir_path()
    pattern = os.path.join(logs, "serve", "replica_%s_%s_*.log" % (app_name, deployment))
    deadline = time.monotonic() + timeout_s
    while True:
        found = []
        for path in glob.glob(pattern):
            with open(path, encoding="utf-8", errors="replace") as f:
                found += [line.rstrip("\n") for line in f if wanted in line]
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def test_constructors_run_and_log_in_the_replicas(deployed):
    names = deployed.names
    assert replica_lines(CAPITALS_APP, "Example", "Init Example...")
    assert replica_lines(names["ExampleStream"], "ExampleStream", "Init ExampleStream...")
    params = ("Params: int_param=10, str_param=x, float_param=1.0, bool_param=True, "
              "list_param=None")
    assert replica_lines(names["ExampleWithParams"], "ExampleWithParams", params)
    assert replica_lines(names["ExampleWithParams"], "ExampleWithParams",
                         "Init ExampleWithParams...")
    # None of it was logged by this process: the replicas built the instances.
    here = [r.getMessage() for r in deployed.records + deployed.second_records]
    assert not any(line.startswith(("Init ", "Params: ")) for line in here)


def test_stop_only_logs(deployed):
    with serve_log() as records:
        assert deployed.first.stop() is None
    assert manager_lines(records) == ["Shutting down Ray Serve..."]
    assert serve.status().applications[CAPITALS_APP].status == "RUNNING"


def test_empty_list_only_starts_serve(applications, monkeypatch):
    calls = Calls(monkeypatch)
    with serve_log() as records:
        empty = []
        manager = RayManager(empty)
    assert manager.deployment_list is empty
    assert [(c.name, c.kwargs) for c in calls.log] == [("start", {"proxy_location": "Disabled"})]
    assert manager_lines(records) == ["Initializing Ray Serve..."]


def test_failure_leaves_earlier_entries_running(applications, monkeypatch):
    calls = Calls(monkeypatch)
    with serve_log() as records:
        with pytest.raises(ValueError) as excinfo:
            RayManager([DeploymentConfig("Example"), DeploymentConfig("Nope"),
                        DeploymentConfig("ExampleWithParams")])
    assert str(excinfo.value) == "class Nope not exists in CLASS_MAPPING"
    app_name = registry.get("Example").app_name
    applications.add(app_name)
    assert [c.kwargs["name"] for c in calls.named("run")] == [app_name]
    assert len(calls.named("options")) == 1
    assert manager_lines(records) == ["Initializing Ray Serve...",
                                      "Deploying Example with name " + app_name + "..."]
    assert serve.status().applications[app_name].status == "RUNNING"


def test_constructor_failure_in_the_replica_reaches_the_caller_unchanged(applications,
                                                                         monkeypatch):
    calls = Calls(monkeypatch)
    app_name = "examplewithparams_badkw"
    monkeypatch.setattr(registry.get("ExampleWithParams"), "app_name", app_name)
    applications.add(app_name)
    with pytest.raises(Exception) as excinfo:
        RayManager([DeploymentConfig("ExampleWithParams", params={"nope": 1})])
    run = calls.named("run")[0]
    assert run.error is not None and excinfo.value is run.error
    deployment_status = serve.status().applications[app_name].deployments["ExampleWithParams"]
    assert "got an unexpected keyword argument 'nope'" in deployment_status.message


class Unregistered:
    pass


def not_a_mapping_message(params):
    deployment = registry.get("Example").deployment.options(num_replicas=1, ray_actor_options={})
    with pytest.raises(TypeError) as excinfo:
        deployment.bind(**params)
    return str(excinfo.value)


@pytest.mark.parametrize("entry, error, message", [
    (DeploymentConfig("Nope"), ValueError, "class Nope not exists in CLASS_MAPPING"),
    (DeploymentConfig("Broken"), ImportError,
     "import Broken from _quorlin_no_such_module failed - No module named "
     "'_quorlin_no_such_module' - skipping"),
    (DeploymentConfig("Ghost"), ValueError, "Deployment Ghost not found in registry."),
    (DeploymentConfig("Ghost", enable=False), ValueError,
     "Deployment Ghost not found in registry."),
    (DeploymentConfig("Example", params=5), TypeError, not_a_mapping_message),
    (DeploymentConfig("Example", params="ab"), TypeError, not_a_mapping_message),
    (DeploymentConfig("Example", params=[("a", 1)]), TypeError, not_a_mapping_message),
    (DeploymentConfig("Example", params={1: 2}), TypeError, not_a_mapping_message),
])
def test_failures_reach_the_caller(applications, monkeypatch, entry, error, message):
    monkeypatch.setitem(CLASS_MAPPING, "Broken", "_quorlin_no_such_module")
    monkeypatch.setitem(DynamicImporter._cache, "Ghost", Unregistered)
    calls = Calls(monkeypatch, stub_run=True)
    with pytest.raises(error) as excinfo:
        RayManager([entry])
    if callable(message):
        message = message(entry.params)
    assert type(excinfo.value) is error and str(excinfo.value) == message
    assert calls.named("run") == []


def test_options_refused_by_serve_reach_the_caller_unchanged(applications, monkeypatch):
    deployment = registry.get("Example").deployment
    with pytest.raises(Exception) as direct:
        deployment.options(num_replicas="x", ray_actor_options={})
    calls = Calls(monkeypatch, stub_run=True)
    with pytest.raises(type(direct.value)) as excinfo:
        RayManager([DeploymentConfig("Example", num_replicas="x")])
    assert str(excinfo.value) == str(direct.value)
    assert excinfo.value is calls.named("options")[0].error


@pytest.mark.parametrize("num_cpus, num_gpus, expected", [
    (0.0, 0.0, {}),
    (-0.0, 0, {}),
    (False, 0.0, {}),
    (2, 0.0, {"num_cpus": 2}),
    (0.0, None, {"num_gpus": None}),
    (0.5, 1, {"num_cpus": 0.5, "num_gpus": 1}),
])
def test_actor_options_leave_out_counts_equal_to_zero(applications, monkeypatch, num_cpus,
                                                      num_gpus, expected):
    calls = Calls(monkeypatch, stub_run=True)
    entry = DeploymentConfig("Example", num_replicas=3, num_cpus=num_cpus, num_gpus=num_gpus)
    RayManager([entry])
    (options,) = calls.named("options")
    assert options.kwargs == {"num_replicas": 3, "ray_actor_options": expected}
    for key, value in options.kwargs["ray_actor_options"].items():
        assert value is getattr(entry, key)


@pytest.mark.parametrize("enable, deployed", [
    (False, False), (True, True), (None, True), (0, True), ("", True), ("no", True),
])
def test_only_the_boolean_false_skips_an_entry(applications, monkeypatch, enable, deployed):
    calls = Calls(monkeypatch, stub_run=True)
    with serve_log() as records:
        RayManager([DeploymentConfig("Example", enable=enable)])
    app_name = registry.get("Example").app_name
    if deployed:
        assert len(calls.named("run")) == 1
        assert manager_lines(records)[1:] == ["Deploying Example with name " + app_name + "..."]
    else:
        assert calls.named("run") == [] and calls.named("options") == []
        assert manager_lines(records)[1:] == ["Deployment Example is disabled, skipping..."]
