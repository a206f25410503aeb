// The micro-kernel in plain C++ for any CPU: simple loops over a fixed width that the compiler
// turns into the vectors the target has. Built with the multiply and the add kept apart (see
// CMakeLists.txt), so every build rounds each step the same way.
#include "panel_kernels.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brontix::blas {
namespace {

constexpr size_t kMicroRows = 2;
constexpr size_t kMicroCols = 8;

// c[r][j] for R rows and the first `cols` columns of 8; b's rows hold 8 readable floats when
// kFullRows, `cols` otherwise. The sums are kept in double: without a fused multiply-add, float
// sums would round twice a step and drift further from the exact product than the FMA kernels.
template <size_t R, bool kFullRows>
void micro_tile(const float *__restrict a, size_t lda, size_t k, const float *__restrict b,
                size_t ldb, size_t cols, float *__restrict c, size_t ldc, float alpha,
                const float *__restrict bias) {
  double acc[R][kMicroCols] = {};
  float row[kMicroCols] = {};
  for (size_t i = 0; i < k; ++i) {
    const float *b_row = b + i * ldb;
    if constexpr (!kFullRows) {
      for (size_t j = 0; j < cols; ++j)
        row[j] = b_row[j];
      b_row = row;
    }
    for (size_t r = 0; r < R; ++r) {
      const double x = a[r * lda + i];
      for (size_t j = 0; j < kMicroCols; ++j)
        acc[r][j] += x * b_row[j];
    }
  }
  for (size_t r = 0; r < R; ++r) {
    for (size_t j = 0; j < cols; ++j)
      c[r * ldc + j] = static_cast<float>(acc[r][j] * alpha + (bias ? bias[j] : 0.0));
  }
}

using MicroTile = void (*)(const float *, size_t, size_t, const float *, size_t, size_t, float *,
                           size_t, float, const float *);
template <bool kFullRows, size_t... R>
constexpr std::array<MicroTile, kMicroRows + 1> micro_tiles(std::index_sequence<R...>) {
  return {nullptr, micro_tile<R + 1, kFullRows>...};
}
template <bool kFullRows>
constexpr auto kMicroTiles = micro_tiles<kFullRows>(std::make_index_sequence<kMicroRows>());

void narrow_rows(ConstMatrixView a, const float *b, size_t ldb, MatrixView c, float alpha,
                 const float *bias, bool full_rows) {
  for (size_t r = 0; r < c.rows; r += kMicroRows) {
    const size_t n = std::min(kMicroRows, c.rows - r);
    for (size_t c0 = 0; c0 < c.cols; c0 += kMicroCols) {
      const size_t cols = std::min(kMicroCols, c.cols - c0);
      const auto &tiles =
          full_rows || cols == kMicroCols ? kMicroTiles<true> : kMicroTiles<false>;
      tiles[n](a.row(r), a.stride, a.cols, b + c0, ldb, cols, c.row(r) + c0, c.stride, alpha,
               bias ? bias + c0 : nullptr);
    }
  }
}

} // namespace

const PanelKernel kGenericPanelKernel = {narrow_rows, kMicroRows, kMicroCols};

} // namespace brontix::blas
