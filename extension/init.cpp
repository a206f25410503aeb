// PyInit_quorlin: makes the shared object the package `quorlin`, puts the package's finder in
// front of the import system, then runs the package root.
#include "extension/module_table.h"
#include "extension/runtime.h"

namespace py = pybind11;

namespace {

void install_finder(py::module_ &runtime) {
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  py::object finder_type = runtime.attr("PackageFinder");
  // A second initialisation in one process must not stack finders.
  for (size_t i = meta_path.size(); i-- > 0;) {
    if (py::isinstance(meta_path[i], finder_type)) {
      meta_path.attr("pop")(i);
    }
  }
  meta_path.insert(0, finder_type());
}

void init_package(py::module_ &m) {
  m.attr("__path__") = py::list();
  m.attr("__package__") = "quorlin";
  if (py::hasattr(m, "__spec__") && !m.attr("__spec__").is_none()) {
    m.attr("__spec__").attr("submodule_search_locations") = py::list();
  }
  py::dict modules = py::module_::import("sys").attr("modules");
  modules["quorlin"] = m;
  try {
    py::module_ runtime = quorlin::interop::create_runtime_module(m);
    install_finder(runtime);
    quorlin::interop::Module root(m.attr("__dict__"));
    quorlin::extension::run_root_body(root);
  } catch (...) {
    if (modules.contains("quorlin") && py::object(modules["quorlin"]).is(m)) {
      modules.attr("pop")("quorlin");
    }
    throw;
  }
}

// Multi-phase initialisation: the import system creates the module (with its spec and
// `__file__`) and puts it in `sys.modules` before this runs. Unlike pybind11's own entry
// macro, an error raised by the package root reaches the importer as it was raised, not
// wrapped in an ImportError.
int exec_package(PyObject *module) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    init_package(m);
    return 0;
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return -1;
}

PyModuleDef_Slot package_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(exec_package)},
                                    {0, nullptr}};

PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "quorlin", nullptr, 0, nullptr,
                           package_slots, nullptr, nullptr, nullptr};

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_quorlin() {
  PYBIND11_CHECK_PYTHON_VERSION
  return PyModuleDef_Init(&package_def);
}
