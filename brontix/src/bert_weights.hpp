// The weights of a BERT model, laid out as the checkpoint names them. Every tensor is float32 and
// row-major; linear weights are [out, in] as stored.
#pragma once

#include <optional>
#include <vector>

#include "bert_config.hpp"
#include "safetensors.hpp"

namespace brontix {

struct Linear {
  std::vector<float> weight; // [out, in]; becomes the panels once the model is loaded
  std::vector<float> bias;   // [out]
  std::vector<float> panels; // weight as the products read it (blas::make_panels_in_place)
};

struct LayerNorm {
  std::vector<float> weight; // [hidden]
  std::vector<float> bias;   // [hidden]
};

struct Embeddings {                         // embeddings.
  std::vector<float> word_embeddings;       // [vocab_size, hidden]
  std::vector<float> position_embeddings;   // [max_position_embeddings, hidden]
  std::vector<float> token_type_embeddings; // [type_vocab_size, hidden]
  LayerNorm layer_norm;                     // LayerNorm
};

struct LayerWeights { // encoder.layer.<i>.
  struct Attention {
    struct Self {
      Linear query, key, value; // [hidden, hidden] each
    } self;
    struct Output {
      Linear dense; // [hidden, hidden]
      LayerNorm layer_norm;
    } output;
  } attention;
  struct Intermediate {
    Linear dense; // [intermediate, hidden]
  } intermediate;
  struct Output {
    Linear dense; // [hidden, intermediate]
    LayerNorm layer_norm;
  } output;
};

struct ClassifierHead {
  Linear pooler;     // pooler.dense: [hidden, hidden]
  Linear classifier; // classifier: [num_labels, hidden]
};

struct BertWeights {
  Embeddings embeddings;
  std::vector<LayerWeights> layers;
  std::optional<ClassifierHead> head; // BertForSequenceClassification only
};

// Loads every tensor the configuration calls for; tensors the model does not use are skipped.
// Errors are ModelErrors naming the file and the tensor, with the got and expected shape or dtype.
BertWeights load_bert_weights(const safetensors::File &file, const BertConfig &config);

} // namespace brontix
