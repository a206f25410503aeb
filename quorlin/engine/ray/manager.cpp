// quorlin.engine.ray.manager: starts Ray Serve and runs every enabled configured service as a
// Serve application of its own, in list order.
#include "extension/interop.h"

namespace quorlin::engine::ray::manager {

namespace py = pybind11;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

void log_info(const Module &m, const std::string &text) {
  m.get("logger").attr("info")(py::str(text));
}

// One entry: load its module (which registers it), look it up, then run it unless `enable` is
// the boolean false itself. Nothing is caught: a failure ends the loop with the entries before
// it left running.
void deploy(const Module &m, py::object config) {
  py::object deployment_name = config.attr("deployment_name");
  std::string name = py::str(deployment_name);
  m.get("DynamicImporter").attr("get_class")(deployment_name);
  py::object app = m.get("registry").attr("get")(deployment_name);
  if (app.is_none()) {
    PyErr_SetString(PyExc_ValueError, ("Deployment " + name + " not found in registry.").c_str());
    throw py::error_already_set();
  }
  if (py::object(config.attr("enable")).is(py::bool_(false))) {
    log_info(m, "Deployment " + name + " is disabled, skipping...");
    return;
  }
  py::object app_name = app.attr("app_name");
  log_info(m, "Deploying " + name + " with name " + std::string(py::str(app_name)) + "...");
  // A count equal to 0.0 is left out so that Ray's own default applies.
  py::dict ray_actor_options;
  py::float_ zero(0.0);
  if (interop::compare(config.attr("num_cpus"), Py_NE, zero)) {
    ray_actor_options["num_cpus"] = config.attr("num_cpus");
  }
  if (interop::compare(config.attr("num_gpus"), Py_NE, zero)) {
    ray_actor_options["num_gpus"] = config.attr("num_gpus");
  }
  py::object deployment =
      app.attr("deployment")
          .attr("options")(py::arg("num_replicas") = config.attr("num_replicas"),
                           py::arg("ray_actor_options") = ray_actor_options);
  py::object handle = interop::call_spread(deployment.attr("bind"), config.attr("params"));
  m.get("serve").attr("run")(handle, py::arg("name") = app_name,
                             py::arg("route_prefix") = py::str("/") + app_name.attr("lower")());
}

py::object ray_manager_init(const Module &m, py::object self, py::object deployment_list) {
  log_info(m, "Initializing Ray Serve...");
  m.get("serve").attr("start")(py::arg("proxy_location") = "Disabled");
  self.attr("deployment_list") = deployment_list;
  for (py::handle config : deployment_list) {
    deploy(m, py::reinterpret_borrow<py::object>(config));
  }
  return py::none();
}

py::object make_ray_manager(Module &m) {
  py::dict ns;
  ns["__init__"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "RayManager.__init__",
                   {param("self"), param("deployment_list", m.get("List")[m.get("DeploymentConfig")])}},
      interop::arity<2>("RayManager.__init__", [m](py::object self, py::object deployment_list) {
        return ray_manager_init(m, self, deployment_list);
      }));
  ns["stop"] = interop::function(m, FunctionSpec{Kind::plain, "RayManager.stop", {param("self")}},
                                 interop::arity<1>("RayManager.stop", [m](py::object) {
                                   log_info(m, "Shutting down Ray Serve...");
                                   return py::none();
                                 }));
  return interop::new_class(m, "RayManager", py::tuple(), ns);
}

} // namespace

void body(Module &m) {
  m.from_import("ray", {"serve"});
  m.from_import("quorlin.schema.config", {"DeploymentConfig"});
  m.from_import("typing", {"List"});
  m.from_import("quorlin.engine.ray.importer", {"DynamicImporter"});
  m.from_import("quorlin.engine.ray.utils", {"logger"});
  m.from_import("quorlin.engine.ray.register", {"registry"});
  m.bind("RayManager", make_ray_manager(m));
}

} // namespace quorlin::engine::ray::manager
