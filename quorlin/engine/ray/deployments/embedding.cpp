// quorlin.engine.ray.deployments.embedding: the text-embedding service, one vector per input
// text.
#include "quorlin/engine/ray/deployments/embedding.h"

#include <algorithm>

namespace quorlin::engine::ray::deployments {

using interop::FunctionSpec;
using interop::Kind;
using interop::param;

// Parameter names are kept in signature order so `__init__` can look each value up by name. This
// lets one constructor body serve forms whose `device_id` is first or third. `form` is consumed:
// its parameters and both functions are moved into the class.
py::object make_embedding(interop::Module &m, EmbeddingForm form) {
  std::vector<std::string> names;
  std::vector<interop::Param> params{param("self")};
  for (interop::Param &p : form.params) {
    names.push_back(p.name);
    params.push_back(std::move(p));
  }
  py::dict ns;
  ns["__init__"] = interop::function(
      m, FunctionSpec{Kind::plain, "Embedding.__init__", std::move(params)},
      [m, names](const py::args &a) {
        // `self` occupies `a[0]`, so the count is one more than the declared names.
        interop::expect_args(a, names.size() + 1, "Embedding.__init__");
        auto arg = [&](const char *name) {
          // The position in `names` is shifted by one past `self`. With the device first,
          // `device_id` is index 0 and is read from `a[1]`.
          size_t i = std::find(names.begin(), names.end(), name) - names.begin();
          return py::object(a[i + 1]);
        };
        // The instance gets its model, tokenizer and sizes here, before `infer_batch` can use
        // them.
        init_model_service(m, a[0],
                           ServiceArgs{arg("model_path"), arg("torch_model_or_tokenizer"),
                                       arg("device_id"), arg("batch_size"), arg("max_seqlen"),
                                       arg("trust_remote_code")});
        return py::object(py::none());
      });
  // `sentences` is annotated as `Union[str, List[str]]`, built from the module's own `typing`
  // names.
  py::object str = interop::builtin("str");
  ns["infer_batch"] = interop::function(
      m,
      FunctionSpec{Kind::plain,
                   "Embedding.infer_batch",
                   {param("self"), param("sentences", m.get("Union")[py::make_tuple(
                                                          str, m.get("List")[str])])}},
      interop::arity<2>("Embedding.infer_batch", std::move(form.infer_batch)));
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::coroutine, "Embedding.__call__",
                   {param("self"), param("req", m.get("EmbeddingReq"))}, m.get("EmbeddingRes")},
      interop::arity<2>("Embedding.__call__", std::move(form.call)));
  // The class has no bases, and the module binds whatever `register` returns, not the raw class.
  return m.get("register")(interop::new_class(m, "Embedding", py::tuple(), ns));
}

py::object first_rows(py::handle out) {
  // With a batch of 3 and shape [3, 1, 768], the slice is [3, 768], and `tolist` gives 3 lists of
  // 768 floats.
  return out[py::make_tuple(py::slice(), 0)].attr("tolist")();
}

py::object as_texts(py::object sentences) {
  // Only a `str` is wrapped. Any other value, such as a list, is returned unchanged for
  // `run_batches` to measure and slice.
  if (!py::isinstance<py::str>(sentences)) {
    return sentences;
  }
  py::list one;
  one.append(sentences);
  return std::move(one);
}

namespace embedding {

using interop::builtin;
using interop::Module;

namespace {

// A single text is a batch of one; the answer holds one `EmbeddingData` per text, in order.
py::object infer_batch(const Module &m, py::object self, py::object sentences) {
  sentences = as_texts(sentences);
  py::list outputs;
  py::object embedding_data = m.get("EmbeddingData");
  // The callback runs once per batch, in order, appending to the same `outputs` list, so vectors
  // keep the order of the input texts.
  run_batches(m, self, sentences, [&](py::object out) {
    for (py::handle o : first_rows(out)) {
      outputs.append(embedding_data(py::arg("embedding") = o));
    }
  });
  return std::move(outputs);
}

} // namespace

std::vector<interop::Param> parameters(bool device_first, int batch_size, int max_seqlen) {
  py::object str = builtin("str"), int_ = builtin("int");
  std::vector<interop::Param> params{param("model_path", str, py::str("")),
                                     param("torch_model_or_tokenizer", str, py::str(""))};
  interop::Param device = param("device_id", int_, py::int_(0));
  // With `device_first` the order is device, path, tokenizer. Otherwise the device goes after the
  // two strings, in third place.
  params.insert(device_first ? params.begin() : params.end(), device);
  params.push_back(param("batch_size", int_, py::int_(batch_size)));
  params.push_back(param("max_seqlen", int_, py::int_(max_seqlen)));
  params.push_back(param("trust_remote_code", builtin("bool"), py::bool_(false)));
  return params;
}

void body(Module &m) {
  // These bound names are what the shared service code reads at call time: `EmbeddingX`,
  // `AutoTokenizer`, `trange` and `np`.
  m.from_import("quorlin.schema.openai", {"EmbeddingReq", "EmbeddingRes", "EmbeddingData"});
  m.import("numpy", "np");
  m.from_import("typing", {"List", "Union"});
  m.from_import("transformers", {"AutoTokenizer"});
  m.from_import("tqdm.autonotebook", {"trange"});
  m.from_import("quorlin.engine.ray.common.embeddingx", {"EmbeddingX"});
  m.from_import("quorlin.engine.ray.register", {"register"});
  // This form puts the device third, with a batch size of 1 and a maximum length of 8192.
  m.bind("Embedding",
         make_embedding(m, {parameters(false, 1, 8192),
                            [m](py::object self, py::object sentences) {
                              return infer_batch(m, self, sentences);
                            },
                            [m](py::object self, py::object req) {
                              // One plain blocking call: nothing is awaited, so calls on one
                              // replica never share the model's stream.
                              py::object data = self.attr("infer_batch")(req.attr("input"));
                              // The response echoes the request's `model` alongside the list of
                              // `EmbeddingData`.
                              return m.get("EmbeddingRes")(py::arg("data") = data,
                                                           py::arg("model") = req.attr("model"));
                            }}));
}

} // namespace embedding

} // namespace quorlin::engine::ray::deployments
