#include "blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "thread_pool.hpp"

namespace brontix::blas {
namespace {

// Column tiles stay multiples of the widest micro-kernel so that no tile runs the slow edge path.
constexpr size_t kColumnAlign = 16;

struct Tile {
  const Product* product;
  size_t row0, rows, col0, cols;
};

// Splits one product into about `threads` tiles. A tile packs its share of the weights and of the
// activations before multiplying; r row parts and c column parts pack the weights r times and the
// activations c times, so r·c = threads with r close to sqrt(threads·m/n) packs the least.
void split(const Product& p, size_t threads, std::vector<Tile>& tiles) {
  const size_t m = p.y.rows, n = p.y.cols;
  if (m == 0 || n == 0) return;
  if (p.epilogue && p.epilogue->whole_rows()) {
    const size_t rows_each = (m + threads - 1) / threads;
    for (size_t r = 0; r < m; r += rows_each) tiles.push_back({&p, r, std::min(rows_each, m - r), 0, n});
    return;
  }
  const double balanced = std::sqrt(static_cast<double>(threads) * static_cast<double>(m) / static_cast<double>(n));
  const size_t row_parts = std::clamp<size_t>(static_cast<size_t>(std::lround(balanced)), 1, std::min(threads, m));
  const size_t col_parts = std::clamp<size_t>((threads + row_parts - 1) / row_parts, 1,
                                              std::max<size_t>(1, n / kColumnAlign));
  const size_t rows_each = (m + row_parts - 1) / row_parts;
  const size_t cols_each = std::min(n, ((n + col_parts - 1) / col_parts + kColumnAlign - 1) / kColumnAlign * kColumnAlign);
  for (size_t r = 0; r < m; r += rows_each) {
    for (size_t c = 0; c < n; c += cols_each) {
      tiles.push_back({&p, r, std::min(rows_each, m - r), c, std::min(cols_each, n - c)});
    }
  }
}

}  // namespace

void use_single_thread() { scipy_openblas_set_num_threads(1); }

void gemm_nt(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha, float beta) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(c.rows),
                    static_cast<blasint>(c.cols), static_cast<blasint>(a.cols), alpha, a.data,
                    static_cast<blasint>(a.stride), b.data, static_cast<blasint>(b.stride), beta, c.data,
                    static_cast<blasint>(c.stride));
}

void gemm_nn(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha, float beta) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(c.rows),
                    static_cast<blasint>(c.cols), static_cast<blasint>(a.cols), alpha, a.data,
                    static_cast<blasint>(a.stride), b.data, static_cast<blasint>(b.stride), beta, c.data,
                    static_cast<blasint>(c.stride));
}

void parallel_products(const Product* products, size_t count, ThreadPool& pool) {
  std::vector<Tile> tiles;
  for (size_t i = 0; i < count; ++i) split(products[i], pool.size(), tiles);
  pool.parallel_for(tiles.size(), [&](size_t i) {
    const Tile& t = tiles[i];
    const Product& p = *t.product;
    MatrixView y = p.y.block(t.row0, t.rows, t.col0, t.cols);
    if (p.bias) {
      for (size_t r = 0; r < y.rows; ++r) std::copy(p.bias + t.col0, p.bias + t.col0 + t.cols, y.row(r));
    }
    gemm_nt(p.x.block(t.row0, t.rows, 0, p.x.cols), p.w.block(t.col0, t.cols, 0, p.w.cols), y, 1.0f,
            p.bias ? 1.0f : 0.0f);
    if (p.epilogue) p.epilogue->apply(y, t.row0, t.col0);
  });
}

const char* version() { return scipy_openblas_get_config(); }

}  // namespace brontix::blas
