#include "blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "thread_pool.hpp"

namespace brontix::blas {
namespace {

// Column tiles stay multiples of the widest micro-kernel so that no tile runs the slow edge path.
constexpr size_t kColumnAlign = 16;

struct Tile {
  const Product *product;
  size_t row0, rows, col0, cols;
};

// Splits one product into `threads` tiles (fewer when it is small). A tile packs its share of the
// weights and of the activations before multiplying: r row parts and c column parts pack the
// weights r times and the activations c times, so of the splits with r·c = threads the one with
// the least c·m + r·n is taken.
void split(const Product &p, size_t threads, std::vector<Tile> &tiles) {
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

void parallel_products(const Product *products, size_t count, ThreadPool &pool) {
  std::vector<Tile> tiles;
  for (size_t i = 0; i < count; ++i)
    split(products[i], pool.size(), tiles);
  pool.parallel_for(tiles.size(), [&](size_t i) {
    const Tile &t = tiles[i];
    const Product &p = *t.product;
    MatrixView y = p.y.block(t.row0, t.rows, t.col0, t.cols);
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
