// quorlin.api.utils: finds the Serve handle of a service by name for the route handlers, or
// answers 501 when the service is not available in this process.
#include "extension/interop.h"

#include <string>

namespace quorlin::api::utils {

namespace py = pybind11;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Always raises: an HTTPException with status 501 and a detail such as "Deployment 'Embedding' not
// registered." for the name "Embedding".
[[noreturn]] void not_implemented(const Module &m, py::handle name, const char *why) {
  std::string detail = "Deployment '" + std::string(py::str(name)) + "' " + why;
  interop::raise_exception(
      m.get("HTTPException")(py::arg("status_code") = m.get("status").attr("HTTP_501_NOT_IMPLEMENTED"),
                             py::arg("detail") = detail));
}

py::object get_handle_by_name(const Module &m, py::object name, py::object stream) {
  py::object registry = m.get("registry");
  // There are two separate refusals: a name the registry does not know, and then a known name
  // whose handle comes back None, which is answered with "not enable.".
  if (!interop::truthy(registry.attr("exists")(name))) {
    not_implemented(m, name, "not registered.");
  }
  // stream is passed on unchanged as the second positional argument.
  py::object handler = registry.attr("handle")(name, stream);
  if (handler.is_none()) {
    not_implemented(m, name, "not enable.");
  }
  return handler;
}

} // namespace

void body(Module &m) {
  m.from_import("fastapi", {"HTTPException", "status"});
  m.from_import("quorlin.engine.ray.register", {"registry"});
  m.bind("get_handle_by_name",
         interop::function(
             m,
             FunctionSpec{Kind::plain,
                          "get_handle_by_name",
                          {param("name", interop::builtin("str")),
                           param("stream", interop::builtin("bool"), py::bool_(false))}},
             interop::arity<2>("get_handle_by_name", [m](py::object name, py::object stream) {
               return get_handle_by_name(m, name, stream);
             })));
}

} // namespace quorlin::api::utils
