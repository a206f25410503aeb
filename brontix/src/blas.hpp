// Matrix products. On CPUs with AVX-512 the products run through our own kernel over weights laid
// out once, at load, in column panels; elsewhere through OpenBLAS. Either way every call runs on
// its calling thread; the work is spread over the compute pool by splitting products into tiles,
// which keeps one set of threads for the whole forward pass instead of two sets fighting over the
// cores.
#pragma once

#include <cstddef>
#include <vector>

#include "span.hpp"

namespace brontix {
class ThreadPool;
}

namespace brontix::blas {

// Makes every OpenBLAS call run on its calling thread only.
void use_single_thread();

// c = alpha * a · bᵀ + beta * c, on the calling thread. a: [m, k], b: [n, k], c: [m, n].
void gemm_nt(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha = 1.0f,
             float beta = 0.0f);

// c = alpha * a · b + beta * c, on the calling thread. a: [m, k], b: [k, n], c: [m, n].
void gemm_nn(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha = 1.0f,
             float beta = 0.0f);

// Columns of one panel: a panel holds, for each of its k inputs, 32 outputs side by side.
constexpr size_t kPanelWidth = 32;

// Whether this CPU runs the panel kernel (AVX-512); where it does not, panels are never made.
bool panels_supported();

// panels = w: [n, k] as panels [ceil(n / 32), k, 32], the last one padded with zeros; left empty
// where the panel kernel is not supported.
void make_panels(ConstMatrixView w, std::vector<float> &panels);

// c = alpha * a · bᵀ over panels of bᵀ: a: [m, k]; b_panels: packed as make_panels lays out a
// [n, k] matrix; c: [m, n]. Calling thread only; where panels_supported().
void panel_gemm(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha = 1.0f);

// c = a · b for b whose rows hold at most 32 columns each: a: [m, k], b: [k, n ≤ 32], c: [m, n].
// Calling thread only; where panels_supported().
void narrow_gemm(ConstMatrixView a, ConstMatrixView b, MatrixView c);

// Work done on each finished output tile while it is still in cache.
class Epilogue {
public:
  virtual ~Epilogue() = default;
  // Whether a tile must hold whole rows of the output (a row-wise norm does).
  virtual bool whole_rows() const = 0;
  // tile: [rows, cols] at (row0, col0) of the product's output.
  virtual void apply(MatrixView tile, size_t row0, size_t col0) const = 0;
};

// One product of a batch: y = epilogue(x · wᵀ + bias), x: [rows, in], w: [out, in],
// bias: [out] or null, y: [rows, out]; w_panels: w as make_panels lays it out, or empty.
struct Product {
  ConstMatrixView x;
  ConstMatrixView w;
  const float *bias;
  MatrixView y;
  const Epilogue *epilogue = nullptr;
  const std::vector<float> *w_panels = nullptr;
};

// Runs the products of one batch together on the pool, tiled so that every thread has work.
void parallel_products(const Product *products, size_t count, ThreadPool &pool);

// Whether a product of this many output rows, split into tiles of whole rows, still gives every
// thread several tiles; when not, a row-wise epilogue is better run as a pass of its own.
bool whole_row_tiles_fill(size_t rows, size_t threads);

// The OpenBLAS build in use, for the module's description.
const char *version();

} // namespace brontix::blas
