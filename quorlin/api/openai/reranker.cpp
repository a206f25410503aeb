// quorlin.api.openai.reranker: the route of the reranking service. Its handler shares the name
// `run_example` with the first example route; the API description lists both under it.
#include "quorlin/api/openai/route.h"

namespace quorlin::api::openai::reranker {

void body(interop::Module &m) {
  m.from_import("fastapi", {"APIRouter"});
  m.from_import("quorlin.schema.openai", {"RerankerReq", "RerankerRes"});
  m.from_import("quorlin.api.utils", {"get_handle_by_name"});
  m.bind("reranker_router", m.get("APIRouter")());
  forwarding_route(m, {"reranker_router", "/rerank", "Reranker", "run_example", "RerankerReq",
                       "RerankerRes"},
                   "Reranker");
}

} // namespace quorlin::api::openai::reranker
