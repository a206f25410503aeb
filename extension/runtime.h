// The package's own machinery module, `quorlin._interop`: the table of native callables,
// the compiled function templates and the entry that runs a module as the main program.
#pragma once

#include <pybind11/pybind11.h>

namespace quorlin::interop {

namespace py = pybind11;

// Creates `quorlin._interop` once per process (from the module-init function).
py::module_ create_runtime_module(py::module_ &package);
py::module_ runtime_module();
void register_native_type(py::module_ &runtime);

} // namespace quorlin::interop
