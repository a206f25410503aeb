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

} // namespace

PYBIND11_MODULE(quorlin, m) {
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
