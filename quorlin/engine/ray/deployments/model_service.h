// What the embedding and reranking services share, in every form: construction (the model on
// the accelerator first, then the tokenizer) and the batch loop with its batch preparation.
// Each reads the names its service module binds (`EmbeddingX`, `AutoTokenizer`, `trange`, `np`)
// at call time, as a function of that module would.
#pragma once

#include "extension/interop.h"

#include <functional>

namespace quorlin::engine::ray::deployments {

namespace py = pybind11;

struct ServiceArgs {
  py::object model_path, torch_model_or_tokenizer, device_id, batch_size, max_seqlen,
      trust_remote_code;
};

// Sets `device_id`, `embeddingx`, `torch_model_or_tokenizer`, `tokenizer`, `max_seqlen` and
// `batch_size`, in this order.
void init_model_service(const interop::Module &m, py::handle self, const ServiceArgs &args);

// Tokenizes one batch padded and cut to `max_seqlen` and lays it out as the six one-row inputs
// per sample, input-major, that the accelerator wrapper takes.
py::object prepare_batch(const interop::Module &m, py::handle self, py::handle batch);

// Runs `sentences` through `embeddingx` in batches of `batch_size` under a "Batches" progress
// bar (hidden below three items), handing each batch's output to `per_batch` in order. A
// `batch_size` of zero or below fails the call before anything is tokenized.
void run_batches(const interop::Module &m, py::handle self, py::handle sentences,
                 const std::function<void(py::object out)> &per_batch);

} // namespace quorlin::engine::ray::deployments
