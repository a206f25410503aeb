// quorlin.engine.ray.deployments.example as the CPython 3.10 build carries it: the same module,
// but `ExampleWithParams` keeps its `str_param` and appends it to every answer.
#include "quorlin/engine/ray/deployments/example.h"

namespace quorlin::variants::cpython310::engine::ray::deployments::example {

namespace py = pybind11;
namespace base = quorlin::engine::ray::deployments::example;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

py::object make_example_with_params(Module &m) {
  std::vector<interop::Param> init_params{param("self")};
  for (interop::Param &p : base::with_params_parameters()) {
    init_params.push_back(std::move(p));
  }
  py::dict ns;
  ns["__init__"] = interop::function(
      m, FunctionSpec{Kind::plain, "ExampleWithParams.__init__", std::move(init_params)},
      [m](const py::args &args) {
        base::log_with_params(m, args);
        // Stored as given: a value that is not text fails each call, not the replica's start.
        args[0].attr("str_param") = args[2];
        return py::object(py::none());
      });
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::coroutine,
                   "ExampleWithParams.__call__",
                   {param("self"), param("req", m.get("ExampleParamsReq"))},
                   m.get("ExampleParamsRes")},
      interop::arity<2>("ExampleWithParams.__call__", [m](py::object self, py::object req) {
        return m.get("ExampleParamsRes")(py::arg("text") = py::str("Received params: ") +
                                                           req.attr("text") +
                                                           self.attr("str_param"));
      }));
  return interop::new_class(m, "ExampleWithParams", py::tuple(), ns);
}

} // namespace

void body(Module &m) {
  base::bind_imports(m);
  base::bind_example(m);
  base::bind_example_stream(m);
  base::bind_registered(m, "ExampleWithParams", make_example_with_params(m));
}

} // namespace quorlin::variants::cpython310::engine::ray::deployments::example
