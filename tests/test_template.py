import json

import pytest

from quorlin.engine.ray.importer import CLASS_MAPPING
from quorlin.engine.ray.register import registry
from quorlin.schema.config import AppConfig, DeploymentConfig, DeploymentMetadata

import quorlin.engine.ray.deployments.example  # noqa: E402,F401  registers the examples

EXAMPLES = ["Example", "ExampleStream", "ExampleWithParams"]

TEMPLATE = """\
host: localhost
port: 8001
log_level: info
allow_cors: false
version: 0.1.1
ray_config:
- deployment_name: Example
  num_replicas: 1
  enable: true
  num_cpus: 0.0
  num_gpus: 0.0
  params: {}
- deployment_name: ExampleStream
  num_replicas: 1
  enable: true
  num_cpus: 0.0
  num_gpus: 0.0
  params: {}
- deployment_name: ExampleWithParams
  num_replicas: 1
  enable: true
  num_cpus: 0.0
  num_gpus: 0.0
  params:
    int_param: 10
    str_param: default
    float_param: 1.0
    bool_param: true
    list_param: null
"""

# Runs in a fresh interpreter, where nothing is registered yet; prints one JSON line after the
# banner: per step, the entry names and what the step printed.
FRESH = """
import contextlib, io, json, sys
from quorlin.schema.config import AppConfig
out = []
for services, path in {steps!r}:
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        config = AppConfig().get_registry(services)
    if path:
        config.to_yaml(path)
    out.append([[c.deployment_name for c in config.ray_config], printed.getvalue()])
print("RESULT" + json.dumps(out))
"""


def fresh_steps(fresh_python, steps):
    done = fresh_python(FRESH.format(steps=steps))
    assert done.returncode == 0, done.stderr.decode()
    line = [l for l in done.stdout.decode().splitlines() if l.startswith("RESULT")][-1]
    return json.loads(line[len("RESULT"):])


def failure_line(name):
    return "import {} from {} failed - ".format(name, CLASS_MAPPING[name])


def test_template_document_in_a_fresh_process(fresh_python, tmp_path):
    path = tmp_path / "default_config.yaml"
    unknown, example = fresh_steps(fresh_python, [(["Nope"], None), (["Example"], str(path))])
    assert unknown == [[], ""]
    assert example == [EXAMPLES, ""]
    assert path.read_bytes() == TEMPLATE.encode()


@pytest.mark.parametrize("services, named", [
    (["Reranker", "Example"], EXAMPLES + ["Reranker"]),
    (None, list(CLASS_MAPPING)),
])
def test_entries_follow_catalogue_order_in_a_fresh_process(fresh_python, services, named):
    ((names, printed),) = fresh_steps(fresh_python, [(services, None)])
    # Services whose module cannot be loaded here are one printed line each, and absent.
    missing = [name for name in named if name not in names]
    assert names == [name for name in named if name not in missing]
    assert names[:3] == EXAMPLES
    lines = printed.splitlines()
    assert len(lines) == len(missing)
    for line, name in zip(lines, missing):
        assert line.startswith(failure_line(name)) and line.endswith(" - skipping")


@pytest.fixture
def only_examples(isolated_registry):
    """The process-wide registry holding just the three examples; restored afterwards."""
    records = [registry.get(name) for name in EXAMPLES]
    registry.clear()
    for name, record in zip(EXAMPLES, records):
        registry.add(name, record)
    return registry


def test_returns_the_record_and_appends_after_its_entries(only_examples, tmp_path):
    path = tmp_path / "loaded.yaml"
    path.write_text("ray_config:\n- deployment_name: Example\n  num_replicas: 2\n")
    config = AppConfig.from_yaml(path)
    loaded = config.ray_config[0]
    assert config.get_registry(["Example"]) is config
    assert config.ray_config[0] is loaded and loaded.num_replicas == 2
    assert [c.deployment_name for c in config.ray_config] == ["Example"] + EXAMPLES
    config.get_registry([])
    assert [c.deployment_name for c in config.ray_config] == ["Example"] + EXAMPLES * 2


def test_entries_propose_the_constructor_parameters(only_examples):
    config = AppConfig().get_registry(["ExampleStream"])
    assert config.ray_config[:2] == [DeploymentConfig("Example"), DeploymentConfig("ExampleStream")]
    params = config.ray_config[2].params
    optional = registry.get("ExampleWithParams").optional
    assert list(params.items()) == list(optional.items())
    assert all(params[name] is optional[name] for name in optional)
    assert params is not optional


def test_required_parameters_come_first_as_none(only_examples):
    registry.add("Crafted", DeploymentMetadata(required=["b", "a"], optional={"c": [], "a": 5},
                                               name="Crafted"))
    (entry,) = [c for c in AppConfig().get_registry([]).ray_config if c.deployment_name == "Crafted"]
    # A name already proposed keeps its first value.
    assert list(entry.params.items()) == [("b", None), ("a", None), ("c", [])]


def test_failed_module_is_reported_and_the_rest_still_listed(only_examples, monkeypatch, capsys):
    monkeypatch.setitem(CLASS_MAPPING, "Broken", "_quorlin_no_such_module")
    capsys.readouterr()
    config = AppConfig().get_registry(["Broken"])
    assert [c.deployment_name for c in config.ray_config] == EXAMPLES
    assert capsys.readouterr().out == (
        "import Broken from _quorlin_no_such_module failed - No module named "
        "'_quorlin_no_such_module' - skipping\n")


def test_template_reads_back_equal(only_examples, tmp_path):
    path = tmp_path / "template.yaml"
    config = AppConfig().get_registry(["Example"])
    config.to_yaml(path)
    assert path.read_text() == TEMPLATE
    assert AppConfig.from_yaml(path) == config
