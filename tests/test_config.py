"""quorlin.schema.config: the three records and the YAML file form of AppConfig."""
import dataclasses
import inspect
import os
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest
import yaml
from ray import serve

from quorlin.schema.config import AppConfig, DeploymentConfig, DeploymentMetadata

EXAMPLE_FILE = """\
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
"""


def write(tmp_path, text, name="conf.yaml"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


@pytest.mark.parametrize("cls, expected", [
    (DeploymentConfig, [("deployment_name", str, None), ("num_replicas", Optional[int], 1),
                        ("enable", Optional[bool], True), ("num_cpus", Optional[float], 0.0),
                        ("num_gpus", Optional[float], 0.0), ("params", Dict[Any, Any], dict)]),
    (DeploymentMetadata, [("required", List[str], list), ("optional", Dict[str, Any], dict),
                          ("annotations", Dict[str, str], dict), ("docstring", str, ""),
                          ("name", str, ""), ("app_name", str, ""),
                          ("deployment", Optional[serve.Deployment], None)]),
    (AppConfig, [("host", str, "localhost"), ("port", int, 8001), ("log_level", str, "info"),
                 ("allow_cors", bool, False), ("version", str, "0.1.1"),
                 ("ray_config", List[DeploymentConfig], list)]),
])
def test_record_fields_types_and_defaults(cls, expected):
    got = []
    for f in dataclasses.fields(cls):
        if f.default_factory is not dataclasses.MISSING:
            default = f.default_factory
        elif f.default is dataclasses.MISSING:
            default = None
        else:
            default = f.default
        got.append((f.name, f.type, default))
    assert got == expected
    params = inspect.signature(cls).parameters
    assert list(params) == [name for name, _, _ in expected]
    assert cls.__dataclass_params__.order is False and cls.__dataclass_params__.frozen is False


def test_app_config_method_kinds_and_signatures():
    assert isinstance(vars(AppConfig)["_from_dict"], classmethod)
    assert isinstance(vars(AppConfig)["from_yaml"], classmethod)
    assert str(inspect.signature(AppConfig._from_dict)) == "(data: dict)"
    assert str(inspect.signature(AppConfig.from_yaml)) == "(file_path)"
    assert str(inspect.signature(AppConfig._to_dict)) == "(self) -> dict"
    sig = inspect.signature(AppConfig.to_yaml)
    assert list(sig.parameters) == ["self", "file_path"]
    assert sig.parameters["file_path"].annotation.__args__ == (str, Path)
    sig = inspect.signature(AppConfig.get_registry)
    assert sig.parameters["services"].default is None
    assert sig.parameters["services"].annotation == Optional[List[str]]


def test_deployment_config_defaults_equality_and_no_hash():
    a, b = DeploymentConfig("Example"), DeploymentConfig("Example")
    assert (a.num_replicas, a.enable, a.num_cpus, a.num_gpus, a.params) == (1, True, 0.0, 0.0, {})
    assert a == b and a.params is not b.params
    assert AppConfig().ray_config is not AppConfig().ray_config
    assert repr(a) == ("DeploymentConfig(deployment_name='Example', num_replicas=1, enable=True, "
                       "num_cpus=0.0, num_gpus=0.0, params={})")
    for record in (a, AppConfig(), DeploymentMetadata()):
        with pytest.raises(TypeError, match="unhashable type"):
            hash(record)
    with pytest.raises(TypeError):
        DeploymentConfig()

    class Sub(DeploymentConfig):
        pass

    assert a != Sub("Example")
    a.num_replicas = "3"  # stored unchanged, no validation
    assert a.num_replicas == "3"


def test_written_file_for_default_config_with_example(tmp_path):
    path = tmp_path / "out.yaml"
    AppConfig(ray_config=[DeploymentConfig("Example")]).to_yaml(path)
    assert path.read_text(encoding="utf-8") == EXAMPLE_FILE
    AppConfig().to_yaml(str(path))
    assert path.read_text() == EXAMPLE_FILE.split("ray_config:")[0] + "ray_config: []\n"


@pytest.mark.parametrize("text", [
    "ray_config:\n- deployment_name: Example\n",
    EXAMPLE_FILE,
])
def test_short_and_full_files_load_equal(tmp_path, text):
    assert AppConfig.from_yaml(write(tmp_path, text)) == AppConfig(
        ray_config=[DeploymentConfig("Example")])


def test_round_trip_of_params_values(tmp_path):
    params = {"text": "héllo wörld", "empty": "", "quoted": "yes", "number_text": "1.0",
              "int": -7, "float": 2.5, "zero": 0.0, "flag": False, "none": None,
              "nested": [1, [2, "x"], {"k": None, "l": [True]}], "mapping": {"a": {"b": 1.0}}}
    original = AppConfig(host="0.0.0.0", port=9000, log_level="debug", allow_cors=True,
                         version="2.3.4",
                         ray_config=[DeploymentConfig("ExampleWithParams", 2, False, 1.5, 0.5,
                                                      params),
                                     DeploymentConfig("Example")])
    path = tmp_path / "round.yaml"
    original.to_yaml(path)
    assert "héllo wörld" in path.read_text(encoding="utf-8")  # written unescaped
    loaded = AppConfig.from_yaml(path)
    assert loaded == original
    assert AppConfig.from_yaml(str(path)) == AppConfig.from_yaml(Path(path))


@pytest.mark.parametrize("text, check", [
    ("{}", lambda c: c == AppConfig()),
    ("ray_config: {}", lambda c: c.ray_config == []),
    ("version: 1.0", lambda c: c.version == 1.0 and isinstance(c.version, float)),
    ("version: 0.1.1", lambda c: c.version == "0.1.1"),
    ("port: '8001'", lambda c: c.port == "8001"),
    ("ray_config:\n- {deployment_name: X, enable: no}", lambda c: c.ray_config[0].enable is False),
    ("ray_config:\n- {deployment_name: X, enable: 'no'}", lambda c: c.ray_config[0].enable == "no"),
    ("ray_config:\n- {deployment_name: X, num_cpus: }", lambda c: c.ray_config[0].num_cpus is None),
])
def test_values_load_as_yaml_resolves_them(tmp_path, text, check):
    assert check(AppConfig.from_yaml(write(tmp_path, text)))


def test_from_dict_converts_entries_in_the_callers_mapping():
    data = {"port": 1, "ray_config": [{"deployment_name": "Example"}]}
    result = AppConfig._from_dict(data)
    assert data["ray_config"] == [DeploymentConfig("Example")]
    assert result.ray_config == data["ray_config"]
    with pytest.raises(TypeError):
        AppConfig._from_dict(data)  # the entries are records now, not mappings

    untouched = {"port": 2}
    assert AppConfig._from_dict(untouched).port == 2 and untouched == {"port": 2}

    failing = {"ray_config": [{"deployment_name": "A"}, {"bogus": 1}]}
    with pytest.raises(TypeError):
        AppConfig._from_dict(failing)
    assert failing == {"ray_config": [{"deployment_name": "A"}, {"bogus": 1}]}


def test_missing_file_message_shows_normalised_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for given, shown in [("./missing.yaml", "missing.yaml"),
                         ("sub//missing.yaml/", "sub/missing.yaml"),
                         (Path("missing.yaml"), "missing.yaml")]:
        with pytest.raises(FileNotFoundError) as info:
            AppConfig.from_yaml(given)
        assert str(info.value) == "Config file not found: " + shown
    os.symlink(tmp_path / "nowhere.yaml", tmp_path / "dangling.yaml")
    with pytest.raises(FileNotFoundError, match="^Config file not found: dangling.yaml$"):
        AppConfig.from_yaml("dangling.yaml")


LOAD_FAILURES = [
    ("empty document", "", TypeError),
    ("only comments", "# nothing here\n", TypeError),
    ("top-level sequence", "- a\n- b\n", TypeError),
    ("top-level number", "5\n", TypeError),
    ("top-level boolean", "true\n", TypeError),
    ("top-level text", "hello\n", TypeError),
    ("text containing the key", "xx ray_config xx\n", TypeError),
    ("unknown top-level key", "bogus: 1\n", TypeError),
    ("ray_config null", "ray_config:\n", TypeError),
    ("ray_config number", "ray_config: 3\n", TypeError),
    ("ray_config boolean", "ray_config: true\n", TypeError),
    ("ray_config mapping", "ray_config: {a: 1}\n", TypeError),
    ("ray_config text", "ray_config: abc\n", TypeError),
    ("entry not a mapping", "ray_config:\n- Example\n", TypeError),
    ("entry without name", "ray_config:\n- num_replicas: 2\n", TypeError),
    ("entry unknown key", "ray_config:\n- {deployment_name: X, replicas: 2}\n", TypeError),
    ("entry non-text key", "ray_config:\n- {deployment_name: X, 1: 2}\n", TypeError),
    ("invalid YAML", "host: [unclosed\n", yaml.YAMLError),
    ("two documents", "host: a\n---\nhost: b\n", yaml.YAMLError),
    ("refused tag", "host: !!python/tuple [1, 2]\n", yaml.YAMLError),
    ("not UTF-8", b"host: \xff\xfe\n", UnicodeDecodeError),
]


@pytest.mark.parametrize("case, text, error", LOAD_FAILURES, ids=[c[0] for c in LOAD_FAILURES])
def test_load_failures(tmp_path, case, text, error):
    with pytest.raises(error):
        AppConfig.from_yaml(write(tmp_path, text))


def test_directory_is_refused_by_open(tmp_path):
    with pytest.raises(IsADirectoryError):
        AppConfig.from_yaml(tmp_path)


def test_to_dict_shares_params_and_builds_new_containers():
    record = DeploymentConfig("Example", params={"a": 1})
    cfg = AppConfig(ray_config=[record])
    data = cfg._to_dict()
    assert list(data) == ["host", "port", "log_level", "allow_cors", "version", "ray_config"]
    assert list(data["ray_config"][0]) == ["deployment_name", "num_replicas", "enable",
                                           "num_cpus", "num_gpus", "params"]
    assert data["ray_config"] is not cfg.ray_config
    data["ray_config"][0]["params"]["b"] = 2
    assert record.params == {"a": 1, "b": 2}


def test_to_dict_takes_enum_values_and_leaves_tuples():
    import enum

    class Color(enum.Enum):
        RED = "red"

    cfg = AppConfig(host=Color.RED, version=(1, 2))
    data = cfg._to_dict()
    assert data["host"] == "red" and data["version"] == (1, 2)


def test_failure_before_writing_leaves_file_unchanged(tmp_path):
    path = write(tmp_path, "keep me\n")
    cfg = AppConfig()
    del cfg.ray_config  # reading the field fails inside _to_dict
    with pytest.raises(AttributeError):
        cfg.to_yaml(path)
    assert path.read_text() == "keep me\n"


def test_missing_directory_fails_when_opening(tmp_path):
    with pytest.raises(FileNotFoundError):
        AppConfig().to_yaml(tmp_path / "no" / "such" / "dir.yaml")


def test_tuple_is_written_with_a_tag_that_loading_refuses(tmp_path):
    path = tmp_path / "tagged.yaml"
    AppConfig(ray_config=[DeploymentConfig("X", params={"t": (1, 2)})]).to_yaml(path)
    assert "!!python/tuple" in path.read_text()
    with pytest.raises(yaml.constructor.ConstructorError):
        AppConfig.from_yaml(path)


def test_dumper_failing_part_way_leaves_what_was_written(tmp_path):
    class Unwritable:
        def __reduce_ex__(self, protocol):
            raise RuntimeError("cannot represent")

    path = write(tmp_path, "old content that the failed write replaces\n")
    with pytest.raises(RuntimeError, match="cannot represent"):
        AppConfig(ray_config=[DeploymentConfig("X", params={"bad": Unwritable()})]).to_yaml(path)
    # The file was opened (truncated) before the dumper failed, and closed afterwards.
    assert "old content" not in path.read_text()
