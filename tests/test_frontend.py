"""The HTTP front end: what it copies from the configuration and in which order, when it makes
a deployment manager, the application it builds (description, routes, CORS and its one warning),
how `start` configures and runs uvicorn, and that a failing service costs one request a 500 while
the server goes on serving. The deployment manager is replaced by a recorder here; the real one
runs in the end-to-end tests."""
import inspect
import logging
import threading

import pytest
import requests
import uvicorn
from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

import quorlin.api.frontend as frontend
from quorlin.api.frontend import FastApiFrontend
from quorlin.schema.config import AppConfig, DeploymentConfig
from quorlin.schema.openai import ExampleRes
from support import free_port

COPIED = ["host", "port", "log_level", "allow_cors", "version"]


class RecordingManager:
    made = []

    def __init__(self, deployment_list):
        self.deployment_list = deployment_list
        RecordingManager.made.append(self)


@pytest.fixture
def events(monkeypatch):
    """Replaces the deployment manager and the router hook to record their calls in order."""
    seen = []
    RecordingManager.made = []

    class Manager(RecordingManager):
        def __init__(self, deployment_list):
            seen.append("manager")
            super().__init__(deployment_list)

    real_include = frontend.include_routers

    def include(app):
        seen.append("routers")
        return real_include(app)

    monkeypatch.setattr(frontend, "RayManager", Manager)
    monkeypatch.setattr(frontend, "include_routers", include)
    return seen


@pytest.fixture
def warnings_seen():
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Collect(level=logging.DEBUG)
    logger = logging.getLogger("ray.serve")
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


def test_method_signatures():
    methods = [n for n, v in vars(FastApiFrontend).items() if inspect.isfunction(v)]
    signatures = {n: str(inspect.signature(getattr(FastApiFrontend, n))) for n in methods}
    assert signatures == {
        "__init__": "(self, app_config: quorlin.schema.config.AppConfig)",
        "__del__": "(self)",
        "start": "(self)",
        "stop": "(self)",
        "_create_app": "(self)",
        "_add_cors_middleware": "(self, app: fastapi.applications.FastAPI)",
    }


@pytest.mark.parametrize("ray_config", [[], None])
def test_without_services_no_manager_exists(events, ray_config):
    config = AppConfig(host="127.0.0.2", port=9, log_level="debug", allow_cors=False,
                       version="7", ray_config=ray_config)
    fe = FastApiFrontend(config)
    assert list(vars(fe)) == COPIED + ["use_ray", "app"]
    assert [getattr(fe, n) for n in COPIED] == ["127.0.0.2", 9, "debug", False, "7"]
    assert fe.use_ray is False
    assert not hasattr(fe, "ray_manager")
    assert events == ["routers"]


@pytest.mark.parametrize("ray_config", [
    [DeploymentConfig("Example")],
    (DeploymentConfig("Example"), DeploymentConfig("Reranker")),
])
def test_services_are_deployed_before_the_application_is_built(events, ray_config):
    config = AppConfig(ray_config=ray_config)
    fe = FastApiFrontend(config)
    assert list(vars(fe)) == COPIED + ["use_ray", "ray_manager", "app"]
    assert fe.use_ray is True
    [manager] = RecordingManager.made
    assert fe.ray_manager is manager
    assert manager.deployment_list is ray_config
    assert events == ["manager", "routers"]


def test_values_are_copied_unchanged():
    config = AppConfig(host=["h"], port="8001", log_level=None, allow_cors=0, version=1.0)
    fe = FastApiFrontend(config)
    for name in COPIED:
        assert getattr(fe, name) is getattr(config, name)


def test_unsized_ray_config_is_the_interpreters_len_error(events):
    with pytest.raises(TypeError, match=r"^object of type 'int' has no len\(\)$"):
        FastApiFrontend(AppConfig(ray_config=5))
    assert events == []


def test_failing_deployment_leaves_a_half_built_object(monkeypatch):
    stops = []

    class Failing:
        def __init__(self, deployment_list):
            raise ValueError("Deployment Nope not found in registry.")

    class Watched(FastApiFrontend):
        def stop(self):
            stops.append(sorted(vars(self)))

    monkeypatch.setattr(frontend, "RayManager", Failing)
    fe = Watched.__new__(Watched)
    with pytest.raises(ValueError, match="^Deployment Nope not found in registry.$"):
        fe.__init__(AppConfig(ray_config=[DeploymentConfig("Nope")]))
    assert list(vars(fe)) == COPIED + ["use_ray"]
    del fe  # `__del__` calls `stop`, which needs nothing that was not built
    assert stops == [sorted(COPIED + ["use_ray"])]


def test_stop_does_nothing_and_destruction_calls_it():
    calls = []

    class Watched(FastApiFrontend):
        def stop(self):
            calls.append(super().stop())

    fe = Watched(AppConfig())
    assert FastApiFrontend.stop(fe) is None
    assert calls == []
    del fe
    assert calls == [None]


@pytest.mark.parametrize("version", ["0.1.1", "2.3.4", 3])
def test_application_description(version):
    app = FastApiFrontend(AppConfig(version=version)).app
    assert type(app) is FastAPI
    assert (app.title, app.description, app.version) == (
        "OpenAI API", "The OpenAI REST API.", version)
    # Each front end builds its own application.
    assert FastApiFrontend(AppConfig()).app is not app


@pytest.mark.parametrize("allow_cors, on", [
    (False, False), (None, False), (0, False), ("", False),
    (True, True), ("yes", True), (2, True),
])
def test_cors_middleware_only_when_asked_with_one_warning(allow_cors, on, warnings_seen):
    app = FastApiFrontend(AppConfig(allow_cors=allow_cors)).app
    cors = [m for m in app.user_middleware if m.cls is CORSMiddleware]
    mine = [r for r in warnings_seen if r.name == "ray.serve"]
    if not on:
        assert cors == [] and mine == []
        return
    [middleware] = cors
    assert getattr(middleware, "args", ()) == ()
    assert middleware.kwargs == {"allow_origins": ["http://0.0.0.0"], "allow_credentials": True,
                                 "allow_methods": ["*"], "allow_headers": ["*"]}
    assert list(middleware.kwargs) == ["allow_origins", "allow_credentials", "allow_methods",
                                       "allow_headers"]
    [record] = mine
    assert record.levelno == logging.WARNING
    assert record.msg == "Adding CORS for the following origins: ['http://0.0.0.0']"
    assert record.args == ()


def test_add_cors_middleware_ignores_host_and_port(warnings_seen):
    fe = FastApiFrontend(AppConfig(host="10.1.2.3", port=1234))
    app = FastAPI()
    assert fe._add_cors_middleware(app) is None
    [middleware] = app.user_middleware
    assert middleware.kwargs["allow_origins"] == ["http://0.0.0.0"]
    assert [r.getMessage() for r in warnings_seen] == [
        "Adding CORS for the following origins: ['http://0.0.0.0']"]


def test_start_configures_and_runs_uvicorn(monkeypatch):
    calls = []

    class Config:
        def __init__(self, *args, **kwargs):
            calls.append(("Config", args, list(kwargs.items())))

    class Server:
        def __init__(self, *args, **kwargs):
            calls.append(("Server", args, kwargs))

        def run(self, *args, **kwargs):
            calls.append(("run", args, kwargs))

    monkeypatch.setattr(uvicorn, "Config", Config)
    monkeypatch.setattr(uvicorn, "Server", Server)
    fe = FastApiFrontend(AppConfig())
    assert fe.start() is None
    [config_call, server_call, run_call] = calls
    assert config_call[:2] == ("Config", ())
    assert config_call[2] == [("app", fe.app), ("host", "localhost"), ("port", 8001),
                              ("log_level", "info"), ("timeout_keep_alive", 5)]
    assert server_call[0] == "Server" and len(server_call[1]) == 1 and server_call[2] == {}
    assert type(server_call[1][0]) is Config
    assert run_call == ("run", (), {})


class FlakyHandle:
    """Stands in for the application's handle: the first call fails inside the service, the next
    ones answer."""

    def __init__(self):
        self.calls = 0

    def options(self, *, stream):
        return self

    def remote(self, request):
        self.calls += 1

        async def answer(n=self.calls):
            if n == 1:
                raise RuntimeError("service failed")
            return ExampleRes(text=f"answer {n}")

        return answer()


def test_served_application_survives_a_failing_service(monkeypatch, serve_apps):
    """`start` serves in the calling thread; here that thread is a helper one, so the test can
    talk to it and then ask the recorded server to exit."""
    servers = []

    class Recorded(uvicorn.Server):
        def __init__(self, config):
            super().__init__(config)
            servers.append(self)

    monkeypatch.setattr(uvicorn, "Server", Recorded)
    handle = FlakyHandle()
    serve_apps.run("Example", handle)
    port = free_port()
    fe = FastApiFrontend(AppConfig(host="127.0.0.1", port=port, log_level="critical"))
    thread = threading.Thread(target=fe.start, daemon=True)
    thread.start()
    try:
        for _ in range(1200):  # at most a minute on a busy machine
            if servers and servers[0].started:
                break
            thread.join(0.05)
        assert servers and servers[0].started
        assert servers[0].config.timeout_keep_alive == 5
        url = f"http://127.0.0.1:{port}/v1/example"
        # Each request on a connection of its own: after an unhandled error the web server may
        # close the connection it came on, which says nothing about serving the next request.
        first = requests.post(url, json={"text": "a"}, timeout=30)
        assert first.status_code == 500
        second = requests.post(url, json={"text": "b"}, timeout=30)
        assert (second.status_code, second.json()) == (200, {"text": "answer 2"})
        refused = requests.post(url, json={}, timeout=30)
        assert refused.status_code == 422
        assert handle.calls == 2
    finally:
        if servers:
            servers[0].should_exit = True
        thread.join(10)
    assert not thread.is_alive()
