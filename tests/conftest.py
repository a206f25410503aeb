import os

import pytest

# Nothing a test starts reaches another host (see offline_watch.py).
pytest_plugins = ["offline_watch"]

os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# Ray takes the node's address from loopback instead of probing the network interface.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")


def _form():
    """The form of the installed quorlin; none where only the runtime layer is installed (the
    reference environment runs the runtime's own tests)."""
    try:
        import quorlin._interop
    except ImportError:
        return None
    return quorlin._interop.form


def pytest_configure(config):
    config.addinivalue_line("markers", "form(name, ...): runs only in the named forms' builds")


def pytest_collection_modifyitems(config, items):
    form = _form()
    for item in items:
        marker = item.get_closest_marker("form")
        if marker and form not in marker.args:
            item.add_marker(pytest.mark.skip(reason=f"only for {', '.join(marker.args)}"))


@pytest.fixture
def fresh_python():
    """Runs code in a fresh interpreter of this environment (see support.run_python)."""
    from support import run_python

    return run_python


@pytest.fixture(scope="session")
def ray_cluster():
    """One local Ray for the whole session, with enough logical CPUs for every replica the
    tests deploy; Serve is started by the code under test."""
    import ray

    ray.init(address="local", num_cpus=int(os.environ.get("QUORLIN_TEST_RAY_CPUS", "16")),
             include_dashboard=False, _node_ip_address="127.0.0.1")
    yield ray
    from ray import serve

    serve.shutdown()
    ray.shutdown()


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    """Tiny model files for the model services' tests: a tokenizer, an embedding model and a
    one-label scorer (see model_files.py), written once per session."""
    from model_files import make_model_files

    return make_model_files(tmp_path_factory.mktemp("models"))


@pytest.fixture
def isolated_registry():
    """The process-wide registry, given back with exactly the entries it had before the test."""
    from quorlin.engine.ray.register import registry

    saved = dict(registry._data)
    yield registry
    registry._data.clear()
    registry._data.update(saved)


class StandInHandle:
    """Stands in for a Serve application's handle: `options` gives the handle configured as the
    test says (this one unless told otherwise), `remote` records the request and gives `answer`."""

    def __init__(self, answer=None, configured=None):
        self.answer = answer
        self.configured = self if configured is None else configured
        self.streams = []
        self.requests = []

    def options(self, *, stream):
        self.streams.append(stream)
        return self.configured

    def remote(self, request):
        self.requests.append(request)
        return self.answer


@pytest.fixture
def serve_apps(monkeypatch, isolated_registry):
    """Applications without a Ray: `run` registers a service in the real, isolated registry in
    place of any earlier entry, under an application name for which Serve's lookup gives the
    handle (or raises the exception) given; without one, Serve answers that no such application
    exists. Records the application names Serve's lookup was asked for."""
    from types import SimpleNamespace

    from ray import serve
    from ray.serve.exceptions import RayServeException

    from quorlin.schema.config import DeploymentMetadata

    apps, asked = {}, []

    def get_app_handle(name):
        asked.append(name)
        found = apps.get(name, RayServeException(f"Application '{name}' does not exist."))
        if isinstance(found, BaseException):
            raise found
        return found

    def run(service, handle=None):
        app_name = service.lower() + "_test1"
        isolated_registry.remove(service)
        isolated_registry.add(service, DeploymentMetadata(name=service, app_name=app_name))
        if handle is not None:
            apps[app_name] = handle
        return app_name

    monkeypatch.setattr(serve, "get_app_handle", get_app_handle)
    return SimpleNamespace(run=run, asked=asked, handle=StandInHandle)
