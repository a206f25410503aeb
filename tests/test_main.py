"""The command line: the group and its two commands as click presents them, every check of
`service` with its exact usage-error text, template generation in the working directory, and
run mode handing a loaded configuration to the front end. Where the process's own output or
exit status matters, the command runs as the operator runs it, `python -m quorlin.main`."""
import inspect
import os
import socket
import subprocess
import sys
from pathlib import Path

import click
import pytest
from click.testing import CliRunner

import quorlin
import quorlin.main as main
from quorlin.schema.config import AppConfig
from support import free_port

REPO = Path(__file__).resolve().parent.parent
EXAMPLE_YAML = REPO / "examples" / "example.yaml"
CATALOGUE = ["Example", "ExampleStream", "ExampleWithParams", "Embedding", "Reranker"]
BANNER = quorlin.GREEN + quorlin.ASCII_LOGO + quorlin.END_COLOR + "\n"
# The interpreter names the class in this message from CPython 3.10 on.
UNEXPECTED_BOGUS = ("AppConfig." if sys.version_info >= (3, 10) else "") + \
    "__init__() got an unexpected keyword argument 'bogus'"
SERVICE_DOC = (
    "service management commands \n"
    "\n"
    "    Two mutually exclusive modes: \n"
    "\n"
    "    1. Generate config: quorlin.service --list ASR,TTS [--gen-config your_conf.yaml] \n"
    "\n"
    "    2. Run services: quorlin.service --run-config your_conf.yaml \n"
    "\n"
    "    "
)


def run_cli(*args, cwd, timeout=120):
    env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0", RAY_ADDRESS="local")
    return subprocess.run([sys.executable, "-m", "quorlin.main", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def invoke(*args, standalone=True):
    return CliRunner().invoke(main.cli, list(args), standalone_mode=standalone)


class FakeFrontend:
    """Stands in for the front end in run mode: records what the command gives it."""
    made = []

    def __init__(self, app_config):
        self.app_config = app_config
        self.started = 0
        FakeFrontend.made.append(self)

    def start(self):
        self.started += 1


@pytest.fixture
def fake_frontend(monkeypatch):
    FakeFrontend.made = []
    monkeypatch.setattr(main, "FastApiFrontend", FakeFrontend)
    return FakeFrontend


def test_group_and_commands():
    assert isinstance(main.cli, click.Group)
    assert main.cli.name == "cli"
    assert main.cli.help == "One-click deploy service management system for quorlin."
    assert list(main.cli.commands) == ["list", "service"]
    assert main.cli.commands["list"] is main.list
    assert main.cli.commands["service"] is main.service
    assert main.list.help == "List all supported services"
    assert main.list.params == []
    # click keeps the function's own docstring; it cleans it only for display.
    assert main.service.callback.__doc__ == SERVICE_DOC
    assert main.service.callback.__name__ == "service"
    assert list(inspect.signature(main.service.callback).parameters) == [
        "gen_config", "service_list", "run_config"]


def test_service_options():
    options = main.service.params
    assert [o.opts for o in options] == [["--gen-config"], ["--service-list"], ["--run-config"]]
    assert [o.name for o in options] == ["gen_config", "service_list", "run_config"]
    assert [o.help for o in options] == [
        "Generate a service config template file",
        "Comma-separated service to include (e.g., --service-list ASR,TTS)",
        "Path to the service configuration file",
    ]
    assert [o.required for o in options] == [False, False, False]
    # An option without a default holds whatever click keeps for "not given".
    not_given = click.Option(["--not-given"]).default
    assert [o.default for o in options] == ["default_config.yaml", not_given, not_given]
    assert [o.secondary_opts for o in options] == [[], [], []]
    assert [o.envvar for o in options] == [None, None, None]
    assert [bool(o.show_default) for o in options] == [False, False, False]
    gen, listed, run = options
    assert isinstance(gen.type, click.Path) and not gen.type.exists
    assert listed.type is click.STRING
    assert isinstance(run.type, click.Path) and run.type.exists


def test_list_prints_the_catalogue():
    result = invoke("list")
    assert result.exit_code == 0
    assert result.output == "Supported services:\n" + "".join(f"  - {n}\n" for n in CATALOGUE)


UNSUPPORTED_TAIL = "\nSupported services: " + ", ".join(CATALOGUE) + "\n"


@pytest.mark.parametrize("args, message", [
    ([], "Must specify either --run-config or --service-list"),
    (["--service-list", ""], "Must specify either --run-config or --service-list"),
    (["--gen-config", "x.yaml"], "Must specify either --run-config or --service-list"),
    (["--service-list", "Example", "--run-config", str(EXAMPLE_YAML)],
     "Cannot specify both --run-config and --service-list"),
    (["--service-list", "Example,"], "Unsupported services: " + UNSUPPORTED_TAIL),
    (["--service-list", "example, Rerank"], "Unsupported services: example, Rerank"
     + UNSUPPORTED_TAIL),
    (["--service-list", "Example, ,Nope,Example"], "Unsupported services: , Nope"
     + UNSUPPORTED_TAIL),
])
def test_service_usage_errors(args, message, tmp_path, monkeypatch, fake_frontend):
    monkeypatch.chdir(tmp_path)
    result = invoke("service", *args, standalone=False)
    assert type(result.exception) is click.UsageError
    assert result.exception.message == message
    # No template is written and nothing is started.
    assert list(tmp_path.iterdir()) == []
    assert fake_frontend.made == []
    # In standalone mode click reports it with the usage-error status.
    result = invoke("service", *args)
    assert result.exit_code == 2
    assert result.output.endswith("Error: " + message + "\n")


def test_missing_run_config_is_clicks_path_error_before_any_check(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = invoke("service", "--service-list", "Example", "--run-config", "missing.yaml")
    assert result.exit_code == 2
    assert "Invalid value for '--run-config': " in result.output
    assert "'missing.yaml' does not exist." in result.output
    assert "Cannot specify both" not in result.output
    assert list(tmp_path.iterdir()) == []


def test_generate_mode_trims_names_and_echoes_the_raw_value(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    once = invoke("service", "--service-list", "Example", "--gen-config", "once.yaml")
    assert once.exit_code == 0, once.output
    assert once.output == ("Configuration template generated at: once.yaml\n"
                           "Included services: Example\n")
    raw = "  Example , Example,ExampleStream "
    twice = invoke("service", "--service-list", raw, "--gen-config", "twice.yaml")
    assert twice.exit_code == 0, twice.output
    assert twice.output.splitlines()[-1] == "Included services: " + raw
    # The template lists every service registered by then, whichever of them were named.
    assert (tmp_path / "twice.yaml").read_text() == (tmp_path / "once.yaml").read_text()
    loaded = AppConfig.from_yaml(tmp_path / "once.yaml")
    names = [entry.deployment_name for entry in loaded.ray_config]
    assert names[:3] == ["Example", "ExampleStream", "ExampleWithParams"]


def test_gen_config_in_a_missing_directory_fails_without_echo(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = invoke("service", "--service-list", "Example", "--gen-config",
                    str(tmp_path / "no" / "such" / "dir.yaml"))
    assert type(result.exception) is FileNotFoundError
    assert result.exit_code == 1
    assert result.output == ""


@pytest.mark.parametrize("extra", [
    [],
    ["--service-list", ""],
    ["--gen-config", "keep.yaml"],
])
def test_run_mode_hands_the_configuration_to_the_front_end(extra, tmp_path, monkeypatch,
                                                           fake_frontend):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "keep.yaml").write_text("untouched\n")
    result = invoke("service", "--run-config", str(EXAMPLE_YAML), *extra)
    assert result.exit_code == 0, result.output
    assert result.output == f"Running services with config: {EXAMPLE_YAML}\n"
    [frontend] = fake_frontend.made
    assert frontend.app_config == AppConfig.from_yaml(EXAMPLE_YAML)
    assert frontend.started == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.yaml"]
    assert (tmp_path / "keep.yaml").read_text() == "untouched\n"


def test_run_mode_failure_propagates_after_the_echo(tmp_path, fake_frontend):
    bad = tmp_path / "bad.yaml"
    bad.write_text("bogus: 1\n")
    result = invoke("service", "--run-config", str(bad))
    assert type(result.exception) is TypeError
    assert str(result.exception) == UNEXPECTED_BOGUS
    assert result.exit_code == 1
    assert result.output == f"Running services with config: {bad}\n"
    assert fake_frontend.made == []


# As the operator runs it: the banner first, click's exit statuses, the files in the working
# directory.


def test_generate_mode_writes_the_template_in_the_working_directory(tmp_path):
    (tmp_path / "default_config.yaml").write_text("old\n")
    proc = run_cli("service", "--service-list", "Example", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (BANNER + "Configuration template generated at: default_config.yaml\n"
                           "Included services: Example\n")
    # A fresh process registers the three example services of one module: the shipped
    # example configuration is that template.
    assert (tmp_path / "default_config.yaml").read_text() == EXAMPLE_YAML.read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["default_config.yaml"]


def test_usage_error_exit_status_and_banner(tmp_path):
    proc = run_cli("service", "--service-list", "Example,", cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.stdout == BANNER
    assert proc.stderr == (
        "Usage: python -m quorlin.main service [OPTIONS]\n"
        "Try 'python -m quorlin.main service --help' for help.\n\n"
        "Error: Unsupported services: " + UNSUPPORTED_TAIL + "\n")
    assert list(tmp_path.iterdir()) == []


def test_list_as_the_operator_runs_it(tmp_path):
    proc = run_cli("list", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == BANNER + "Supported services:\n" + "".join(f"  - {n}\n"
                                                                     for n in CATALOGUE)


def test_bad_configuration_ends_the_command_before_serving(tmp_path):
    port = free_port()
    bad = tmp_path / "bad.yaml"
    bad.write_text(f"host: 127.0.0.1\nport: {port}\nbogus: 1\n")
    proc = run_cli("service", "--run-config", str(bad), cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stdout == BANNER + f"Running services with config: {bad}\n"
    assert proc.stderr.endswith("\nTypeError: " + UNEXPECTED_BOGUS + "\n")
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0
