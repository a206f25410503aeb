// The embedding service's class, shared by every form of its module; the forms differ in their
// constructor's parameter order and defaults and in how the vectors are grouped in the answer.
#pragma once

#include "quorlin/engine/ray/deployments/model_service.h"

#include <vector>

namespace quorlin::engine::ray::deployments {

struct EmbeddingForm {
  // The six constructor parameters after `self`, in signature order, by their usual names.
  std::vector<interop::Param> params;
  std::function<py::object(py::object self, py::object sentences)> infer_batch;
  std::function<py::object(py::object self, py::object req)> call; // the coroutine's body
};

// `Embedding` with `__init__`, `infer_batch` and the coroutine `__call__`, registered with the
// module's `register`; returns what `register` returns.
py::object make_embedding(interop::Module &m, EmbeddingForm form);

// Row 0 of each sample's first output, as nested lists: [batch, 1, hidden] -> batch x hidden
py::object first_rows(py::handle out);

// One text stands for a batch of one.
py::object as_texts(py::object sentences);

namespace embedding {
// The constructor's parameters: model path, tokenizer source, device (first or third), batch
// size, maximum length, remote-code switch.
std::vector<interop::Param> parameters(bool device_first, int batch_size, int max_seqlen);
} // namespace embedding

} // namespace quorlin::engine::ray::deployments
