// quorlin.engine.ray.register as the CPython 3.13 build carries it: `register` reads the class
// name itself and hands back the class's Ray Serve deployment, so the service modules' class
// names are bound to their deployments.
#include "quorlin/engine/ray/registration.h"

namespace quorlin::variants::cpython313::engine::ray::register_ {

namespace py = pybind11;
namespace base = quorlin::engine::ray;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// The name is read before anything else, so `register()` without a class fails there; a
// decorator handed out for a non-callable argument registers under that argument's name.
py::object register_(const Module &m, py::object class_, py::object) {
  py::object class_name = class_.attr("__name__");
  py::object decorator = interop::function(
      m, FunctionSpec{Kind::plain, "register.<locals>.decorator", {param("_class")}},
      interop::arity<1>("register.<locals>.decorator", [m, class_name](py::object cls) {
        py::object record = base::register_class(m, cls, class_name);
        return py::object(record.attr("deployment"));
      }));
  if (interop::truthy(interop::builtin("callable")(class_))) {
    return decorator(class_);
  }
  return decorator;
}

} // namespace

void body(Module &m) {
  base::register_::bind_registry(m);
  m.bind("register", interop::function(m, base::register_::register_spec(m),
                                       interop::arity<2>("register", [m](py::object class_,
                                                                         py::object name) {
                                         return register_(m, class_, name);
                                       })));
}

} // namespace quorlin::variants::cpython313::engine::ray::register_
