// quorlin.api.openai.embedding: the route of the embedding service.
#include "quorlin/api/openai/route.h"

namespace quorlin::api::openai::embedding {

void body(interop::Module &m) {
  m.from_import("fastapi", {"APIRouter"});
  m.from_import("quorlin.schema.openai", {"EmbeddingReq", "EmbeddingRes"});
  m.from_import("quorlin.api.utils", {"get_handle_by_name"});
  m.bind("embedding_router", m.get("APIRouter")());
  // POST /embeddings, published as run_embeddings, forwards to the "Embedding" service.
  // get_handle_by_name must be bound first, because the handler reads it from the module on every
  // request.
  forwarding_route(m, {"embedding_router", "/embeddings", "Embedding", "run_embeddings",
                       "EmbeddingReq", "EmbeddingRes"},
                   "Embedding");
}

} // namespace quorlin::api::openai::embedding
