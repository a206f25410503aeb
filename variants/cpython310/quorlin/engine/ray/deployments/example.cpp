// quorlin.engine.ray.deployments.example as the CPython 3.10 build carries it: the same module,
// but `ExampleWithParams` keeps its `str_param` and appends it to every answer.
#include "quorlin/engine/ray/deployments/example.h"

namespace quorlin::variants::cpython310::engine::ray::deployments::example {

namespace py = pybind11;
namespace base = quorlin::engine::ray::deployments::example;
using interop::Module;

void body(Module &m) {
  base::bind_imports(m);
  base::bind_example(m);
  base::bind_example_stream(m);
  base::bind_registered(
      m, "ExampleWithParams",
      base::make_example_with_params(
          m, {// Stored as given: a value that is not text fails each call, not the replica's start.
              [](const py::args &args) { args[0].attr("str_param") = args[2]; },
              [](py::object self, py::object req) {
                return py::str("Received params: ") + req.attr("text") + self.attr("str_param");
              }}));
}

} // namespace quorlin::variants::cpython310::engine::ray::deployments::example
