// quorlin.api.router: attaches the "/v1" routes to an application.
#include "extension/interop.h"

namespace quorlin::api::router {

namespace py = pybind11;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;

void body(Module &m) {
  m.from_import("fastapi", {"FastAPI"});
  m.from_import("quorlin.api.openai.base", {"openai_router"});
  // The function is annotated with FastAPI for its published signature and returns None.
  m.bind("include_routers",
         interop::function(m,
                           FunctionSpec{Kind::plain,
                                        "include_routers",
                                        {interop::param("app", m.get("FastAPI"))}},
                           interop::arity<1>("include_routers", [m](py::object app) {
                             // openai_router is read from the module at each call. Calling this
                             // twice on the same app includes the same routes twice.
                             app.attr("include_router")(m.get("openai_router"));
                             return py::none();
                           })));
}

} // namespace quorlin::api::router
