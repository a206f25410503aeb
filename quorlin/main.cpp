// quorlin.main: the operator's command line. `list` names the deployable services; `service`
// writes a configuration template for chosen services or serves from a configuration file.
#include "extension/interop.h"

#include <string>

namespace quorlin::main {

namespace py = pybind11;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Used as the help text of the `service` command; its line breaks and trailing spaces are passed
// to click as they stand.
constexpr const char *kServiceDoc =
    "service management commands \n"
    "\n"
    "    Two mutually exclusive modes: \n"
    "\n"
    "    1. Generate config: quorlin.service --list ASR,TTS [--gen-config your_conf.yaml] \n"
    "\n"
    "    2. Run services: quorlin.service --run-config your_conf.yaml \n"
    "\n"
    "    ";

void echo(const Module &m, const std::string &text) { m.get("click").attr("echo")(text); }

// click.UsageError is raised, which click shows as a usage message and ends the command with exit
// status 2.
[[noreturn]] void usage_error(const Module &m, const std::string &text) {
  interop::raise_exception(m.get("click").attr("UsageError")(text));
}

std::string text(py::handle value) { return py::str(value); }

py::object list_services(const Module &m) {
  echo(m, "Supported services:");
  for (py::handle name : m.get("get_all_services")()) {
    echo(m, "  - " + text(name));
  }
  return py::none();
}

// Each element must already be a string, or str.join raises TypeError.
std::string join(py::handle pieces) { return py::str(", ").attr("join")(pieces).cast<std::string>(); }

// Generate mode: the names are checked against the catalogue exactly as given, after trimming.
void generate(const Module &m, py::object gen_config, py::object service_list) {
  // Example: "ASR, TTS ,x" gives "ASR", "TTS" and "x"; a trailing comma as in "ASR," adds an empty
  // name that is judged against the catalogue like any other.
  py::list services;
  for (py::handle piece : service_list.attr("split")(",")) {
    services.append(piece.attr("strip")());
  }
  py::object supported = m.get("get_all_services")();
  py::list invalid_services;
  for (py::handle name : services) {
    if (!interop::contains(supported, name)) {
      invalid_services.append(name);
    }
  }
  // All unsupported names are reported together, alongside the whole catalogue, before anything is
  // written.
  if (!invalid_services.empty()) {
    usage_error(m, "Unsupported services: " + join(invalid_services) + "\nSupported services: " +
                       join(m.get("get_all_services")()) + "\n");
  }
  py::object app_config = m.get("AppConfig")();
  py::object conf_file = m.get("Path")(gen_config);
  // get_registry loads the chosen services and adds an entry for each registered service; to_yaml
  // then opens the path for writing, replacing any file already there.
  app_config.attr("get_registry")(services).attr("to_yaml")(conf_file);
  echo(m, "Configuration template generated at: " + text(gen_config));
  // The text is echoed as typed, not as the trimmed list that was checked.
  echo(m, "Included services: " + text(service_list));
}

void run(const Module &m, py::object run_config) {
  echo(m, "Running services with config: " + text(run_config));
  // from_yaml raises FileNotFoundError for a missing file, though click's Path(exists=True) on
  // --run-config already refuses one before this point.
  py::object app_config = m.get("AppConfig").attr("from_yaml")(run_config);
  py::object app = m.get("FastApiFrontend")(app_config);
  app.attr("start")();
}

py::object service(const Module &m, py::object gen_config, py::object service_list,
                   py::object run_config) {
  // An empty text counts as not given.
  bool listed = interop::truthy(service_list);
  bool configured = interop::truthy(run_config);
  // Example: giving both --run-config a.yaml and --service-list ASR hits the first error, giving
  // neither hits the second; --gen-config always has a value, so it decides nothing here.
  if (configured && listed) {
    usage_error(m, "Cannot specify both --run-config and --service-list");
  }
  if (!configured && !listed) {
    usage_error(m, "Must specify either --run-config or --service-list");
  }
  if (listed) {
    generate(m, gen_config, service_list);
  } else {
    run(m, run_config);
  }
  return py::none();
}

// The test is on the py::object handle, not Python truthiness: the `{}` passed below is a null
// object, so no default is given and click falls back to None.
py::object option(const Module &m, const char *name, py::object type, py::object default_value,
                  const char *help) {
  py::object click_option = m.get("click").attr("option");
  if (default_value) {
    return click_option(name, py::arg("type") = type, py::arg("required") = false,
                        py::arg("default") = default_value, py::arg("help") = help);
  }
  return click_option(name, py::arg("type") = type, py::arg("required") = false,
                      py::arg("help") = help);
}

} // namespace

void body(Module &m) {
  m.import("click");
  m.from_import("pathlib", {"Path"});
  m.from_import("quorlin.schema.config", {"AppConfig"});
  m.from_import("quorlin.api.frontend", {"FastApiFrontend"});
  m.from_import("quorlin.engine.ray.importer", {"get_all_services"});
  py::object click = m.get("click");

  // The group body does nothing; the subcommands are attached through cli.command().
  py::object cli = m.bind(
      "cli", click.attr("group")()(interop::function(
                 m,
                 FunctionSpec{Kind::plain, "cli", {}, {},
                              "One-click deploy service management system for quorlin."},
                 interop::arity<0>("cli", [] { return py::none(); }))));

  m.bind("list", cli.attr("command")()(interop::function(
                     m, FunctionSpec{Kind::plain, "list", {}, {}, "List all supported services"},
                     interop::arity<0>("list", [m] { return list_services(m); }))));

  // Applied innermost first, as decorators stacked above the function are: click lists the
  // options in the order written.
  py::object service_fn = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "service",
                   {param("gen_config"), param("service_list"), param("run_config")},
                   {},
                   kServiceDoc},
      interop::arity<3>("service", [m](py::object gen_config, py::object service_list,
                                       py::object run_config) {
        return service(m, gen_config, service_list, run_config);
      }));
  service_fn = option(m, "--run-config", click.attr("Path")(py::arg("exists") = true), {},
                      "Path to the service configuration file")(service_fn);
  service_fn = option(m, "--service-list", m.get("str"), {},
                      "Comma-separated service to include (e.g., --service-list ASR,TTS)")(
      service_fn);
  // With this default, generate mode always has a file path even when --gen-config is left out.
  service_fn = option(m, "--gen-config", click.attr("Path")(), py::str("default_config.yaml"),
                      "Generate a service config template file")(service_fn);
  m.bind("service", cli.attr("command")()(service_fn));

  // Only when the module runs as a script does cli() parse the command line; click then ends the
  // process itself when the command finishes.
  if (m.name() == "__main__") {
    cli();
  }
}

} // namespace quorlin::main
