// quorlin.engine.ray.register: the process-wide registry of deployable service classes and the
// class decorator that fills it.
#include "extension/interop.h"
#include "quorlin/engine/ray/registration.h"

namespace quorlin::engine::ray::register_ {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// random.sample draws `length` distinct characters from the 62 letters and digits, so no character
// repeats within one string, and a length above 62 makes sample raise ValueError.
py::object get_random_string(const Module &m, py::object length) {
  py::object string = m.get("string");
  py::object alphabet = string.attr("ascii_letters") + string.attr("digits");
  return py::str("").attr("join")(m.get("random").attr("sample")(alphabet, length));
}

// The single instance: made, with its empty table, on the first call only; no lock, as the
// registry fills while modules load.
py::object registry_new(const Module &m, py::object cls) {
  // `_instance` starts as None in the class namespace, so only the first call builds an instance;
  // the class has no `__init__` of its own, so a later `Registry()` returns this same object with
  // its `_data` table untouched.
  if (cls.attr("_instance").is_none()) {
    // super(Registry, cls) skips this very `__new__`, so the object is allocated by the next class
    // in line rather than by recursing here.
    py::object instance = builtin("super")(m.get("Registry"), cls).attr("__new__")(cls);
    cls.attr("_instance") = instance;
    instance.attr("_data") = py::dict();
  }
  return cls.attr("_instance");
}

// A second add under an existing key is ignored and returns None, not an error, so a class
// registered twice keeps the record, and the random app_name, made the first time.
py::object registry_add(py::object self, py::object key, py::object value) {
  py::object data = self.attr("_data");
  // The first registration under a name wins.
  if (!interop::contains(data, key)) {
    data[key] = value;
  }
  return py::none();
}

// Removing a name that is not present does nothing instead of raising KeyError.
py::object registry_remove(py::object self, py::object key) {
  py::object data = self.attr("_data");
  if (interop::contains(data, key)) {
    data.attr("__delitem__")(key);
  }
  return py::none();
}

// None for a name that is not registered, without asking Ray Serve, and for an application that
// Ray Serve cannot hand out; any other failure of Ray Serve reaches the caller.
py::object registry_handle(const Module &m, py::object self, py::object key, py::object stream) {
  if (!interop::truthy(self.attr("exists")(key))) {
    return py::none();
  }
  // get_app_handle looks the application up by the generated app_name, the same value the manager
  // passes as the name to serve.run, so a handle can be found only for a service that was run
  // under that record.
  py::object app = self.attr("_data")[key];
  try {
    return m.get("serve")
        .attr("get_app_handle")(app.attr("app_name"))
        .attr("options")(py::arg("stream") = stream);
  } catch (py::error_already_set &e) {
    // Only RayServeException is turned into None; a bare throw re-raises every other Python error
    // unchanged.
    if (!e.matches(m.get("RayServeException"))) {
      throw;
    }
    return py::none();
  }
}

// Every method reads or writes the instance's `_data` dict; the builtin `str` appears only as the
// declared type of the key parameters.
py::object make_registry(Module &m) {
  py::object str = builtin("str");
  auto method = [&m](const char *qualname, std::vector<interop::Param> params,
                     interop::Impl impl) {
    return interop::function(m, FunctionSpec{Kind::plain, qualname, std::move(params)},
                             std::move(impl));
  };
  py::dict ns;
  ns["_instance"] = py::none();
  ns["__new__"] = method("Registry.__new__", {param("cls")},
                         interop::arity<1>("Registry.__new__", [m](py::object cls) {
                           return registry_new(m, cls);
                         }));
  // dict.get gives None for an unknown key, matching what `handle` returns for one.
  ns["get"] = method("Registry.get", {param("self"), param("key", str)},
                     interop::arity<2>("Registry.get", [](py::object self, py::object key) {
                       return self.attr("_data").attr("get")(key);
                     }));
  ns["add"] = method("Registry.add",
                     {param("self"), param("key", str), param("value", m.get("DeploymentMetadata"))},
                     interop::arity<3>("Registry.add", registry_add));
  ns["remove"] = method("Registry.remove", {param("self"), param("key", str)},
                        interop::arity<2>("Registry.remove", registry_remove));
  ns["clear"] = method("Registry.clear", {param("self")},
                       interop::arity<1>("Registry.clear", [](py::object self) {
                         return self.attr("_data").attr("clear")();
                       }));
  ns["exists"] = method("Registry.exists", {param("self"), param("key", str)},
                        interop::arity<2>("Registry.exists", [](py::object self, py::object key) {
                          return py::bool_(interop::contains(self.attr("_data"), key));
                        }));
  // stream defaults to False and is handed to the handle's options as given.
  ns["handle"] = method(
      "Registry.handle",
      {param("self"), param("key", str), param("stream", builtin("bool"), py::bool_(false))},
      interop::arity<3>("Registry.handle", [m](py::object self, py::object key, py::object stream) {
        return registry_handle(m, self, key, stream);
      }));
  // The dict's keys view is returned, so it follows later adds and removes rather than freezing
  // the names at call time.
  ns["keys"] = method("Registry.keys", {param("self")},
                      interop::arity<1>("Registry.keys", [](py::object self) {
                        return self.attr("_data").attr("keys")();
                      }));
  return interop::new_class(m, "Registry", py::tuple(), ns);
}

// `register` applied bare gives the class to the inner decorator at once; called without a
// class it hands the decorator out. `name` is accepted for callers that pass one and is unused.
py::object register_(const Module &m, py::object class_, py::object) {
  // The key is always the class's own `__name__`; the `name` argument never reaches
  // register_class.
  py::object decorator = interop::function(
      m, FunctionSpec{Kind::plain, "register.<locals>.decorator", {param("cls")}},
      interop::arity<1>("register.<locals>.decorator", [m](py::object cls) {
        register_class(m, cls, cls.attr("__name__"));
        return cls;
      }));
  // Bare `@register` puts the class in `_class`, so the decorator runs at once; `@register()`
  // leaves it None and returns the decorator, which Python then applies to the class.
  if (class_.is_none()) {
    return decorator;
  }
  return decorator(class_);
}

} // namespace

// Order matters: DeploymentMetadata must be bound before make_registry uses it as the type of
// `value`, and Registry must be bound before the instance is made, because registry_new looks
// Registry up by name.
void bind_registry(Module &m) {
  m.import("random");
  m.import("string");
  m.from_import("ray", {"serve"});
  m.from_import("ray.serve.exceptions", {"RayServeException"});
  m.from_import("typing", {"Callable", "Optional"});
  m.import("inspect");
  m.from_import("quorlin.schema.config", {"DeploymentMetadata"});
  m.bind("get_random_string",
         interop::function(m,
                           FunctionSpec{Kind::plain, "get_random_string",
                                        {param("length", {}, py::int_(5))}},
                           interop::arity<1>("get_random_string", [m](py::object length) {
                             return get_random_string(m, length);
                           })));
  m.bind("Registry", make_registry(m));
  // This single instance is the one register_class adds to and the manager and configuration code
  // look up.
  m.bind("registry", m.get("Registry")());
}

FunctionSpec register_spec(const Module &m) {
  py::object optional = m.get("Optional");
  return FunctionSpec{Kind::plain,
                      "register",
                      {param("_class", optional[m.get("Callable")], py::none()),
                       param("name", optional[builtin("str")], py::none())}};
}

void body(Module &m) {
  bind_registry(m);
  m.bind("register", interop::function(m, register_spec(m),
                                       interop::arity<2>("register", [m](py::object class_,
                                                                         py::object name) {
                                         return register_(m, class_, name);
                                       })));
}

} // namespace quorlin::engine::ray::register_
