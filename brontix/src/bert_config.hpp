// The BERT configuration of a compiled model (<prefix>.json, or a published config.json).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brontix {

struct BertConfig {
  enum class Architecture { kBertModel, kBertForSequenceClassification };

  Architecture architecture = Architecture::kBertModel;
  int64_t vocab_size = 0;
  int64_t hidden_size = 0;
  int64_t num_hidden_layers = 0;
  int64_t num_attention_heads = 0;
  int64_t intermediate_size = 0;
  int64_t max_position_embeddings = 0;
  int64_t type_vocab_size = 2;
  int64_t num_labels = 2; // sequence classification only
  float layer_norm_eps = 1e-12f;

  int64_t head_size() const { return hidden_size / num_attention_heads; }
  bool classifies() const { return architecture == Architecture::kBertForSequenceClassification; }
  const char *architecture_name() const;
};

// Checks `text` as a BERT configuration; errors are ModelErrors naming `path` and the key.
BertConfig parse_bert_config(std::string_view text, const std::string &path);

// Reads and checks the configuration file at `path`.
BertConfig load_bert_config(const std::string &path);

} // namespace brontix
