// quorlin.api.openai.embedding as the CPython 3.13 build carries it: the route is
// "/v1/embedding" and its handler is published as `run_example`.
#include "quorlin/api/openai/route.h"

namespace quorlin::variants::cpython313::api::openai::embedding {

void body(interop::Module &m) {
  m.from_import("fastapi", {"APIRouter"});
  m.from_import("quorlin.schema.openai", {"EmbeddingReq", "EmbeddingRes"});
  m.from_import("quorlin.api.utils", {"get_handle_by_name"});
  m.bind("embedding_router", m.get("APIRouter")());
  quorlin::api::openai::forwarding_route(m,
                                         {"embedding_router", "/embedding", "Embedding",
                                          "run_example", "EmbeddingReq", "EmbeddingRes"},
                                         "Embedding");
}

} // namespace quorlin::variants::cpython313::api::openai::embedding
