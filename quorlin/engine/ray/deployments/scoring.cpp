/*
 * Builds a service module's `Reranker` class and the scoring steps its methods share.
 * `make_reranker` wires a fixed constructor to three methods that the module's form supplies.
 * `score_batches` drives `run_batches` and calls `post_precess` through the instance, and a form's
 * `post_precess` can use `select_scores` to pick and squash the scores. The constructor must have
 * set the tokenizer, model and `do_sigmod` attributes before any scoring call.
 */
#include "quorlin/engine/ray/deployments/scoring.h"

namespace quorlin::engine::ray::deployments {

using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::param;

namespace {

// Adapts a `Method` to the two-argument calling convention, so `what` names the method in an arity
// error.
interop::Impl two_args(const char *what, Method method) {
  return interop::arity<2>(what, [method = std::move(method)](py::object self, py::object arg) {
    return method(self, arg);
  });
}

} // namespace

py::object make_reranker(interop::Module &m, const RerankerDefaults &defaults,
                         RerankerMethods methods) {
  py::object str = builtin("str"), int_ = builtin("int"), bool_ = builtin("bool");
  py::dict ns;
  ns["__init__"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "Reranker.__init__",
                   {param("self"), param("model_path", str, py::str("")),
                    param("torch_model_or_tokenizer", str, py::str("")),
                    param("device_id", int_, py::int_(0)),
                    param("batch_size", int_, py::int_(defaults.batch_size)),
                    param("max_seqlen", int_, py::int_(defaults.max_seqlen)),
                    param("do_sigmod", bool_, py::bool_(defaults.do_sigmod)),
                    param("trust_remote_code", bool_, py::bool_(false))}},
      [m](const py::args &a) {
        // Eight values: `self` and the seven declared parameters.
        interop::expect_args(a, 8, "Reranker.__init__");
        // `a[6]` is `do_sigmod`, which is kept apart from the shared service arguments, so
        // `trust_remote_code` comes from `a[7]`.
        init_model_service(m, a[0], ServiceArgs{a[1], a[2], a[3], a[4], a[5], a[7]});
        a[0].attr("do_sigmod") = a[6];
        return py::object(py::none());
      });
  ns["post_precess"] = interop::function(
      m,
      FunctionSpec{Kind::plain, "Reranker.post_precess",
                   {param("self"), param("outputs", m.get("np").attr("ndarray"))}},
      two_args("Reranker.post_precess", std::move(methods.post_precess)));
  py::object list = m.get("List");
  ns["infer_batch"] = interop::function(
      m,
      FunctionSpec{Kind::plain, "Reranker.infer_batch",
                   {param("self"), param("sentences", list[list[str]])}},
      two_args("Reranker.infer_batch", std::move(methods.infer_batch)));
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::coroutine, "Reranker.__call__",
                   {param("self"), param("req", m.get("RerankerReq"))}, m.get("RerankerRes")},
      two_args("Reranker.__call__", std::move(methods.call)));
  return m.get("register")(interop::new_class(m, "Reranker", py::tuple(), ns));
}

py::object select_scores(const interop::Module &m, py::handle self, py::handle outputs) {
  py::object np = m.get("np");
  // `outputs[:, 0]`: the first entry of the second axis for every sample.
  py::object embeddings = outputs[py::make_tuple(py::slice(), 0)];
  if (!interop::truthy(self.attr("do_sigmod"))) {
    return embeddings;
  }
  // 1 / (1 + e^-x), element-wise
  return py::int_(1) / (py::int_(1) + np.attr("exp")(-embeddings));
}

py::list score_batches(const interop::Module &m, py::handle self, py::handle sentences) {
  py::list outputs;
  run_batches(m, self, sentences, [&](py::object out) {
    // `extend` rather than `append` keeps the result flat: two batches of two scores give one list
    // of four, in input order.
    outputs.attr("extend")(self.attr("post_precess")(out).attr("tolist")());
  });
  return outputs;
}

} // namespace quorlin::engine::ray::deployments
