// quorlin.engine.ray.deployments.reranker as the CPython 3.13 build carries it: the pairs come
// ready-made in the request's `text`, and the answer is their scores in request order, without
// positions, unsorted and unlogged.
#include "quorlin/engine/ray/deployments/scoring.h"

namespace quorlin::variants::cpython313::engine::ray::deployments::reranker {

namespace py = pybind11;
namespace base = quorlin::engine::ray::deployments;
using interop::Module;

namespace {

// Only a batch of exactly two pairs is squeezed; every other batch stays two-dimensional.
py::object post_precess(const Module &m, py::object self, py::object outputs) {
  py::object score = base::select_scores(m, self, outputs);
  if (py::object(score.attr("shape")).equal(py::make_tuple(2, 1))) {
    score = m.get("np").attr("squeeze")(score);
  }
  return score;
}

} // namespace

void body(Module &m) {
  m.from_import("quorlin.schema.openai", {"RerankerReq", "RerankerRes"});
  m.import("numpy", "np");
  m.from_import("typing", {"List"});
  m.from_import("transformers", {"AutoTokenizer"});
  m.from_import("tqdm.autonotebook", {"trange"});
  m.from_import("quorlin.engine.ray.common.embeddingx", {"EmbeddingX"});
  m.from_import("quorlin.engine.ray.register", {"register"});
  m.bind("Reranker",
         base::make_reranker(
             m, base::RerankerDefaults{0, 0, false},
             {[m](py::object self, py::object out) { return post_precess(m, self, out); },
              [m](py::object self, py::object pairs) {
                return py::object(base::score_batches(m, self, pairs));
              },
              [m](py::object self, py::object req) {
                py::object scores = self.attr("infer_batch")(req.attr("text"));
                return m.get("RerankerRes")(py::arg("scores") = scores);
              }}));
}

} // namespace quorlin::variants::cpython313::engine::ray::deployments::reranker
