// The AVX2 + FMA micro-kernel: 6 rows by 16 columns (a panel) keep 12 of the 16 vector
// registers as accumulators, two for the panel's row and one for the broadcast input.
#include "panel_kernels.hpp"

#ifdef BRONTIX_X86
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace brontix::blas {
namespace {

// Six rows of two 8-float accumulators fill the 12 accumulator registers. narrow_rows cuts c into
// blocks of this height, with a shorter last block for the remainder.
constexpr size_t kMicroRows = 6;
// A step covers 16 columns as two vectors of 8. A narrower last tile uses lane masks, not a
// separate kernel.
constexpr size_t kMicroCols = 16;

// GCC 12's intrinsics start from an undefined vector, which its warnings take for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// c[r][j] for R rows and the columns j that the masks keep of 16; b's rows are read whole when
// kFullRows, masked otherwise.
#define BRONTIX_FOR_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)

// R is a template argument so the if constexpr guards drop the accumulators and FMAs of unused
// rows. Each output gets one fused multiply-add per i in order, so its value does not depend on R.
template <int R, bool kFullRows>
BRONTIX_TARGET_AVX2 void micro_tile(const float *a, size_t lda, size_t k, const float *b,
                                    size_t ldb, __m256i m0, __m256i m1, float *c, size_t ldc,
                                    float alpha, const float *bias) {
  static_assert(R >= 1 && R <= static_cast<int>(kMicroRows), "rows of one micro-tile");
#define BRONTIX_ZERO(r) __m256 acc##r##_0 = _mm256_setzero_ps(), acc##r##_1 = acc##r##_0;
  BRONTIX_FOR_ROWS(BRONTIX_ZERO)
#undef BRONTIX_ZERO
  for (size_t i = 0; i < k; ++i) {
    // With kFullRows all 16 floats of b's row are loaded, so the caller must make them readable.
    // Otherwise the masked load reads only the kept lanes and gives zero in the rest.
    const __m256 b0 =
        kFullRows ? _mm256_loadu_ps(b + i * ldb) : _mm256_maskload_ps(b + i * ldb, m0);
    const __m256 b1 =
        kFullRows ? _mm256_loadu_ps(b + i * ldb + 8) : _mm256_maskload_ps(b + i * ldb + 8, m1);
#define BRONTIX_FMA(r)                                                                             \
  if constexpr (R > r) {                                                                           \
    const __m256 x = _mm256_broadcast_ss(a + r * lda + i);                                         \
    acc##r##_0 = _mm256_fmadd_ps(x, b0, acc##r##_0);                                               \
    acc##r##_1 = _mm256_fmadd_ps(x, b1, acc##r##_1);                                               \
  }
    BRONTIX_FOR_ROWS(BRONTIX_FMA)
#undef BRONTIX_FMA
  }
  // alpha and the bias are applied once after the sum, as acc × alpha + bias in one FMA, outside
  // the per-step rounding.
  const __m256 scale = _mm256_set1_ps(alpha);
  const __m256 bias0 = bias ? _mm256_maskload_ps(bias, m0) : _mm256_setzero_ps();
  const __m256 bias1 = bias ? _mm256_maskload_ps(bias + 8, m1) : _mm256_setzero_ps();
// Stores are masked even with kFullRows, so columns of c past c.cols are never written.
#define BRONTIX_STORE(r)                                                                           \
  if constexpr (R > r) {                                                                           \
    _mm256_maskstore_ps(c + r * ldc, m0, _mm256_fmadd_ps(acc##r##_0, scale, bias0));               \
    _mm256_maskstore_ps(c + r * ldc + 8, m1, _mm256_fmadd_ps(acc##r##_1, scale, bias1));           \
  }
  BRONTIX_FOR_ROWS(BRONTIX_STORE)
#undef BRONTIX_STORE
}
#undef BRONTIX_FOR_ROWS
#pragma GCC diagnostic pop

using MicroTile = void (*)(const float *, size_t, size_t, const float *, size_t, __m256i, __m256i,
                           float *, size_t, float, const float *);
// Indexed by the tile's row count, 1 to 6. Entry 0 is never called, because narrow_rows computes n
// = min(6, rows − r) with r < rows.
template <bool kFullRows>
constexpr MicroTile kMicroTiles[kMicroRows + 1] = {
    nullptr,
    micro_tile<1, kFullRows>,
    micro_tile<2, kFullRows>,
    micro_tile<3, kFullRows>,
    micro_tile<4, kFullRows>,
    micro_tile<5, kFullRows>,
    micro_tile<6, kFullRows>};

// The lanes of a vector of 8 that the first `lanes` columns fill.
BRONTIX_TARGET_AVX2 __m256i first_lanes(size_t lanes) {
  // Loading 8 entries from index 8 − lanes gives `lanes` words of -1 followed by zeros. For lanes
  // = 3 the load starts at index 5. Counts above 8 are clamped to 8, which sets every lane.
  alignas(32) static const int32_t kTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                 0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(
      reinterpret_cast<const __m256i *>(kTable + 8 - std::min<size_t>(lanes, 8)));
}

// For a c of 13 rows and 20 columns, the row blocks are 0–5, 6–11 and 12. Each block runs a
// 16-wide tile with unmasked loads and a 4-wide tile in which m0 keeps 4 lanes and m1 none.
BRONTIX_TARGET_AVX2 void narrow_rows(ConstMatrixView a, const float *b, size_t ldb, MatrixView c,
                                     float alpha, const float *bias, bool full_rows) {
  for (size_t r = 0; r < c.rows; r += kMicroRows) {
    const size_t n = std::min(kMicroRows, c.rows - r);
    for (size_t c0 = 0; c0 < c.cols; c0 += kMicroCols) {
      const size_t cols = std::min(kMicroCols, c.cols - c0);
      const MicroTile *tiles =
          full_rows || cols == kMicroCols ? kMicroTiles<true> : kMicroTiles<false>;
      // The second mask covers columns 8–15 of the tile: 4 lanes for cols = 12 and none for cols ≤
      // 8. The upper half is then neither loaded nor stored.
      tiles[n](a.row(r), a.stride, a.cols, b + c0, ldb, first_lanes(cols),
               first_lanes(cols > 8 ? cols - 8 : 0), c.row(r) + c0, c.stride, alpha,
               bias ? bias + c0 : nullptr);
    }
  }
}

} // namespace

// The 16 is the panel width, so a panel's row is exactly what one full-row step loads as two
// vectors.
const PanelKernel kAvx2PanelKernel = {narrow_rows, kMicroRows, kMicroCols};

} // namespace brontix::blas
#endif
