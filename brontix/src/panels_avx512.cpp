// The AVX-512 micro-kernel: 12 rows by 32 columns keep 24 of the 32 vector registers as
// accumulators.
#include "panel_kernels.hpp"

#ifdef BRONTIX_X86
#include <immintrin.h>

#include <algorithm>

namespace brontix::blas {
namespace {

// Twelve rows of two 16-float accumulators take 24 registers. The rest hold the two halves of b's
// row and the broadcast input.
constexpr size_t kMicroRows = 12;
// c.cols is at most 32, so one tile spans all of c's columns and narrow_rows cuts only rows.
constexpr size_t kMicroCols = 32;

// c[r][j] for R rows and the columns j that the masks keep of 32; b's rows are read whole when
// kFullRows, masked otherwise. The accumulators are named variables rather than an array, which
// GCC would keep in memory.
#define BRONTIX_FOR_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

// R removes the unused rows at compile time. Each output is summed with one fused multiply-add per
// i in order, so a row's value does not depend on the other rows in its tile.
template <int R, bool kFullRows>
BRONTIX_TARGET_AVX512 void micro_tile(const float *a, size_t lda, size_t k, const float *b,
                                      size_t ldb, __mmask16 m0, __mmask16 m1, float *c, size_t ldc,
                                      float alpha, const float *bias) {
  static_assert(R >= 1 && R <= static_cast<int>(kMicroRows), "rows of one micro-tile");
#define BRONTIX_ZERO(r) __m512 acc##r##_0 = _mm512_setzero_ps(), acc##r##_1 = acc##r##_0;
  BRONTIX_FOR_ROWS(BRONTIX_ZERO)
#undef BRONTIX_ZERO
  for (size_t i = 0; i < k; ++i) {
    // maskz loads read nothing outside m0 or m1 and put zeros there, so a row of b holding only
    // c.cols floats is not overrun.
    const __m512 b0 =
        kFullRows ? _mm512_loadu_ps(b + i * ldb) : _mm512_maskz_loadu_ps(m0, b + i * ldb);
    const __m512 b1 = kFullRows ? _mm512_loadu_ps(b + i * ldb + 16)
                                : _mm512_maskz_loadu_ps(m1, b + i * ldb + 16);
#define BRONTIX_FMA(r)                                                                             \
  if constexpr (R > r) {                                                                           \
    const __m512 x = _mm512_set1_ps(a[r * lda + i]);                                               \
    acc##r##_0 = _mm512_fmadd_ps(x, b0, acc##r##_0);                                               \
    acc##r##_1 = _mm512_fmadd_ps(x, b1, acc##r##_1);                                               \
  }
    BRONTIX_FOR_ROWS(BRONTIX_FMA)
#undef BRONTIX_FMA
  }
  // alpha and the bias are applied after the whole sum, as acc × alpha + bias in one FMA per
  // vector.
  const __m512 scale = _mm512_set1_ps(alpha);
  const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
// Stores keep to the masks even with kFullRows, so c's row is never written past c.cols.
#define BRONTIX_STORE(r)                                                                           \
  if constexpr (R > r) {                                                                           \
    _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_fmadd_ps(acc##r##_0, scale, bias0));             \
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_fmadd_ps(acc##r##_1, scale, bias1));        \
  }
  BRONTIX_FOR_ROWS(BRONTIX_STORE)
#undef BRONTIX_STORE
}
#undef BRONTIX_FOR_ROWS

using MicroTile = void (*)(const float *, size_t, size_t, const float *, size_t, __mmask16,
                           __mmask16, float *, size_t, float, const float *);
// Indexed by the row count of a block, 1 to 12. Entry 0 is never reached.
template <bool kFullRows>
constexpr MicroTile kMicroTiles[kMicroRows + 1] = {
    nullptr,
    micro_tile<1, kFullRows>,
    micro_tile<2, kFullRows>,
    micro_tile<3, kFullRows>,
    micro_tile<4, kFullRows>,
    micro_tile<5, kFullRows>,
    micro_tile<6, kFullRows>,
    micro_tile<7, kFullRows>,
    micro_tile<8, kFullRows>,
    micro_tile<9, kFullRows>,
    micro_tile<10, kFullRows>,
    micro_tile<11, kFullRows>,
    micro_tile<12, kFullRows>};

// Example: c.cols = 20 gives m0 with all 16 lanes and m1 with the low 4. With c.cols = 32 the
// unmasked-load kernels run even without full_rows.
void narrow_rows(ConstMatrixView a, const float *b, size_t ldb, MatrixView c, float alpha,
                 const float *bias, bool full_rows) {
  const MicroTile *tiles =
      full_rows || c.cols == kMicroCols ? kMicroTiles<true> : kMicroTiles<false>;
  const unsigned lanes = static_cast<unsigned>(c.cols);
  // The guards keep every shift below 32 bits. For lanes = 32, a plain (1u << 32) − 1 would be
  // undefined.
  const __mmask16 m0 = lanes >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << lanes) - 1);
  const __mmask16 m1 =
      lanes >= 32 ? 0xFFFF : lanes > 16 ? static_cast<__mmask16>((1u << (lanes - 16)) - 1) : 0;
  // The masks stay fixed for the whole call. Only the row count n changes: 12 per block, then the
  // remainder, always at least 1.
  for (size_t r = 0; r < c.rows; r += kMicroRows) {
    const size_t n = std::min(kMicroRows, c.rows - r);
    tiles[n](a.row(r), a.stride, a.cols, b, ldb, m0, m1, c.row(r), c.stride, alpha, bias);
  }
}

} // namespace

// Panel width 32 means a panel's row fills one tile of this kernel, which can then load it whole.
const PanelKernel kAvx512PanelKernel = {narrow_rows, kMicroRows, kMicroCols};

} // namespace brontix::blas
#endif
