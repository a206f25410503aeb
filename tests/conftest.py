import os

import pytest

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
