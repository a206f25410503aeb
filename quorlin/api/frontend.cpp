// quorlin.api.frontend: turns an application configuration into a running HTTP service:
// deploys the configured services, builds the web application and serves it with uvicorn.
#include "extension/interop.h"

#include <string>

namespace quorlin::api::frontend {

namespace py = pybind11;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Copies five settings from the config, then sets use_ray to true only for a ray_config that is
// neither None nor empty; an empty list, for example, leaves ray_manager unset.
py::object init(const Module &m, py::object self, py::object app_config) {
  for (const char *name : {"host", "port", "log_level", "allow_cors", "version"}) {
    py::setattr(self, name, app_config.attr(name));
  }
  py::object ray_config = app_config.attr("ray_config");
  bool use_ray = ray_config.is_none() ? false : py::len(ray_config) > 0;
  py::setattr(self, "use_ray", py::bool_(use_ray));
  if (interop::truthy(self.attr("use_ray"))) {
    // Deploys every enabled service before the application exists: no request is served
    // until all of them have been handled.
    py::setattr(self, "ray_manager", m.get("RayManager")(app_config.attr("ray_config")));
  }
  // The app is built last, after any deployment, and is called through self so that a subclass's
  // _create_app is the one used.
  py::setattr(self, "app", self.attr("_create_app")());
  return py::none();
}

py::object start(const Module &m, py::object self) {
  py::object uvicorn = m.get("uvicorn");
  // Idle connections are closed after a keep-alive timeout of 5 seconds.
  py::object config = uvicorn.attr("Config")(
      py::arg("app") = self.attr("app"), py::arg("host") = self.attr("host"),
      py::arg("port") = self.attr("port"), py::arg("log_level") = self.attr("log_level"),
      py::arg("timeout_keep_alive") = 5);
  // Blocks the calling thread until the server shuts down.
  uvicorn.attr("Server")(config).attr("run")();
  return py::none();
}

py::object create_app(const Module &m, py::object self) {
  // The title and description are fixed; only the version comes from the config.
  py::object app = m.get("FastAPI")(py::arg("title") = "OpenAI API",
                                    py::arg("description") = "The OpenAI REST API.",
                                    py::arg("version") = self.attr("version"));
  // The "/v1" router is attached before any middleware, and CORS is added only when allow_cors is
  // truthy.
  m.get("include_routers")(app);
  if (interop::truthy(self.attr("allow_cors"))) {
    self.attr("_add_cors_middleware")(app);
  }
  return app;
}

py::object add_cors_middleware(const Module &m, py::object app) {
  py::list origins;
  origins.append("http://0.0.0.0");
  m.get("logger").attr("warning")("Adding CORS for the following origins: " +
                                  std::string(py::str(origins)));
  py::list every;
  every.append("*");
  // Credentials, every method and every header are allowed for that origin.
  app.attr("add_middleware")(m.get("CORSMiddleware"), py::arg("allow_origins") = origins,
                             py::arg("allow_credentials") = true,
                             py::arg("allow_methods") = every,
                             py::arg("allow_headers") = py::list(every));
  return py::none();
}

// Wraps impl as a plain Python function under qualname, which is the form every method of the
// class takes.
py::object method(const Module &m, const char *qualname, std::vector<interop::Param> params,
                  interop::Impl impl) {
  return interop::function(m, FunctionSpec{Kind::plain, qualname, std::move(params)},
                           std::move(impl));
}

py::object make_frontend(const Module &m) {
  using interop::arity;
  py::dict ns;
  // Each lambda captures m by value, so the methods read module-level names such as RayManager
  // when they are called, not when the class is built.
  ns["__init__"] = method(
      m, "FastApiFrontend.__init__", {param("self"), param("app_config", m.get("AppConfig"))},
      arity<2>("FastApiFrontend.__init__",
               [m](py::object self, py::object app_config) { return init(m, self, app_config); }));
  // Runs when the interpreter destroys the object, a half-built one included.
  ns["__del__"] = method(m, "FastApiFrontend.__del__", {param("self")},
                         arity<1>("FastApiFrontend.__del__",
                                  [](py::object self) { return self.attr("stop")(); }));
  ns["start"] = method(m, "FastApiFrontend.start", {param("self")},
                       arity<1>("FastApiFrontend.start",
                                [m](py::object self) { return start(m, self); }));
  // The Serve applications outlive the front end: they are Ray's to end.
  ns["stop"] = method(m, "FastApiFrontend.stop", {param("self")},
                      arity<1>("FastApiFrontend.stop", [](py::object) { return py::none(); }));
  ns["_create_app"] = method(m, "FastApiFrontend._create_app", {param("self")},
                             arity<1>("FastApiFrontend._create_app",
                                      [m](py::object self) { return create_app(m, self); }));
  ns["_add_cors_middleware"] = method(
      m, "FastApiFrontend._add_cors_middleware",
      {param("self"), param("app", m.get("FastAPI"))},
      arity<2>("FastApiFrontend._add_cors_middleware",
               [m](py::object, py::object app) { return add_cors_middleware(m, app); }));
  // The class has no base classes: the namespace alone defines it.
  return interop::new_class(m, "FastApiFrontend", py::tuple(), ns);
}

} // namespace

void body(Module &m) {
  m.import("uvicorn");
  m.from_import("fastapi", {"FastAPI"});
  m.from_import("fastapi.middleware.cors", {"CORSMiddleware"});
  m.from_import("quorlin.api.router", {"include_routers"});
  m.from_import("quorlin.schema.config", {"AppConfig"});
  // This is imported whether or not the config asks for Ray; it is called only when use_ray is
  // true.
  m.from_import("quorlin.engine.ray.manager", {"RayManager"});
  m.from_import("quorlin.engine.ray.utils", {"logger"});
  m.bind("FastApiFrontend", make_frontend(m));
}

} // namespace quorlin::api::frontend
