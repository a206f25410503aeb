// The reranking service's class and scoring loop, shared by every form of its module; the forms
// differ in their constructor defaults and in what each method makes of the scores.
#pragma once

#include "quorlin/engine/ray/deployments/model_service.h"

namespace quorlin::engine::ray::deployments {

struct RerankerDefaults {
  int batch_size;
  int max_seqlen;
  bool do_sigmod;
};

using Method = std::function<py::object(py::object self, py::object arg)>;

struct RerankerMethods {
  Method post_precess; // (self, outputs)
  Method infer_batch;  // (self, sentences)
  Method call;         // (self, req), the coroutine's body
};

// `Reranker`: its constructor, `post_precess`, `infer_batch` and the coroutine `__call__`, with the
// module's annotations, registered with the module's `register`; returns what `register` returns.
py::object make_reranker(interop::Module &m, const RerankerDefaults &defaults,
                         RerankerMethods methods);

// Element 0 of the second axis of every sample's output, through the logistic function when
// `do_sigmod` is true: [n, ...] -> [n, ...]
py::object select_scores(const interop::Module &m, py::handle self, py::handle outputs);

// Every batch through the model and `post_precess`, the scores collected in input order.
py::list score_batches(const interop::Module &m, py::handle self, py::handle sentences);

} // namespace quorlin::engine::ray::deployments
