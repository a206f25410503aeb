#include "blas.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "isa.hpp"
#include "panel_kernels.hpp"
#include "thread_pool.hpp"

namespace brontix::blas {
namespace {

const PanelKernel &kernel() {
  switch (isa::active()) {
#ifdef BRONTIX_X86
  case isa::Level::kAvx512:
    return kAvx512PanelKernel;
  case isa::Level::kAvx2:
    return kAvx2PanelKernel;
#endif
  default:
    return kGenericPanelKernel;
  }
}

// c = alpha * a · bᵀ (+ bias) over panels, panel by panel so that each stays in cache for all of
// a's rows.
void panel_rows(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha,
                const float *bias) {
  const NarrowRows narrow_rows = kernel().narrow_rows;
  const size_t width = kernel().panel_width;
  for (size_t c0 = 0; c0 < c.cols; c0 += width) {
    const float *panel = b_panels + c0 / width * a.cols * width;
    narrow_rows(a, panel, width, c.block(0, c.rows, c0, std::min(width, c.cols - c0)), alpha,
                bias ? bias + c0 : nullptr, true);
  }
}

struct Tile {
  const Product *product;
  size_t row0, rows, col0, cols;
};

// Splits one product over panels into tiles of whole micro-tiles: of the splits into row parts and
// panel groups, the one that ends soonest when the tiles are dealt out to the threads in rounds,
// counting one round more for a thread that is held up (the machine's other work or the
// hypervisor's can take a core at any time, so fine tiles pay).
void split_over_panels(const Product &p, size_t threads, std::vector<Tile> &tiles) {
  const size_t m = p.y.rows, n = p.y.cols;
  if (m == 0 || n == 0)
    return;
  const size_t micro_rows = kernel().micro_rows, width = kernel().panel_width;
  const size_t panels = (n + width - 1) / width;
  const size_t max_row_parts = std::min((m + micro_rows - 1) / micro_rows, 4 * threads);
  const size_t max_panel_groups = std::min(panels, 4 * threads);
  size_t best = SIZE_MAX, rows_each = m, panels_each = panels;
  for (size_t r = 1; r <= max_row_parts; ++r) {
    const size_t rows = (m + r - 1) / r;
    for (size_t g = 1; g <= max_panel_groups; ++g) {
      const size_t group = (panels + g - 1) / g;
      const size_t tile_cost = group * ((rows + micro_rows - 1) / micro_rows) + 1;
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
  const size_t cols_each = panels_each * width;
  for (size_t r = 0; r < m; r += rows_each) {
    for (size_t c = 0; c < n; c += cols_each)
      tiles.push_back({&p, r, std::min(rows_each, m - r), c, std::min(cols_each, n - c)});
  }
}

} // namespace

size_t panel_width() { return kernel().panel_width; }

void make_panels(ConstMatrixView w, std::vector<float> &panels) {
  const size_t width = panel_width();
  const size_t count = (w.rows + width - 1) / width;
  panels.resize(count * w.cols * width);
  if (w.rows % width) {
    float *last = panels.data() + (count - 1) * w.cols * width;
    std::fill(last, last + w.cols * width, 0.0f);
  }
  for (size_t j = 0; j < w.rows; ++j) {
    float *out = panels.data() + j / width * w.cols * width + j % width;
    const float *row = w.row(j);
    for (size_t i = 0; i < w.cols; ++i)
      out[i * width] = row[i];
  }
}

size_t padded_rows(size_t n) {
  const size_t width = panel_width();
  return (n + width - 1) / width * width;
}

void make_panels_in_place(std::vector<float> &w, size_t n, size_t k) {
  const size_t width = panel_width();
  w.resize(padded_rows(n) * k); // the padding rows are zeros
  // Panel p is rows [p * width, (p + 1) * width) of w, [width, k], in the very bytes it takes as
  // [k, width]: each is transposed where it lies, by following the cycles of the permutation that
  // sends index j * k + i to i * width + j (index q goes to q * width mod (size - 1); the last
  // one stays). A bit per element marks those already moved.
  const size_t size = width * k;
  if (size < 3)
    return;
  std::vector<uint64_t> moved((size + 63) / 64);
  for (float *block = w.data(); block != w.data() + w.size(); block += size) {
    std::fill(moved.begin(), moved.end(), 0);
    for (size_t start = 1; start + 1 < size; ++start) {
      if (moved[start / 64] >> (start % 64) & 1)
        continue;
      float carried = block[start];
      size_t at = start;
      do {
        at = at * width % (size - 1);
        std::swap(carried, block[at]);
        moved[at / 64] |= uint64_t{1} << (at % 64);
      } while (at != start);
    }
  }
}

void panel_gemm(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha) {
  panel_rows(a, b_panels, c, alpha, nullptr);
}

void narrow_gemm(ConstMatrixView a, ConstMatrixView b, MatrixView c) {
  kernel().narrow_rows(a, b.data, b.stride, c, 1.0f, nullptr, false);
}

void parallel_products(const Product *products, size_t count, ThreadPool &pool) {
  std::vector<Tile> tiles;
  for (size_t i = 0; i < count; ++i)
    split_over_panels(products[i], pool.size(), tiles);
  pool.parallel_for(tiles.size(), [&](size_t i) {
    const Tile &t = tiles[i];
    const Product &p = *t.product;
    MatrixView y = p.y.block(t.row0, t.rows, t.col0, t.cols);
    const size_t width = kernel().panel_width;
    const float *panels = p.w_panels.data() + t.col0 / width * p.x.cols * width;
    panel_rows(p.x.block(t.row0, t.rows, 0, p.x.cols), panels, y, 1.0f,
               p.bias ? p.bias + t.col0 : nullptr);
    if (p.epilogue)
      p.epilogue(y);
  });
}

} // namespace brontix::blas
