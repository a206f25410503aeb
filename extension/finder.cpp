// The package's finder and loader: serves every `quorlin.*` module from the module table, with
// a spec, a virtual origin beside the shared object and, for runpy, a code object that runs
// the module's body in the `__main__` namespace.
#include "extension/module_table.h"
#include "extension/runtime.h"

namespace quorlin::extension {

namespace py = pybind11;
using interop::Module;

namespace {

constexpr const char *kRuntimeName = "quorlin._interop";

// `<dir of the shared object>/quorlin/<path>.py`, so `__file__` and click's program name read
// as they would for a package on disk.
std::string virtual_origin(const ModuleRow &row) {
  py::object root_file = py::module_::import("quorlin").attr("__file__");
  py::object os_path = py::module_::import("os.path");
  std::string dir = py::str(os_path.attr("dirname")(root_file));
  std::string path = row.name;
  for (char &c : path) {
    if (c == '.') {
      c = '/';
    }
  }
  return dir + "/" + path + (row.is_package ? "/__init__.py" : ".py");
}

const ModuleRow &row_of(const std::string &fullname) {
  const ModuleRow *row = find_module(fullname);
  if (!row) {
    PyErr_Format(PyExc_ImportError, "No module named '%s'", fullname.c_str());
    throw py::error_already_set();
  }
  return *row;
}

void run_body(const ModuleRow &row, py::dict ns) {
  if (!ns.contains("__builtins__")) {
    ns["__builtins__"] = py::module_::import("builtins");
  }
  Module m(ns);
  row.body(m);
}

class PackageFinder {
public:
  static py::object find_spec(py::object self, const std::string &fullname, py::object,
                              py::object) {
    const ModuleRow *row = find_module(fullname);
    if (!row) {
      return py::none();
    }
    py::object spec = py::module_::import("importlib.machinery")
                          .attr("ModuleSpec")(fullname, self, py::arg("origin") = virtual_origin(*row),
                                              py::arg("is_package") = row->is_package);
    spec.attr("has_location") = true;
    return spec;
  }

  static py::object create_module(py::object) { return py::none(); }

  static void exec_module(py::object module) {
    const ModuleRow &row = row_of(py::str(module.attr("__name__")));
    run_body(row, module.attr("__dict__"));
  }

  static bool is_package(const std::string &fullname) { return row_of(fullname).is_package; }

  static py::object get_source(const std::string &fullname) {
    row_of(fullname);
    return py::none();
  }

  // runpy executes this in the `__main__` namespace for `python -m quorlin.<module>`.
  static py::object get_code(const std::string &fullname) {
    const ModuleRow &row = row_of(fullname);
    std::string text = std::string("__import__('") + kRuntimeName +
                       "', fromlist=('run_as_main',)).run_as_main('" + row.name + "', globals())\n";
    return interop::builtin("compile")(text, virtual_origin(row), "exec");
  }
};

void run_as_main(const std::string &fullname, py::dict globals) {
  run_body(row_of(fullname), std::move(globals));
}

} // namespace

} // namespace quorlin::extension

namespace quorlin::interop {

py::module_ runtime_module() {
  return py::reinterpret_borrow<py::module_>(
      py::module_::import("sys").attr("modules")[extension::kRuntimeName]);
}

py::module_ create_runtime_module(py::module_ &package) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(extension::kRuntimeName)) {
    // The package is being initialised again in this process (after a failed first import):
    // pybind11 types are registered once per process, so reuse what is there, bound on the new
    // package module as on the first.
    py::module_ runtime = runtime_module();
    package.attr("_interop") = runtime;
    return runtime;
  }
  auto runtime = py::reinterpret_steal<py::module_>(
      PyModule_New(extension::kRuntimeName));
  if (!runtime) {
    throw py::error_already_set();
  }
  runtime.attr("_natives") = py::dict();
  runtime.attr("_templates") = py::dict();
  // Which variant bodies this build carries: cpython38, cpython310 or cpython313.
  runtime.attr("form") = QUORLIN_FORM_NAME;
  register_native_type(runtime);
  using extension::PackageFinder;
  py::class_<PackageFinder>(runtime, "PackageFinder")
      .def(py::init<>())
      .def("find_spec", &PackageFinder::find_spec, py::arg("fullname"),
           py::arg("path") = py::none(), py::arg("target") = py::none())
      .def_static("create_module", &PackageFinder::create_module, py::arg("spec"))
      .def_static("exec_module", &PackageFinder::exec_module, py::arg("module"))
      .def_static("is_package", &PackageFinder::is_package, py::arg("fullname"))
      .def_static("get_source", &PackageFinder::get_source, py::arg("fullname"))
      .def_static("get_code", &PackageFinder::get_code, py::arg("fullname"));
  runtime.def("run_as_main", &extension::run_as_main, py::arg("fullname"), py::arg("globals"));
  modules[extension::kRuntimeName] = runtime;
  package.attr("_interop") = runtime;
  return runtime;
}

} // namespace quorlin::interop
