#include "quorlin/engine/ray/deployments/model_service.h"

namespace quorlin::engine::ray::deployments {

void init_model_service(const interop::Module &m, py::handle self, const ServiceArgs &args) {
  self.attr("device_id") = args.device_id;
  // The model is loaded (and the device selected) before anything of the tokenizer happens.
  self.attr("embeddingx") =
      m.get("EmbeddingX")(py::arg("model_prefix_path") = args.model_path,
                          py::arg("device_id") = args.device_id,
                          py::arg("batch_size") = args.batch_size);
  self.attr("torch_model_or_tokenizer") = args.torch_model_or_tokenizer;
  self.attr("tokenizer") = m.get("AutoTokenizer")
                               .attr("from_pretrained")(self.attr("torch_model_or_tokenizer"),
                                                        py::arg("trust_remote_code") =
                                                            args.trust_remote_code);
  self.attr("max_seqlen") = args.max_seqlen;
  self.attr("batch_size") = args.batch_size;
}

py::object prepare_batch(const interop::Module &m, py::handle self, py::handle batch) {
  py::object np = m.get("np");
  py::object features = self.attr("tokenizer")(
      batch, py::arg("padding") = "max_length", py::arg("truncation") = true,
      py::arg("max_length") = self.attr("max_seqlen"), py::arg("return_tensors") = "np");
  // Segment ids are always zero, whatever the tokenizer made of a pair.
  features["token_type_ids"] =
      np.attr("zeros")(features["input_ids"].attr("shape"), py::arg("dtype") = np.attr("int32"));
  py::list inputs;
  for (const char *name : {"input_ids", "attention_mask", "token_type_ids", "attention_mask",
                           "attention_mask", "attention_mask"}) {
    inputs.append(features[name]);
  }
  // [6 * batch, max_seqlen] -> 6 * batch arrays of [1, max_seqlen], input-major
  py::object stacked = np.attr("concatenate")(inputs, py::arg("axis") = 0);
  return np.attr("split")(stacked, stacked.attr("shape")[py::int_(0)], py::arg("axis") = 0);
}

namespace {

// A negative step would make the batch loop empty and the call answer nothing, as if it had
// succeeded; it fails instead, as a zero step does (through the range itself).
void refuse_negative_batch_size(py::handle batch_size) {
  if (!PyIndex_Check(batch_size.ptr())) {
    return; // the range refuses it with its own TypeError
  }
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(batch_size.ptr()));
  if (!value) {
    throw py::error_already_set();
  }
  if (interop::compare(value, Py_LT, py::int_(0))) {
    throw py::value_error("batch_size must be positive, got " + std::string(py::repr(value)));
  }
}

} // namespace

void run_batches(const interop::Module &m, py::handle self, py::handle sentences,
                 const std::function<void(py::object out)> &per_batch) {
  const Py_ssize_t count = py::len(sentences);
  bool disable = count < 3;
  refuse_negative_batch_size(self.attr("batch_size"));
  py::object starts = m.get("trange")(0, count, self.attr("batch_size"), py::arg("desc") = "Batches",
                                      py::arg("disable") = disable);
  for (py::handle start_index : starts) {
    py::object stop = py::reinterpret_borrow<py::object>(start_index) + self.attr("batch_size");
    py::object batch = sentences[py::slice(py::reinterpret_borrow<py::object>(start_index), stop,
                                           py::none())];
    py::object bnx_inputs = prepare_batch(m, self, batch);
    per_batch(self.attr("embeddingx").attr("infer_batch")(bnx_inputs));
  }
}

} // namespace quorlin::engine::ray::deployments
