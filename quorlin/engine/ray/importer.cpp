// quorlin.engine.ray.importer: the catalogue of deployable services and the loader that brings a
// service's module in by the service's name (loading it is what registers its classes).
#include "extension/interop.h"

namespace quorlin::engine::ray::importer {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Catalogue order, which is the order of every listing and of template entries.
constexpr const char *kCatalogue[][2] = {
    {"Example", "quorlin.engine.ray.deployments.example"},
    {"ExampleStream", "quorlin.engine.ray.deployments.example"},
    {"ExampleWithParams", "quorlin.engine.ray.deployments.example"},
    {"Embedding", "quorlin.engine.ray.deployments.embedding"},
    {"Reranker", "quorlin.engine.ray.deployments.reranker"},
};

py::dict class_mapping() {
  py::dict mapping;
  for (const auto &row : kCatalogue) {
    mapping[row[0]] = row[1];
  }
  return mapping;
}

void raise_text(PyObject *type, const std::string &text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// The body under the memo. A failure stores nothing, so the next call tries the load again.
py::object get_class(const Module &m, py::object cls, py::object class_name) {
  py::object cache = cls.attr("_cache");
  if (interop::contains(cache, class_name)) {
    return cache[class_name];
  }
  py::object mapping = m.get("CLASS_MAPPING");
  std::string name = py::str(class_name);
  if (!interop::contains(mapping, class_name)) {
    raise_text(PyExc_ValueError, "class " + name + " not exists in CLASS_MAPPING");
  }
  py::object module_path = mapping[class_name];
  std::string path = py::str(module_path);
  try {
    py::object module = m.get("importlib").attr("import_module")(module_path);
    py::object class_obj = py::getattr(module, class_name);
    cache[class_name] = class_obj;
    return class_obj;
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_ImportError)) {
      std::string cause = py::str(e.value());
      interop::raise_in_handler(PyExc_ImportError,
                                "import " + name + " from " + path + " failed - " + cause +
                                    " - skipping",
                                e);
    }
    if (e.matches(PyExc_AttributeError)) {
      interop::raise_in_handler(PyExc_AttributeError, "module " + path + " not found " + name, e);
    }
    throw;
  }
}

// A service that fails to load is reported on one line and left out; an interrupt or an exit
// request is not caught.
py::object get_all_classes(const Module &m, py::object cls, py::object services) {
  py::dict results;
  if (services.is_none()) {
    services = m.get("get_all_services")();
  }
  for (py::handle class_name : m.get("CLASS_MAPPING")) {
    if (!interop::contains(services, class_name)) {
      continue;
    }
    try {
      results[class_name] = cls.attr("get_class")(class_name);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_Exception)) {
        throw;
      }
      m.get("print")(py::str(e.value()));
    }
  }
  return std::move(results);
}

py::object make_dynamic_importer(Module &m) {
  py::object classmethod = builtin("classmethod");
  py::object str = builtin("str");
  py::object type = m.get("Type");
  py::dict ns;
  py::dict annotations;
  annotations["_cache"] = m.get("Dict")[py::make_tuple(str, type)];
  ns["__annotations__"] = annotations;
  ns["_cache"] = py::dict();
  py::object get_class_fn = interop::function(
      m,
      FunctionSpec{Kind::plain, "DynamicImporter.get_class", {param("cls"), param("class_name", str)},
                   type},
      interop::arity<2>("DynamicImporter.get_class", [m](py::object cls, py::object class_name) {
        return get_class(m, cls, class_name);
      }));
  // The memo is outside the class method, so its key holds the class as well as the name.
  ns["get_class"] = classmethod(m.get("lru_cache")(py::arg("maxsize") = 32)(get_class_fn));
  ns["get_all_classes"] = classmethod(interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "DynamicImporter.get_all_classes",
                   {param("cls"),
                    param("services", m.get("Optional")[m.get("List")[str]], py::none())},
                   m.get("Dict")[py::make_tuple(str, type)]},
      interop::arity<2>("DynamicImporter.get_all_classes",
                        [m](py::object cls, py::object services) {
                          return get_all_classes(m, cls, services);
                        })));
  return interop::new_class(m, "DynamicImporter", py::tuple(), ns);
}

} // namespace

void body(Module &m) {
  m.import("importlib");
  m.from_import("typing", {"Type", "Dict", "List", "Optional"});
  m.from_import("functools", {"lru_cache"});
  m.bind("CLASS_MAPPING", class_mapping());
  m.bind("get_all_services",
         interop::function(m, FunctionSpec{Kind::plain, "get_all_services", {}},
                           interop::arity<0>("get_all_services", [m]() {
                             return m.get("CLASS_MAPPING").attr("keys")();
                           })));
  m.bind("DynamicImporter", make_dynamic_importer(m));
}

} // namespace quorlin::engine::ray::importer
