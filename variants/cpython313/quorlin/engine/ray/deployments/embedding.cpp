// quorlin.engine.ray.deployments.embedding as the CPython 3.13 build carries it: the device comes
// first among the constructor's parameters, the request's texts are its `text`, and the answer
// keeps the vectors grouped by batch.
#include "quorlin/engine/ray/deployments/embedding.h"

namespace quorlin::variants::cpython313::engine::ray::deployments::embedding {

namespace py = pybind11;
namespace base = quorlin::engine::ray::deployments;
using interop::Module;

namespace {

py::object infer_batch(const Module &m, py::object self, py::object sentences) {
  py::list outputs;
  base::run_batches(m, self, base::as_texts(sentences),
                    [&](py::object out) { outputs.append(base::first_rows(out)); });
  return std::move(outputs);
}

} // namespace

void body(Module &m) {
  m.from_import("quorlin.schema.openai", {"EmbeddingReq", "EmbeddingRes"});
  m.import("numpy", "np");
  m.from_import("typing", {"List", "Union"});
  m.from_import("transformers", {"AutoTokenizer"});
  m.from_import("tqdm.autonotebook", {"trange"});
  m.from_import("quorlin.engine.ray.common.embeddingx", {"EmbeddingX"});
  m.from_import("quorlin.engine.ray.register", {"register"});
  m.bind("Embedding",
         base::make_embedding(
             m, {base::embedding::parameters(true, 0, 0),
                 [m](py::object self, py::object sentences) {
                   return infer_batch(m, self, sentences);
                 },
                 [m](py::object self, py::object req) {
                   py::object features = self.attr("infer_batch")(req.attr("text"));
                   return m.get("EmbeddingRes")(py::arg("features") = features);
                 }}));
}

} // namespace quorlin::variants::cpython313::engine::ray::deployments::embedding
