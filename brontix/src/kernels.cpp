#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "blas.hpp"
#include "isa.hpp"
#include "thread_pool.hpp"

// The element-wise loops below are written to vectorize. Each is built once per instruction-set
// level (the bodies are inlined into a function built for that level) and the process's level
// picks one set, as it picks the products' kernel.
#ifdef BRONTIX_X86
#include <immintrin.h>
#endif

#define BRONTIX_INLINE inline __attribute__((always_inline))

namespace brontix::kernels {
namespace {

// Rows handed to one task of the row-wise kernels.
constexpr size_t kRowsPerTask = 16;
// Query rows scored at a time in attention: one [block, keys] score buffer stays in cache.
constexpr size_t kQueryBlock = 64;
// Attention tasks per thread to aim for, and the fewest query rows worth a task of their own.
constexpr size_t kTasksPerThread = 4;
constexpr size_t kMinQueriesPerTask = 16;
// Partial sums kept apart so that reductions vectorize without reassociating the compiler's way.
constexpr size_t kLanes = 16;

// e^x to about 2 ulp for x in [-87, 88] (Cephes' expf): x = n·ln 2 + r, e^x = 2^n · p(r). The
// scalar and the vector forms read these same constants in the same order, so they agree bit for
// bit.
namespace expf_constants {
constexpr float kLow = -87.0f, kHigh = 88.0f;
constexpr float kShifter = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f, kLn2Low = 2.12194440e-4f; // ln 2 = high - low
// p(r) = ((((c0 r + c1) r + c2) r + c3) r + c4) r + c5, then p r² + r + 1
constexpr float kPoly[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                           4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
} // namespace expf_constants

// Written without branches or library calls.
BRONTIX_INLINE float exp_approx(float x) {
  using namespace expf_constants;
  x = std::min(std::max(x, kLow), kHigh);
  const float n = (x * kLog2e + kShifter) - kShifter;
  const float r = x - n * kLn2High + n * kLn2Low;
  float p = kPoly[0];
  for (size_t i = 1; i < std::size(kPoly); ++i)
    p = p * r + kPoly[i];
  p = p * r * r + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// erf(x) with absolute error below 2e-7 (Abramowitz and Stegun 7.1.26).
BRONTIX_INLINE float erf_approx(float x) {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float y = 1.0f - p * t * exp_approx(-a * a);
  return x < 0 ? -y : y;
}

BRONTIX_INLINE float sum(const float *x, size_t n) {
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l)
      lanes[l] += x[i + l];
  }
  float total = 0;
  for (; i < n; ++i)
    total += x[i];
  for (float l : lanes)
    total += l;
  return total;
}

BRONTIX_INLINE void gelu_row(float *x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.5f * x[i] * (1.0f + erf_approx(x[i] * 0.70710678118654752f));
}

// x = (x + residual - mean) / sqrt(var + eps) * gamma + beta over one row; residual may be null.
BRONTIX_INLINE void layer_norm_row(float *x, const float *residual, const float *gamma,
                                   const float *beta, float eps, size_t n) {
  if (residual) {
    for (size_t i = 0; i < n; ++i)
      x[i] += residual[i];
  }
  const float mean = sum(x, n) / static_cast<float>(n);
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l)
      lanes[l] += (x[i + l] - mean) * (x[i + l] - mean);
  }
  float var = 0;
  for (; i < n; ++i)
    var += (x[i] - mean) * (x[i] - mean);
  for (float l : lanes)
    var += l;
  const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
  for (size_t j = 0; j < n; ++j)
    x[j] = (x[j] - mean) * inv * gamma[j] + beta[j];
}

// Softmax over one row of scores; keys whose mask is 0 get exactly 0. At least one key is live.
BRONTIX_INLINE void masked_softmax_row(float *s, const uint8_t *mask, size_t n) {
  const float lowest = -std::numeric_limits<float>::infinity();
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, lowest);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l)
      lanes[l] = std::max(lanes[l], mask[i + l] ? s[i + l] : lowest);
  }
  float max = lowest;
  for (; i < n; ++i)
    max = std::max(max, mask[i] ? s[i] : lowest);
  for (float l : lanes)
    max = std::max(max, l);
  for (size_t j = 0; j < n; ++j)
    s[j] = mask[j] ? exp_approx(s[j] - max) : 0.0f;
  const float inv = 1.0f / sum(s, n);
  for (size_t j = 0; j < n; ++j)
    s[j] *= inv;
}

#ifdef BRONTIX_X86
// GCC 12's intrinsics start from an undefined vector, which its warnings take for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// x = e^x as exp_approx computes it, lane by lane over a vector of floats V (__m256, __m512),
// inlined into the function of the level that uses it (taken by reference: a vector passed by
// value to a function built without its instruction set would change the calling convention).
template <class V> BRONTIX_INLINE void exp_lanes(V &x) {
  using namespace expf_constants;
  typedef int32_t Words __attribute__((vector_size(sizeof(V))));
  x = x > kLow ? x : V{} + kLow; // as the vector maximum and minimum instructions compare
  x = x < kHigh ? x : V{} + kHigh;
  const V k = (x * kLog2e + kShifter) - kShifter;
  const V r = x - k * kLn2High + k * kLn2Low;
  V p = V{} + kPoly[0];
  for (size_t c = 1; c < std::size(kPoly); ++c)
    p = p * r + kPoly[c];
  p = p * r * r + r + 1.0f;
  const Words bits = (__builtin_convertvector(k, Words) + 127) << 23;
  x = p * (V)bits; // the same bits, taken as floats
}

// masked_softmax_row step for step, 16 keys to a vector (GCC does not vectorize the masked maximum
// by itself): the same exp, and the sum over the same 16 lanes, so the results are the same bits.
BRONTIX_TARGET_AVX512 inline __mmask16 live_keys(const uint8_t *mask) {
  const __m512i words =
      _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mask)));
  return _mm512_test_epi32_mask(words, words);
}

BRONTIX_TARGET_AVX512 void masked_softmax_row_avx512(float *s, const uint8_t *mask, size_t n) {
  const size_t whole = n / kLanes * kLanes;
  const float lowest = -std::numeric_limits<float>::infinity();
  __m512 top = _mm512_set1_ps(lowest);
  for (size_t i = 0; i < whole; i += kLanes)
    top = _mm512_mask_max_ps(top, live_keys(mask + i), top, _mm512_loadu_ps(s + i));
  float max = _mm512_reduce_max_ps(top);
  for (size_t i = whole; i < n; ++i)
    max = std::max(max, mask[i] ? s[i] : lowest);

  const __m512 vmax = _mm512_set1_ps(max);
  __m512 total = _mm512_setzero_ps();
  for (size_t i = 0; i < whole; i += kLanes) {
    __m512 e = _mm512_sub_ps(_mm512_loadu_ps(s + i), vmax);
    exp_lanes(e);
    e = _mm512_maskz_mov_ps(live_keys(mask + i), e);
    _mm512_storeu_ps(s + i, e);
    total = _mm512_add_ps(total, e);
  }
  float sum = 0;
  for (size_t i = whole; i < n; ++i) {
    s[i] = mask[i] ? exp_approx(s[i] - max) : 0.0f;
    sum += s[i];
  }
  alignas(64) float lanes[kLanes];
  _mm512_store_ps(lanes, total);
  for (float l : lanes)
    sum += l;
  const __m512 inv = _mm512_set1_ps(1.0f / sum);
  for (size_t i = 0; i < whole; i += kLanes)
    _mm512_storeu_ps(s + i, _mm512_mul_ps(_mm512_loadu_ps(s + i), inv));
  for (size_t i = whole; i < n; ++i)
    s[i] *= 1.0f / sum;
}

// masked_softmax_row step for step for AVX2, 16 keys to a pair of vectors: the same exp, and the
// sum over the same 16 lanes, so the results are the same bits as its build for AVX2.
BRONTIX_TARGET_AVX2 inline __m256 live_keys_avx2(const uint8_t *mask) {
  const __m256i words =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(mask)));
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(words, _mm256_setzero_si256()));
}

BRONTIX_TARGET_AVX2 void masked_softmax_row_avx2(float *s, const uint8_t *mask, size_t n) {
  constexpr size_t kWidth = 8;
  const size_t whole = n / kLanes * kLanes;
  const float lowest = -std::numeric_limits<float>::infinity();
  const __m256 none = _mm256_set1_ps(lowest);
  __m256 top[2] = {none, none};
  for (size_t i = 0; i < whole; i += kLanes) {
    for (size_t v = 0; v < 2; ++v) {
      const size_t at = i + v * kWidth;
      top[v] = _mm256_max_ps(
          top[v], _mm256_blendv_ps(none, _mm256_loadu_ps(s + at), live_keys_avx2(mask + at)));
    }
  }
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, _mm256_max_ps(top[0], top[1]));
  float max = lowest;
  for (size_t i = whole; i < n; ++i)
    max = std::max(max, mask[i] ? s[i] : lowest);
  for (size_t l = 0; l < kWidth; ++l)
    max = std::max(max, lanes[l]);

  const __m256 vmax = _mm256_set1_ps(max);
  __m256 total[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t i = 0; i < whole; i += kLanes) {
    for (size_t v = 0; v < 2; ++v) {
      const size_t at = i + v * kWidth;
      __m256 e = _mm256_sub_ps(_mm256_loadu_ps(s + at), vmax);
      exp_lanes(e);
      e = _mm256_and_ps(e, live_keys_avx2(mask + at));
      _mm256_storeu_ps(s + at, e);
      total[v] = _mm256_add_ps(total[v], e);
    }
  }
  float sum = 0;
  for (size_t i = whole; i < n; ++i) {
    s[i] = mask[i] ? exp_approx(s[i] - max) : 0.0f;
    sum += s[i];
  }
  _mm256_store_ps(lanes, total[0]);
  _mm256_store_ps(lanes + kWidth, total[1]);
  for (float l : lanes)
    sum += l;
  const float inv = 1.0f / sum;
  for (size_t i = 0; i < whole; i += kWidth)
    _mm256_storeu_ps(s + i, _mm256_mul_ps(_mm256_loadu_ps(s + i), _mm256_set1_ps(inv)));
  for (size_t i = whole; i < n; ++i)
    s[i] *= inv;
}
#pragma GCC diagnostic pop
#endif

// The row kernels of one instruction-set level.
struct RowKernels {
  void (*gelu)(float *x, size_t n);
  void (*layer_norm)(float *x, const float *residual, const float *gamma, const float *beta,
                     float eps, size_t n);
  void (*softmax)(float *s, const uint8_t *mask, size_t n);
};

#define BRONTIX_ROW_KERNELS(level, target)                                                         \
  target void gelu_##level(float *x, size_t n) { gelu_row(x, n); }                                 \
  target void layer_norm_##level(float *x, const float *residual, const float *gamma,              \
                                 const float *beta, float eps, size_t n) {                         \
    layer_norm_row(x, residual, gamma, beta, eps, n);                                              \
  }
BRONTIX_ROW_KERNELS(generic, )
void softmax_generic(float *s, const uint8_t *mask, size_t n) { masked_softmax_row(s, mask, n); }
#ifdef BRONTIX_X86
BRONTIX_ROW_KERNELS(avx2, BRONTIX_TARGET_AVX2)
BRONTIX_ROW_KERNELS(avx512, BRONTIX_TARGET_AVX512)
#endif
#undef BRONTIX_ROW_KERNELS

const RowKernels &row_kernels() {
  static const RowKernels generic = {gelu_generic, layer_norm_generic, softmax_generic};
#ifdef BRONTIX_X86
  // GCC does not vectorize the masked maximum of the softmax by itself: AVX-512 and AVX2 have their
  // own.
  static const RowKernels avx512 = {gelu_avx512, layer_norm_avx512, masked_softmax_row_avx512};
  static const RowKernels avx2 = {gelu_avx2, layer_norm_avx2, masked_softmax_row_avx2};
  switch (isa::active()) {
  case isa::Level::kAvx512:
    return avx512;
  case isa::Level::kAvx2:
    return avx2;
  case isa::Level::kGeneric:
    break;
  }
#endif
  return generic;
}

// tile = gelu(tile), for each finished tile of the intermediate product.
void gelu_tile(MatrixView tile) {
  const auto gelu = row_kernels().gelu;
  for (size_t r = 0; r < tile.rows; ++r)
    gelu(tile.row(r), tile.cols);
}

template <class RowTask>
void for_each_row_block(size_t rows, ThreadPool &pool, const RowTask &task) {
  const size_t blocks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  pool.parallel_for(blocks, [&](size_t b) {
    const size_t end = std::min(rows, (b + 1) * kRowsPerTask);
    for (size_t r = b * kRowsPerTask; r < end; ++r)
      task(r);
  });
}

blas::Product product(ConstMatrixView x, const Linear &w, MatrixView y, blas::Epilogue epilogue) {
  return {x, w.panels, w.bias.data(), y, epilogue};
}

} // namespace

void prepare_linear(Linear &w) {
  const size_t out = w.bias.size();
  blas::make_panels_in_place(w.weight, out, out ? w.weight.size() / out : 0);
  w.panels = std::move(w.weight); // the products read the panels alone from now on
  w.weight = {};
}

void linear(ConstMatrixView x, const Linear &w, MatrixView y, ThreadPool &pool) {
  const blas::Product p = product(x, w, y, nullptr);
  blas::parallel_products(&p, 1, pool);
}

void linear_layer_norm(ConstMatrixView x, const Linear &w, ConstMatrixView residual,
                       const LayerNorm &norm, float eps, MatrixView y, ThreadPool &pool) {
  // A pass of its own: a norm inside the product would need tiles of whole rows, and so few and
  // large tiles leave threads idle at the end of the product longer than the pass takes.
  linear(x, w, y, pool);
  layer_norm(y, residual, norm, eps, pool);
}

void layer_norm(MatrixView x, ConstMatrixView residual, const LayerNorm &norm, float eps,
                ThreadPool &pool) {
  const auto norm_row = row_kernels().layer_norm;
  for_each_row_block(x.rows, pool, [&](size_t r) {
    norm_row(x.row(r), residual.rows ? residual.row(r) : nullptr, norm.weight.data(),
             norm.bias.data(), eps, x.cols);
  });
}

void embed(const Embeddings &e, Span<const int32_t> ids, Span<const int32_t> types,
           Span<const int32_t> positions, float eps, MatrixView out, ThreadPool &pool) {
  const size_t h = out.cols;
  const auto norm_row = row_kernels().layer_norm;
  for_each_row_block(out.rows, pool, [&](size_t t) {
    const float *word = e.word_embeddings.data() + static_cast<size_t>(ids[t]) * h;
    const float *position = e.position_embeddings.data() + static_cast<size_t>(positions[t]) * h;
    const float *type = e.token_type_embeddings.data() + static_cast<size_t>(types[t]) * h;
    float *row = out.row(t);
    for (size_t j = 0; j < h; ++j)
      row[j] = word[j] + position[j] + type[j];
    norm_row(row, nullptr, e.layer_norm.weight.data(), e.layer_norm.bias.data(), eps, h);
  });
}

void query_key_value(ConstMatrixView x, ConstMatrixView xq, const LayerWeights::Attention::Self &w,
                     MatrixView q, MatrixView k, MatrixView v, ThreadPool &pool) {
  const blas::Product products[] = {product(xq, w.query, q, nullptr),
                                    product(x, w.key, k, nullptr),
                                    product(x, w.value, v, nullptr)};
  blas::parallel_products(products, 3, pool);
}

void self_attention(ConstMatrixView q, ConstMatrixView k, ConstMatrixView v,
                    Span<const SampleRows> samples, Span<const uint8_t> key_mask, size_t heads,
                    MatrixView context, ThreadPool &pool) {
  const size_t d = q.cols / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  struct Task {
    const SampleRows *sample;
    size_t head;
    size_t query0;
    size_t queries;
  };
  // A task lays out its head's keys once for all its queries, so a sample's queries are split only
  // as far as it takes to give every thread several tasks.
  const size_t wanted = std::max<size_t>(1, samples.size() * heads);
  const size_t parts = (kTasksPerThread * pool.size() + wanted - 1) / wanted;
  std::vector<Task> tasks;
  for (const SampleRows &s : samples) {
    const size_t chunks =
        std::min(parts, (s.query_count + kMinQueriesPerTask - 1) / kMinQueriesPerTask);
    const size_t chunk = (s.query_count + chunks - 1) / chunks;
    for (size_t h = 0; h < heads; ++h) {
      for (size_t q0 = 0; q0 < s.query_count; q0 += chunk)
        tasks.push_back({&s, h, q0, std::min(chunk, s.query_count - q0)});
    }
  }
  // The longest first, so that the short ones fill the gaps at the end.
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task &a, const Task &b) {
    return a.queries * a.sample->key_count > b.queries * b.sample->key_count;
  });
  const auto softmax = row_kernels().softmax;
  pool.parallel_for(tasks.size(), [&](size_t i) {
    const Task &t = tasks[i];
    const SampleRows &s = *t.sample;
    const size_t col = t.head * d;
    ConstMatrixView kh = k.block(s.key_begin, s.key_count, col, d); // [keys, d]
    ConstMatrixView vh = v.block(s.key_begin, s.key_count, col, d); // [keys, d]
    const uint8_t *mask = key_mask.data() + s.key_begin;
    thread_local std::vector<float> score_buffer, key_panels;
    blas::make_panels(kh, key_panels);
    for (size_t q0 = t.query0; q0 < t.query0 + t.queries; q0 += kQueryBlock) {
      const size_t rows = std::min(kQueryBlock, t.query0 + t.queries - q0);
      score_buffer.resize(rows * s.key_count);
      MatrixView scores(score_buffer.data(), rows, s.key_count);             // [rows, keys]
      ConstMatrixView qh = q.block(s.query_begin + q0, rows, col, d);       // [rows, d]
      MatrixView out = context.block(s.query_begin + q0, rows, col, d);     // [rows, d]
      blas::panel_gemm(qh, key_panels.data(), scores, scale);
      for (size_t r = 0; r < rows; ++r)
        softmax(scores.row(r), mask, s.key_count);
      for (size_t c0 = 0; c0 < d; c0 += blas::kNarrowWidth) {
        const size_t cols = std::min(blas::kNarrowWidth, d - c0);
        blas::narrow_gemm(scores, vh.block(0, s.key_count, c0, cols), out.block(0, rows, c0, cols));
      }
    }
  });
}

void feed_forward(ConstMatrixView x, const LayerWeights::Intermediate &intermediate,
                  const LayerWeights::Output &output, float eps, MatrixView inner, MatrixView out,
                  ThreadPool &pool) {
  const blas::Product up = product(x, intermediate.dense, inner, gelu_tile);
  blas::parallel_products(&up, 1, pool);
  linear_layer_norm(inner, output.dense, x, output.layer_norm, eps, out, pool);
}

} // namespace brontix::kernels
