// The BERT sub-layers as free functions over buffers. No Python here: these run with the GIL
// released. Matrices are row-major [rows, cols] views (span.hpp).
#pragma once

#include <cstdint>

#include "bert_weights.hpp"
#include "span.hpp"

namespace brontix {
class ThreadPool;
}

namespace brontix::kernels {

// Where one sample's rows lie in a batch's buffers.
struct SampleRows {
  size_t key_begin;   // first row in the key and value buffers
  size_t key_count;   // the sample's real length
  size_t query_begin; // first row in the query and context buffers
  size_t query_count; // the real length, or 1 when only the CLS row is wanted
};

// Lays out w's weights once for the products (its panels); the weights as stored are released.
void prepare_linear(Linear &w);

// y = x · wᵀ + b, spread over the pool. x: [rows, in], y: [rows, out].
void linear(ConstMatrixView x, const Linear &w, MatrixView y, ThreadPool &pool);

// y = layer_norm(x · wᵀ + b + residual), row by row. x: [rows, in], residual and y: [rows, out].
void linear_layer_norm(ConstMatrixView x, const Linear &w, ConstMatrixView residual,
                       const LayerNorm &norm, float eps, MatrixView y, ThreadPool &pool);

// x[r] = layer_norm(x[r] + residual[r]) for every row; residual may be empty (no rows).
void layer_norm(MatrixView x, ConstMatrixView residual, const LayerNorm &norm, float eps,
                ThreadPool &pool);

// Word + position + token-type embeddings for every token of the batch, then layer norm.
// ids, types, positions: [tokens]; out: [tokens, hidden].
void embed(const Embeddings &e, Span<const int32_t> ids, Span<const int32_t> types,
           Span<const int32_t> positions, float eps, MatrixView out, ThreadPool &pool);

// The three products of the query, key and value projections, run together: q = xq · Wqᵀ + bq,
// k = x · Wkᵀ + bk, v = x · Wvᵀ + bv.
void query_key_value(ConstMatrixView x, ConstMatrixView xq, const LayerWeights::Attention::Self &w,
                     MatrixView q, MatrixView k, MatrixView v, ThreadPool &pool);

// Multi-head scaled dot-product attention of each sample's query rows over its own key rows;
// keys whose mask is 0 get no weight. q, context: [query rows, hidden]; k, v: [key rows, hidden];
// key_mask: [key rows].
void self_attention(ConstMatrixView q, ConstMatrixView k, ConstMatrixView v,
                    Span<const SampleRows> samples, Span<const uint8_t> key_mask, size_t heads,
                    MatrixView context, ThreadPool &pool);

// out = layer_norm(gelu(x · w1ᵀ + b1) · w2ᵀ + b2 + x), gelu in its erf form. x, out: [rows,
// hidden]; inner: [rows, intermediate] scratch.
void feed_forward(ConstMatrixView x, const LayerWeights::Intermediate &intermediate,
                  const LayerWeights::Output &output, float eps, MatrixView inner, MatrixView out,
                  ThreadPool &pool);

} // namespace brontix::kernels
