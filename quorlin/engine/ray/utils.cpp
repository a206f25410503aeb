// quorlin.engine.ray.utils: the one logger of the system. Its level and handlers are those that
// Ray Serve sets up in each process; nothing here configures it.
#include "extension/interop.h"

namespace quorlin::engine::ray::utils {

namespace py = pybind11;

void body(interop::Module &m) {
  m.import("logging");
  m.bind("SERVE_LOGGER_NAME", py::str("ray.serve"));
  m.bind("logger", m.get("logging").attr("getLogger")(m.get("SERVE_LOGGER_NAME")));
}

} // namespace quorlin::engine::ray::utils
