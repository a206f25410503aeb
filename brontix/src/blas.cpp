#include "blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "thread_pool.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BRONTIX_PANELS 1
#define BRONTIX_AVX512 __attribute__((target("avx512f")))
#endif

namespace brontix::blas {
namespace {

// Output rows of one call of the panel kernel: 12 rows by 32 columns keep 24 of the 32 vector
// registers as accumulators.
constexpr size_t kMicroRows = 12;

#ifdef BRONTIX_PANELS
// c[r][j] = alpha * sum over i of a[r][i] * b[i][j] (+ bias[j]) for R rows and the columns j that
// the masks keep of 32; b's rows are read whole when kFullRows (32 readable floats each, as in a
// panel, whose padding is zeros), masked otherwise. Each output is summed in the order of i
// alone, so a row's result does not depend on which rows share its tile.
// The accumulators are named variables rather than an array, which GCC would keep in memory.
#define BRONTIX_FOR_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

template <int R, bool kFullRows>
BRONTIX_AVX512 void micro_tile(const float *a, size_t lda, size_t k, const float *b, size_t ldb,
                               __mmask16 m0, __mmask16 m1, float *c, size_t ldc, float alpha,
                               const float *bias) {
  static_assert(R >= 1 && R <= static_cast<int>(kMicroRows), "rows of one micro-tile");
#define BRONTIX_ZERO(r) __m512 acc##r##_0 = _mm512_setzero_ps(), acc##r##_1 = acc##r##_0;
  BRONTIX_FOR_ROWS(BRONTIX_ZERO)
#undef BRONTIX_ZERO
  for (size_t i = 0; i < k; ++i) {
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
  const __m512 scale = _mm512_set1_ps(alpha);
  const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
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

// c = alpha * a · b (+ bias) where b's rows hold c.cols ≤ 32 columns, ldb apart, or 32 readable
// columns each when full_rows.
void narrow_rows(ConstMatrixView a, const float *b, size_t ldb, MatrixView c, float alpha,
                 const float *bias, bool full_rows) {
  const MicroTile *tiles =
      full_rows || c.cols == kPanelWidth ? kMicroTiles<true> : kMicroTiles<false>;
  const unsigned lanes = static_cast<unsigned>(c.cols);
  const __mmask16 m0 = lanes >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << lanes) - 1);
  const __mmask16 m1 =
      lanes >= 32 ? 0xFFFF : lanes > 16 ? static_cast<__mmask16>((1u << (lanes - 16)) - 1) : 0;
  for (size_t r = 0; r < c.rows; r += kMicroRows) {
    const size_t n = std::min(kMicroRows, c.rows - r);
    tiles[n](a.row(r), a.stride, a.cols, b, ldb, m0, m1, c.row(r), c.stride, alpha, bias);
  }
}

// c = alpha * a · bᵀ (+ bias) over panels, panel by panel so that each stays in cache for all of
// a's rows.
void panel_rows(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha,
                const float *bias) {
  for (size_t c0 = 0; c0 < c.cols; c0 += kPanelWidth) {
    const float *panel = b_panels + c0 / kPanelWidth * a.cols * kPanelWidth;
    narrow_rows(a, panel, kPanelWidth, c.block(0, c.rows, c0, std::min(kPanelWidth, c.cols - c0)),
                alpha, bias ? bias + c0 : nullptr, true);
  }
}
#endif

// Column tiles stay multiples of the widest micro-kernel so that no tile runs the slow edge path.
constexpr size_t kColumnAlign = 16;

struct Tile {
  const Product *product;
  size_t row0, rows, col0, cols;
};

// Splits one product for OpenBLAS into `threads` tiles (fewer when it is small). A tile packs its
// share of the weights and of the activations before multiplying: r row parts and c column parts
// pack the weights r times and the activations c times, so of the splits with r·c = threads the
// one with the least c·m + r·n is taken.
void split_for_openblas(const Product &p, size_t threads, std::vector<Tile> &tiles) {
  const size_t m = p.y.rows, n = p.y.cols;
  if (m == 0 || n == 0)
    return;
  size_t row_parts = std::min(threads, m), col_parts = 1;
  if (!(p.epilogue && p.epilogue->whole_rows())) {
    const size_t max_cols = std::max<size_t>(1, n / kColumnAlign);
    size_t best = SIZE_MAX;
    for (size_t r = 1; r <= threads; ++r) {
      const size_t c = threads / r;
      if (r * c != threads || r > m || c > max_cols || c * m + r * n >= best)
        continue;
      best = c * m + r * n;
      row_parts = r;
      col_parts = c;
    }
    if (best == SIZE_MAX) { // too small for every exact split: as many column tiles as fit
      row_parts = 1;
      col_parts = std::min(threads, max_cols);
    }
  }
  const size_t rows_each = (m + row_parts - 1) / row_parts;
  const size_t cols_each = std::min(n, ((n + col_parts - 1) / col_parts + kColumnAlign - 1) /
                                           kColumnAlign * kColumnAlign);
  for (size_t r = 0; r < m; r += rows_each) {
    for (size_t c = 0; c < n; c += cols_each) {
      tiles.push_back({&p, r, std::min(rows_each, m - r), c, std::min(cols_each, n - c)});
    }
  }
}

// Splits one product over panels into tiles of whole micro-tiles: of the splits into row parts and
// panel groups, the one that ends soonest when the tiles are dealt out to the threads in rounds,
// counting one round more for a thread that is held up (the machine's other work or the
// hypervisor's can take a core at any time, so fine tiles pay).
void split_over_panels(const Product &p, size_t threads, std::vector<Tile> &tiles) {
  const size_t m = p.y.rows, n = p.y.cols;
  if (m == 0 || n == 0)
    return;
  const size_t panels = (n + kPanelWidth - 1) / kPanelWidth;
  const bool whole_rows = p.epilogue && p.epilogue->whole_rows();
  const size_t max_row_parts = std::min((m + kMicroRows - 1) / kMicroRows, 4 * threads);
  const size_t max_panel_groups = whole_rows ? 1 : std::min(panels, 4 * threads);
  size_t best = SIZE_MAX, rows_each = m, panels_each = panels;
  for (size_t r = 1; r <= max_row_parts; ++r) {
    const size_t rows = (m + r - 1) / r;
    for (size_t g = 1; g <= max_panel_groups; ++g) {
      const size_t group = (panels + g - 1) / g;
      const size_t tile_cost = group * ((rows + kMicroRows - 1) / kMicroRows) + 1;
      const size_t rounds = (((m + rows - 1) / rows) * ((panels + group - 1) / group) + threads -
                             1) / threads;
      const size_t cost = (rounds + 1) * tile_cost;
      if (cost < best) {
        best = cost;
        rows_each = rows;
        panels_each = group;
      }
    }
  }
  const size_t cols_each = panels_each * kPanelWidth;
  for (size_t r = 0; r < m; r += rows_each) {
    for (size_t c = 0; c < n; c += cols_each)
      tiles.push_back({&p, r, std::min(rows_each, m - r), c, std::min(cols_each, n - c)});
  }
}

bool use_panels(const Product &p) {
  return p.w_panels && !p.w_panels->empty();
}

} // namespace

void use_single_thread() { scipy_openblas_set_num_threads(1); }

void gemm_nt(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha, float beta) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(c.rows),
                    static_cast<blasint>(c.cols), static_cast<blasint>(a.cols), alpha, a.data,
                    static_cast<blasint>(a.stride), b.data, static_cast<blasint>(b.stride), beta,
                    c.data, static_cast<blasint>(c.stride));
}

void gemm_nn(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha, float beta) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(c.rows),
                    static_cast<blasint>(c.cols), static_cast<blasint>(a.cols), alpha, a.data,
                    static_cast<blasint>(a.stride), b.data, static_cast<blasint>(b.stride), beta,
                    c.data, static_cast<blasint>(c.stride));
}

bool panels_supported() {
#ifdef BRONTIX_PANELS
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
#else
  return false;
#endif
}

void make_panels(ConstMatrixView w, std::vector<float> &panels) {
  panels.clear();
  if (!panels_supported())
    return;
  const size_t count = (w.rows + kPanelWidth - 1) / kPanelWidth;
  panels.resize(count * w.cols * kPanelWidth);
  if (w.rows % kPanelWidth) {
    float *last = panels.data() + (count - 1) * w.cols * kPanelWidth;
    std::fill(last, last + w.cols * kPanelWidth, 0.0f);
  }
  for (size_t j = 0; j < w.rows; ++j) {
    float *out = panels.data() + j / kPanelWidth * w.cols * kPanelWidth + j % kPanelWidth;
    const float *row = w.row(j);
    for (size_t i = 0; i < w.cols; ++i)
      out[i * kPanelWidth] = row[i];
  }
}

void panel_gemm(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha) {
#ifdef BRONTIX_PANELS
  panel_rows(a, b_panels, c, alpha, nullptr);
#else
  (void)a, (void)b_panels, (void)c, (void)alpha;
#endif
}

void narrow_gemm(ConstMatrixView a, ConstMatrixView b, MatrixView c) {
#ifdef BRONTIX_PANELS
  narrow_rows(a, b.data, b.stride, c, 1.0f, nullptr, false);
#else
  (void)a, (void)b, (void)c;
#endif
}

bool whole_row_tiles_fill(size_t rows, size_t threads) {
  return rows >= 4 * kMicroRows * threads;
}

void parallel_products(const Product *products, size_t count, ThreadPool &pool) {
  std::vector<Tile> tiles;
  for (size_t i = 0; i < count; ++i) {
    if (use_panels(products[i]))
      split_over_panels(products[i], pool.size(), tiles);
    else
      split_for_openblas(products[i], pool.size(), tiles);
  }
  pool.parallel_for(tiles.size(), [&](size_t i) {
    const Tile &t = tiles[i];
    const Product &p = *t.product;
    MatrixView y = p.y.block(t.row0, t.rows, t.col0, t.cols);
#ifdef BRONTIX_PANELS
    if (use_panels(p)) {
      const float *panels = p.w_panels->data() + t.col0 / kPanelWidth * p.x.cols * kPanelWidth;
      panel_rows(p.x.block(t.row0, t.rows, 0, p.x.cols), panels, y, 1.0f,
                 p.bias ? p.bias + t.col0 : nullptr);
      if (p.epilogue)
        p.epilogue->apply(y, t.row0, t.col0);
      return;
    }
#endif
    if (p.bias) {
      for (size_t r = 0; r < y.rows; ++r)
        std::copy(p.bias + t.col0, p.bias + t.col0 + t.cols, y.row(r));
    }
    gemm_nt(p.x.block(t.row0, t.rows, 0, p.x.cols), p.w.block(t.col0, t.cols, 0, p.w.cols), y, 1.0f,
            p.bias ? 1.0f : 0.0f);
    if (p.epilogue)
      p.epilogue->apply(y, t.row0, t.col0);
  });
}

const char *version() { return scipy_openblas_get_config(); }

} // namespace brontix::blas
