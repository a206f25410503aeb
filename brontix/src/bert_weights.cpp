#include "bert_weights.hpp"

#include <algorithm>
#include <string>

#include "blas.hpp"
#include "errors.hpp"

namespace brontix {
namespace {

// The one name table: every tensor the model reads, by checkpoint name, with its shape, in file
// order. `visit(name, shape, destination)` loads each as it is named, so that a short file fails
// at its first missing tensor before later layers are allocated. A linear layer's weight is given
// room for its padded panels (`rows` rows rather than its own), which it becomes in place.
template <class Visit>
void visit_weights(BertWeights &w, const BertConfig &c, const std::string &bert, Visit &&visit) {
  const int64_t h = c.hidden_size;
  auto linear = [&](const std::string &name, Linear &l, int64_t out, int64_t in) {
    visit(name + ".weight", {out, in}, l.weight, blas::padded_rows(static_cast<size_t>(out)));
    visit(name + ".bias", {out}, l.bias, 0);
  };
  auto norm = [&](const std::string &name, LayerNorm &n) {
    visit(name + ".weight", {h}, n.weight, 0);
    visit(name + ".bias", {h}, n.bias, 0);
  };

  Embeddings &e = w.embeddings;
  visit(bert + "embeddings.word_embeddings.weight", {c.vocab_size, h}, e.word_embeddings, 0);
  visit(bert + "embeddings.position_embeddings.weight", {c.max_position_embeddings, h},
        e.position_embeddings, 0);
  visit(bert + "embeddings.token_type_embeddings.weight", {c.type_vocab_size, h},
        e.token_type_embeddings, 0);
  norm(bert + "embeddings.LayerNorm", e.layer_norm);

  for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
    LayerWeights &l = w.layers.emplace_back();
    const std::string p = bert + "encoder.layer." + std::to_string(i) + ".";
    linear(p + "attention.self.query", l.attention.self.query, h, h);
    linear(p + "attention.self.key", l.attention.self.key, h, h);
    linear(p + "attention.self.value", l.attention.self.value, h, h);
    linear(p + "attention.output.dense", l.attention.output.dense, h, h);
    norm(p + "attention.output.LayerNorm", l.attention.output.layer_norm);
    linear(p + "intermediate.dense", l.intermediate.dense, c.intermediate_size, h);
    linear(p + "output.dense", l.output.dense, h, c.intermediate_size);
    norm(p + "output.LayerNorm", l.output.layer_norm);
  }

  if (c.classifies()) {
    ClassifierHead &head = w.head.emplace();
    linear(bert + "pooler.dense", head.pooler, h, h);
    linear("classifier", head.classifier, c.num_labels, h);
  }
}

} // namespace

BertWeights load_bert_weights(const safetensors::File &file, const BertConfig &config) {
  // Sequence-classification checkpoints keep the encoder under "bert."; plain ones do not.
  const std::string bert = file.find("bert.embeddings.word_embeddings.weight") ? "bert." : "";
  BertWeights weights;
  weights.layers.reserve(static_cast<size_t>(std::min<int64_t>(config.num_hidden_layers, 1024)));
  visit_weights(weights, config, bert,
                [&](const std::string &name, std::vector<int64_t> shape, std::vector<float> &dest,
                      size_t rows) {
                  const safetensors::TensorInfo *t = file.find(name);
                  const std::string where = file.path() + ": tensor '" + name + "'";
                  if (!t) {
                    throw ModelError(where + " is missing (expected F32 " +
                                     safetensors::shape_text(shape) + ")");
                  }
                  if (t->dtype != safetensors::DType::kF32) {
                    throw ModelError(where + " has dtype " + safetensors::dtype_name(t->dtype) +
                                     ", expected F32");
                  }
                  if (t->shape != shape) {
                    throw ModelError(where + " has shape " + safetensors::shape_text(t->shape) +
                                     ", expected " + safetensors::shape_text(shape));
                  }
                  const size_t count = (t->end - t->begin) / sizeof(float);
                  if (rows && !shape.empty() && shape[0] > 0)
                    dest.reserve(count / static_cast<size_t>(shape[0]) * rows);
                  dest.resize(count);
                  file.read(*t, dest.data());
                });
  return weights;
}

} // namespace brontix
