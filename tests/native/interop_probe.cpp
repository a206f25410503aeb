// A small extension module over the interop toolkit, so that tests can drive toolkit pieces
// whose callers in the package never reach some of their paths (a C++ exception inside a
// with-block). Built by the tests themselves against the form's interpreter.
#include "extension/interop.h"
#include "extension/runtime.h"

#include <stdexcept>

namespace py = pybind11;

namespace quorlin::interop {

// The toolkit's machinery module; the probe uses none of the natives or templates.
py::module_ runtime_module() { return py::module_::import("types"); }

} // namespace quorlin::interop

PYBIND11_MODULE(interop_probe, m) {
  // Runs a with-block over `manager` whose body raises the exception named by `what`, or none.
  m.def("with_block", [](py::object manager, const std::string &what) {
    std::string seen;
    quorlin::interop::with_block(manager, [&](py::object entered) {
      seen = py::str(entered);
      if (what == "runtime_error") {
        throw std::runtime_error("native failure");
      }
      if (what == "value_error") {
        throw py::value_error("native value");
      }
      if (what == "python") {
        PyErr_SetString(PyExc_KeyError, "python failure");
        throw py::error_already_set();
      }
    });
    return seen;
  });
}
