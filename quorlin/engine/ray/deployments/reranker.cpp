// quorlin.engine.ray.deployments.reranker: scores every query and document pair and answers the
// documents' positions, highest score first.
#include "quorlin/engine/ray/deployments/scoring.h"

namespace quorlin::engine::ray::deployments::reranker {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Element 0 of each pair's first output, through the logistic function when configured. A batch
// of one pair is squeezed along its first axis only, so it stays one-dimensional.
py::object post_precess(const Module &m, py::object self, py::object outputs) {
  py::object np = m.get("np");
  py::object score = select_scores(m, self, outputs);
  if (py::object(score.attr("shape")).equal(py::make_tuple(1, 1))) {
    return np.attr("squeeze")(score, py::arg("axis") = 0);
  }
  return np.attr("squeeze")(score);
}

py::object infer_batch(const Module &m, py::object self, py::object sentences) {
  py::list outputs = score_batches(m, self, sentences);
  m.get("logger").attr("info")(py::str("Reranker outputs: ") +
                               builtin("format")(outputs, py::str("")));
  // A stable sort on the score alone: equal scores keep the order of their documents.
  py::object ranked = builtin("sorted")(builtin("enumerate")(outputs),
                                        py::arg("key") = interop::import_attr("operator", "itemgetter")(1),
                                        py::arg("reverse") = true);
  py::list results;
  py::object reranker_data = m.get("RerankerData");
  py::object to_float = builtin("float");
  for (py::handle pair : ranked) {
    results.append(reranker_data(py::arg("index") = pair[py::int_(0)],
                                 py::arg("score") = to_float(pair[py::int_(1)])));
  }
  return std::move(results);
}

py::object call(const Module &m, py::object self, py::object req) {
  py::list pairs;
  py::object query = req.attr("query");
  for (py::handle document : req.attr("documents")) {
    py::list pair;
    pair.append(query);
    pair.append(document);
    pairs.append(pair);
  }
  return m.get("RerankerRes")(py::arg("results") = self.attr("infer_batch")(pairs));
}

} // namespace

void body(Module &m) {
  m.from_import("quorlin.schema.openai", {"RerankerReq", "RerankerRes", "RerankerData"});
  m.import("numpy", "np");
  m.from_import("typing", {"List"});
  m.from_import("transformers", {"AutoTokenizer"});
  m.from_import("tqdm.autonotebook", {"trange"});
  m.from_import("quorlin.engine.ray.common.embeddingx", {"EmbeddingX"});
  m.from_import("quorlin.engine.ray.register", {"register"});
  m.from_import("quorlin.engine.ray.utils", {"logger"});
  m.bind("Reranker",
         make_reranker(m, RerankerDefaults{1, 8192, true},
                       {[m](py::object self, py::object out) { return post_precess(m, self, out); },
                        [m](py::object self, py::object pairs) { return infer_batch(m, self, pairs); },
                        [m](py::object self, py::object req) { return call(m, self, req); }}));
}

} // namespace quorlin::engine::ray::deployments::reranker
