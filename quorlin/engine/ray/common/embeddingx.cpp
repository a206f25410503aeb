// quorlin.engine.ray.common.embeddingx: one compiled model on one accelerator device, run
// through the accelerator runtime's stream, one submission per batch.
#include "extension/interop.h"

namespace quorlin::engine::ray::common::embeddingx {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// Device, model, a graph of the embedding operator then the model operator, and a stream over
// it with the model's output registered; built once, used by every call.
py::object init(const Module &m, py::object self, py::object model_prefix_path,
                py::object device_id, py::object batch_size) {
  py::object bnx = m.get("bnx");
  self.attr("device_id") = device_id;
  bnx.attr("set_device")(device_id);
  self.attr("model") = bnx.attr("Model")(model_prefix_path, batch_size);
  self.attr("embedding_op") = bnx.attr("Operator")(bnx.attr("OpType").attr("BERT_EMBEDDING_OP"));
  self.attr("graph") = bnx.attr("Graph")(py::arg("do_copy") = false);
  self.attr("model_op") = bnx.attr("ModelOperator")(self.attr("model"));
  self.attr("graph").attr("add_operators")(self.attr("embedding_op"), self.attr("model_op"));
  self.attr("stream") =
      bnx.attr("Stream")(self.attr("graph"), bnx.attr("StreamBalanceMode").attr("ONCE"));
  self.attr("stream").attr("register_operator_output")(self.attr("model_op"));
  self.attr("stream").attr("build")();
  // Guards the stream's submit-and-read pair (see infer_batch).
  self.attr("_lock") = interop::import_attr("threading", "Lock")();
  return py::none();
}

// `bnx_inputs` is input-major: the first N arrays are input 1 of samples 0..N-1, and so on, so
// sample i takes every N-th array starting at i. All samples go out in one submission.
py::object infer_batch(const Module &m, py::object self, py::object bnx_inputs) {
  py::object bnx = m.get("bnx");
  py::object np = m.get("np");
  py::object int32 = np.attr("int32");
  py::object device_id = self.attr("device_id");
  const Py_ssize_t samples = py::len(bnx_inputs) / 6;
  py::list bnx_batches;
  for (Py_ssize_t i = 0; i < samples; ++i) {
    py::list bnx_batch;
    py::object inputs = bnx_inputs[py::slice(py::int_(i), py::none(), py::int_(samples))];
    for (py::handle array : inputs) {
      py::object copy = np.attr("array")(array, py::arg("dtype") = int32);
      bnx_batch.append(bnx.attr("from_numpy")(copy, device_id));
    }
    bnx_batches.append(bnx_batch);
  }
  py::object stream = self.attr("stream");
  py::object bnx_outputs;
  // A read returns whatever the stream finished since the last read, so no other submission may
  // come between this call's two: Ray Serve runs a replica's plain methods in a thread pool, and
  // two calls sharing the stream would take each other's outputs. Waiting for the lock releases
  // the GIL; it is released again on every way out of the block.
  interop::with_block(self.attr("_lock"), [&](py::object) {
    stream.attr("run_async")(bnx_batches);
    bnx_outputs = stream.attr("get_operator_output")(self.attr("model_op"));
  });
  py::list outputs;
  const Py_ssize_t count = py::len(bnx_outputs);
  for (Py_ssize_t i = 0; i < count; ++i) {
    outputs.append(bnx.attr("as_numpy")(bnx_outputs[py::int_(i)][py::int_(0)]));
  }
  return np.attr("array")(outputs);
}

py::object make_embeddingx(Module &m) {
  py::object str = builtin("str");
  py::object path_type = m.get("Union")[py::make_tuple(str, m.get("Dict")[py::make_tuple(str, str)])];
  py::dict ns;
  ns["__init__"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "EmbeddingX.__init__",
                   {param("self"), param("model_prefix_path", path_type),
                    param("device_id", builtin("int"), py::int_(0)),
                    param("batch_size", builtin("int"), py::int_(1))}},
      interop::arity<4>("EmbeddingX.__init__",
                        [m](py::object self, py::object path, py::object device,
                            py::object batch) { return init(m, self, path, device, batch); }));
  ns["infer_batch"] = interop::function(
      m, FunctionSpec{Kind::plain, "EmbeddingX.infer_batch", {param("self"), param("bnx_inputs")}},
      interop::arity<2>("EmbeddingX.infer_batch", [m](py::object self, py::object inputs) {
        return infer_batch(m, self, inputs);
      }));
  return interop::new_class(m, "EmbeddingX", py::tuple(), ns);
}

} // namespace

void body(Module &m) {
  m.from_import("typing", {"Union", "Dict"});
  m.import("brontix", "bnx");
  m.import("numpy", "np");
  m.bind("EmbeddingX", make_embeddingx(m));
}

} // namespace quorlin::engine::ray::common::embeddingx
