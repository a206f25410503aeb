// quorlin.schema.config: the configuration records and the YAML file form of the application
// configuration, and configuration template generation.
#include "extension/interop.h"
#include "extension/records.h"

namespace quorlin::schema::config {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Builds a typing generic such as Dict[Any, Any] from a name that body has already bound.
py::object subscript(const Module &m, const char *generic, py::object args) {
  return m.get(generic)[args];
}

// Only deployment_name lacks a default; num_cpus and num_gpus default to 0.0, which the manager
// takes as "leave Ray's own default".
py::object make_deployment_config(Module &m) {
  py::object optional = m.get("Optional");
  return interop::make_record(
      m, "DeploymentConfig",
      {
          {"deployment_name", builtin("str")},
          {"num_replicas", optional[builtin("int")], py::int_(1)},
          {"enable", optional[builtin("bool")], py::bool_(true)},
          {"num_cpus", optional[builtin("float")], py::float_(0.0)},
          {"num_gpus", optional[builtin("float")], py::float_(0.0)},
          {"params", subscript(m, "Dict", py::make_tuple(m.get("Any"), m.get("Any"))), {},
           builtin("dict")},
      });
}

// Filled in by register_class; `deployment` stays None until the class has been wrapped by
// serve.deployment.
py::object make_deployment_metadata(Module &m) {
  py::object str = builtin("str");
  return interop::make_record(
      m, "DeploymentMetadata",
      {
          {"required", subscript(m, "List", str), {}, builtin("list")},
          {"optional", subscript(m, "Dict", py::make_tuple(str, m.get("Any"))), {},
           builtin("dict")},
          {"annotations", subscript(m, "Dict", py::make_tuple(str, str)), {}, builtin("dict")},
          {"docstring", str, py::str("")},
          {"name", str, py::str("")},
          {"app_name", str, py::str("")},
          {"deployment", m.get("Optional")[m.get("serve").attr("Deployment")], py::none()},
      });
}

// Loading: the "ray_config" entries become records before the whole mapping is spread into
// the class. The caller's mapping is only changed once every entry has been built.
py::object from_dict(const Module &m, py::object cls, py::object data) {
  // Example: {"port": 9000, "ray_config": [{"deployment_name": "TTS"}]} becomes
  // AppConfig(port=9000, ray_config=[DeploymentConfig(deployment_name="TTS")]).
  py::str key("ray_config");
  if (interop::contains(data, key)) {
    py::list entries;
    py::object deployment_config = m.get("DeploymentConfig");
    // A ray_config key written with no value loads as None, and iterating it raises TypeError
    // here.
    for (py::handle item : py::iter(data[key])) {
      entries.append(interop::call_spread(deployment_config, item));
    }
    data[key] = entries;
  }
  return interop::call_spread(cls, data);
}

py::object from_yaml(const Module &m, py::object cls, py::object file_path) {
  py::object path = m.get("pathlib").attr("Path")(file_path);
  // Existence is checked first so that the error names the path that was given.
  if (!path.attr("exists")().cast<bool>()) {
    std::string text = py::str(path);
    PyErr_SetString(PyExc_FileNotFoundError, ("Config file not found: " + text).c_str());
    throw py::error_already_set();
  }
  py::object data;
  interop::with_block(path.attr("open")("r", py::arg("encoding") = "utf-8"),
                      [&](py::object f) { data = m.get("yaml").attr("safe_load")(f); });
  return cls.attr("_from_dict")(data);
}

// Records become mappings and lists are rebuilt; every other value, mappings included, is
// handed back as the very object, so the written file shows the records' own `params`.
py::object serialize(const Module &m, py::handle obj) {
  // Lists are checked first so that ray_config's records are converted one by one; tuples are not
  // lists and pass through unchanged.
  if (py::isinstance<py::list>(obj)) {
    py::list out;
    for (py::handle item : obj) {
      out.append(serialize(m, item));
    }
    return std::move(out);
  }
  // Each field is read by name and converted recursively, so DeploymentConfig records inside
  // AppConfig also become mappings.
  if (m.get("is_dataclass")(obj).cast<bool>()) {
    py::dict result;
    for (py::handle f : m.get("fields")(obj)) {
      py::object name = f.attr("name");
      result[name] = serialize(m, py::getattr(obj, name));
    }
    return std::move(result);
  }
  if (py::isinstance(obj, m.get("Enum"))) {
    return obj.attr("value");
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object to_yaml(const Module &m, py::object self, py::object file_path) {
  // sort_keys=False keeps the fields in declaration order, host first and ray_config last;
  // default_flow_style=False writes block style rather than inline braces.
  py::object data = self.attr("_to_dict")();
  interop::with_block(m.get("open")(file_path, "w", py::arg("encoding") = "utf-8"),
                      [&](py::object f) {
                        m.get("yaml").attr("dump")(data, f, py::arg("sort_keys") = false,
                                                   py::arg("allow_unicode") = true,
                                                   py::arg("default_flow_style") = false);
                      });
  return py::none();
}

// Template generation: load the named services' modules, then one entry per registered
// service whose `params` propose every constructor parameter (those without default first,
// as none).
py::object get_registry(const Module &m, py::object self, py::object services) {
  // Looked up at each call rather than bound when this module loads.
  py::object registry = interop::import_attr("quorlin.engine.ray.register", "registry");
  py::object importer = interop::import_attr("quorlin.engine.ray.importer", "DynamicImporter");
  importer.attr("get_all_classes")(services);
  // Every name in the registry is used, not only the requested services, so classes registered
  // earlier in the process also get entries.
  py::object keys = registry.attr("keys")();
  py::object deployment_config_cls = m.get("DeploymentConfig");
  for (py::handle key : keys) {
    py::object deployment_config = deployment_config_cls(key);
    py::object app = registry.attr("get")(key);
    py::object params = deployment_config.attr("params");
    // Example: __init__(self, model_path, device="cpu") gives params {"model_path": None,
    // "device": "cpu"}; a name already in params is never overwritten.
    for (py::handle name : app.attr("required")) {
      if (!interop::contains(params, name)) {
        params[name] = py::none();
      }
    }
    py::object optional = app.attr("optional");
    for (py::handle name : optional) {
      if (!interop::contains(params, name)) {
        params[name] = optional[name];
      }
    }
    // Entries are appended to what ray_config already holds, so a second call repeats them; self
    // is returned so that main can chain to_yaml.
    self.attr("ray_config").attr("append")(deployment_config);
  }
  return self;
}

// _from_dict and from_yaml are classmethods, so they build whichever class they are called on.
py::object make_app_config(Module &m) {
  py::object classmethod = builtin("classmethod");
  py::object dict_type = builtin("dict");
  py::dict methods;
  methods["_from_dict"] = classmethod(interop::function(
      m, FunctionSpec{Kind::plain, "AppConfig._from_dict", {param("cls"), param("data", dict_type)}},
      interop::arity<2>("AppConfig._from_dict", [m](py::object cls, py::object data) {
        return from_dict(m, cls, data);
      })));
  methods["from_yaml"] = classmethod(interop::function(
      m, FunctionSpec{Kind::plain, "AppConfig.from_yaml", {param("cls"), param("file_path")}},
      interop::arity<2>("AppConfig.from_yaml", [m](py::object cls, py::object file_path) {
        return from_yaml(m, cls, file_path);
      })));
  methods["_to_dict"] = interop::function(
      m, FunctionSpec{Kind::plain, "AppConfig._to_dict", {param("self")}, dict_type},
      interop::arity<1>("AppConfig._to_dict",
                        [m](py::object self) { return serialize(m, self); }));
  methods["to_yaml"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "AppConfig.to_yaml",
                   {param("self"),
                    param("file_path", m.get("Union")[py::make_tuple(
                                           builtin("str"), m.get("pathlib").attr("Path"))])}},
      interop::arity<2>("AppConfig.to_yaml", [m](py::object self, py::object file_path) {
        return to_yaml(m, self, file_path);
      }));
  methods["get_registry"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "AppConfig.get_registry",
                   {param("self"),
                    param("services", m.get("Optional")[m.get("List")[builtin("str")]],
                          py::none())}},
      interop::arity<2>("AppConfig.get_registry", [m](py::object self, py::object services) {
        return get_registry(m, self, services);
      }));

  return interop::make_record(
      m, "AppConfig",
      {
          {"host", builtin("str"), py::str("localhost")},
          {"port", builtin("int"), py::int_(8001)},
          {"log_level", builtin("str"), py::str("info")},
          {"allow_cors", builtin("bool"), py::bool_(false)},
          {"version", builtin("str"), py::str("0.1.1")},
          {"ray_config", subscript(m, "List", m.get("DeploymentConfig")), {}, builtin("list")},
      },
      methods);
}

} // namespace

// Order matters: Optional, Dict and serve must be bound before DeploymentMetadata reads them, and
// DeploymentConfig before AppConfig uses it as the element type of ray_config.
void body(Module &m) {
  m.from_import("typing", {"Optional", "List", "Union", "Dict", "Any"});
  m.from_import("ray", {"serve"});
  m.from_import("dataclasses", {"dataclass", "is_dataclass", "fields", "field"});
  m.import("yaml");
  m.import("pathlib");
  m.from_import("enum", {"Enum"});
  m.bind("DeploymentConfig", make_deployment_config(m));
  m.bind("DeploymentMetadata", make_deployment_metadata(m));
  m.bind("AppConfig", make_app_config(m));
}

} // namespace quorlin::schema::config
