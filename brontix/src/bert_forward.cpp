/*
 * Runs BERT inference on a batch whose samples are packed end to end into one [tokens, hidden]
 * matrix, so no padding row is computed. bert_forward fills the packed id, type, position and mask
 * buffers and embeds them. It then runs every encoder layer but the last in place over all rows,
 * each row attending only within its own sample. The last layer computes queries for the CLS rows
 * alone, and a classifier head, when present, turns them into logits. All scratch space lives in
 * the caller's Workspace.
 */
#include "bert_forward.hpp"

#include <algorithm>
#include <cmath>

#include "blas.hpp"
#include "kernels.hpp"
#include "thread_pool.hpp"

namespace brontix {
namespace {

// A buffer only ever grows, so it keeps its largest size across batches and still holds stale
// values beyond what is written. A resize invalidates any pointer from an earlier grow on the same
// vector.
template <class T> T *grow(std::vector<T> &buffer, size_t size) {
  if (buffer.size() < size)
    buffer.resize(size);
  return buffer.data();
}

// One encoder layer for the query rows xq attending over all rows x; writes [queries, hidden]
// into out, which may be x itself (x is no longer read once the feed-forward writes).
void encoder_layer(const LayerWeights &w, const BertConfig &c, ConstMatrixView x,
                   ConstMatrixView xq, Span<const kernels::SampleRows> rows,
                   Span<const uint8_t> key_mask, Workspace &ws, ThreadPool &pool, MatrixView out) {
  const size_t h = static_cast<size_t>(c.hidden_size);
  const size_t tokens = x.rows, queries = xq.rows;
  MatrixView q(grow(ws.q, queries * h), queries, h);               // [queries, hidden]
  MatrixView k(grow(ws.k, tokens * h), tokens, h);                 // [tokens, hidden]
  MatrixView v(grow(ws.v, tokens * h), tokens, h);                 // [tokens, hidden]
  MatrixView context(grow(ws.context, queries * h), queries, h);   // [queries, hidden]
  MatrixView attended(grow(ws.attended, queries * h), queries, h); // [queries, hidden]
  const size_t inter = static_cast<size_t>(c.intermediate_size);
  MatrixView inner(grow(ws.inner, queries * inter), queries, inter); // [queries, intermediate]

  // q, k and v go to separate workspace buffers, so x and xq are still intact when out, which may
  // be x itself, is written at the end.
  kernels::query_key_value(x, xq, w.attention.self, q, k, v, pool);
  // rows limits each query to its own sample's keys, and key_mask removes the masked keys within
  // that sample.
  kernels::self_attention(q, k, v, rows, key_mask, static_cast<size_t>(c.num_attention_heads),
                          context, pool);
  kernels::linear_layer_norm(context, w.attention.output.dense, xq, w.attention.output.layer_norm,
                             c.layer_norm_eps, attended, pool);
  kernels::feed_forward(attended, w.intermediate, w.output, c.layer_norm_eps, inner, out, pool);
}

// logits = tanh(cls · Wpᵀ + bp) · Wcᵀ + bc. cls, pooled: [samples, hidden]; logits: [samples,
// labels].
void classify(const ClassifierHead &head, ConstMatrixView cls, MatrixView pooled, ThreadPool &pool,
              MatrixView logits) {
  kernels::linear(cls, head.pooler, pooled, pool);
  // tanh is applied in place on the pooler output before the classifier reads it.
  for (size_t i = 0; i < pooled.rows; ++i) {
    float *row = pooled.row(i);
    for (size_t j = 0; j < pooled.cols; ++j)
      row[j] = std::tanh(row[j]);
  }
  kernels::linear(pooled, head.classifier, logits, pool);
}

} // namespace

// Covers the six linear layers of each encoder layer and, for classification, the pooler and the
// classifier; embeddings and layer norms stay as loaded.
void prepare_bert_weights(BertWeights &weights) {
  for (LayerWeights &layer : weights.layers) {
    for (Linear *l : {&layer.attention.self.query, &layer.attention.self.key,
                      &layer.attention.self.value, &layer.attention.output.dense,
                      &layer.intermediate.dense, &layer.output.dense})
      kernels::prepare_linear(*l);
  }
  if (weights.head) {
    kernels::prepare_linear(weights.head->pooler);
    kernels::prepare_linear(weights.head->classifier);
  }
}

size_t bert_output_width(const BertConfig &config) {
  return static_cast<size_t>(config.classifies() ? config.num_labels : config.hidden_size);
}

void bert_forward(const BertConfig &c, const BertWeights &weights, Span<const SampleInput> samples,
                  Workspace &ws, ThreadPool &pool, MatrixView result,
                  std::vector<float> *embedded) {
  const size_t h = static_cast<size_t>(c.hidden_size);
  size_t tokens = 0;
  for (const SampleInput &s : samples)
    tokens += s.length;

  // Pack the samples' real tokens one after another.
  int32_t *ids = grow(ws.ids, tokens);
  int32_t *types = grow(ws.types, tokens);
  int32_t *positions = grow(ws.positions, tokens);
  uint8_t *key_mask = grow(ws.key_mask, tokens);
  std::vector<kernels::SampleRows> all_rows, cls_rows;
  size_t row = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const SampleInput &s = samples[i];
    for (size_t t = 0; t < s.length; ++t) {
      ids[row + t] = s.ids[t];
      types[row + t] = s.types[t];
      // Positions restart at 0 in every sample, so packing does not shift position embeddings. For
      // example, lengths 3 and 2 give rows 0..4 the positions 0,1,2,0,1.
      positions[row + t] = static_cast<int32_t>(t);
      // Any nonzero mask value becomes 1.
      key_mask[row + t] = s.mask[t] != 0;
    }
    // With lengths 3 and 2, all_rows is {0,3,0,3},{3,2,3,2}, so each sample's rows query those
    // same rows. cls_rows is {0,3,0,1},{3,2,1,1}: the sample's keys, with one query at row i of
    // cls_in.
    all_rows.push_back({row, s.length, row, s.length});
    cls_rows.push_back({row, s.length, i, 1});
    row += s.length;
  }

  MatrixView x(grow(ws.hidden, tokens * h), tokens, h); // [tokens, hidden]
  kernels::embed(weights.embeddings, Span<const int32_t>(ids, tokens),
                 Span<const int32_t>(types, tokens), Span<const int32_t>(positions, tokens),
                 c.layer_norm_eps, x, pool);
  // Copied here, before the layers overwrite x in place.
  if (embedded)
    embedded->assign(x.data, x.data + tokens * h);

  const Span<const uint8_t> mask(key_mask, tokens);
  // Needs at least one layer. load_bert_weights adds one per num_hidden_layers, and the
  // configuration requires that count to be positive.
  const size_t last = weights.layers.size() - 1;
  for (size_t l = 0; l < last; ++l)
    encoder_layer(weights.layers[l], c, x, x, all_rows, mask, ws, pool, x);

  // Only the CLS rows leave the model, so the last layer computes queries for them alone.
  const size_t n = samples.size();
  MatrixView cls_in(grow(ws.cls_in, n * h), n, h); // [samples, hidden]
  for (size_t i = 0; i < n; ++i)
    std::copy(x.row(cls_rows[i].key_begin), x.row(cls_rows[i].key_begin) + h, cls_in.row(i));
  MatrixView cls_out =
      weights.head ? MatrixView(grow(ws.cls_out, n * h), n, h) : result; // [samples, hidden]
  encoder_layer(weights.layers[last], c, x, cls_in, cls_rows, mask, ws, pool, cls_out);

  if (weights.head) {
    // Reusing cls_in is sound here because the last layer has finished reading it.
    MatrixView pooled = cls_in; // [samples, hidden], free again
    classify(*weights.head, cls_out, pooled, pool, result);
  }
}

} // namespace brontix
