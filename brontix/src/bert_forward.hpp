// The forward pass of a BERT model over a batch of samples of different real lengths. The
// samples' tokens are packed one after another, so padding is never computed.
#pragma once

#include <cstdint>
#include <vector>

#include "bert_config.hpp"
#include "bert_weights.hpp"
#include "span.hpp"

namespace brontix {

class ThreadPool;

// One sample's first `length` tokens; the rest of its row is padding.
struct SampleInput {
  const int32_t *ids;   // [length]
  const int32_t *types; // [length]
  const int32_t *mask;  // [length], 1 = attend
  size_t length;
};

// Buffers reused from one batch to the next, grown as needed.
struct Workspace {
  std::vector<int32_t> ids, types, positions; // [tokens]
  std::vector<uint8_t> key_mask;              // [tokens]
  std::vector<float> hidden;                  // [tokens, hidden]
  std::vector<float> cls_in;                  // [samples, hidden]: CLS rows entering the last layer
  std::vector<float> cls_out;                 // [samples, hidden]: and leaving it, before a head
  std::vector<float> q, k, v, context, attended; // [tokens, hidden]
  std::vector<float> inner;                      // [tokens, intermediate]
};

// The model's output per sample, in sample order: result [samples, hidden] for BertModel (the last
// layer's CLS rows) or [samples, num_labels] logits for sequence classification. When `embedded`
// is not null it receives the embedding layer's output, [tokens, hidden], samples one after
// another.
void bert_forward(const BertConfig &config, const BertWeights &weights,
                  Span<const SampleInput> samples, Workspace &ws, ThreadPool &pool,
                  MatrixView result, std::vector<float> *embedded);

// Lays the weights out for the forward pass's products; once, after loading.
void prepare_bert_weights(BertWeights &weights);

// Floats per sample in bert_forward's result.
size_t bert_output_width(const BertConfig &config);

} // namespace brontix
