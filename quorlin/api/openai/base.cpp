// quorlin.api.openai.base: the one "/v1" router that gathers every route.
#include "extension/interop.h"

namespace quorlin::api::openai::base {

namespace py = pybind11;

void body(interop::Module &m) {
  m.from_import("fastapi", {"APIRouter"});
  m.from_import("quorlin.api.openai.example", {"example_router"});
  m.from_import("quorlin.api.openai.embedding", {"embedding_router"});
  m.from_import("quorlin.api.openai.reranker", {"reranker_router"});
  py::list tags;
  tags.append("OPENAI API");
  py::object openai_router =
      m.bind("openai_router", m.get("APIRouter")(py::arg("prefix") = "/v1", py::arg("tags") = tags));
  // Each route module's body has already declared its routes on its own router; include_router
  // copies the routes present at this moment, so they sit under "/v1" once openai_router is
  // included in an app.
  for (const char *router : {"example_router", "embedding_router", "reranker_router"}) {
    openai_router.attr("include_router")(m.get(router));
  }
}

} // namespace quorlin::api::openai::base
