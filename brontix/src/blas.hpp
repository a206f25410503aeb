// Matrix products, through our own kernels over weights laid out once, at load, in column panels.
// The kernel of the process's instruction-set level (isa.hpp) does the arithmetic; every call runs
// on its calling thread, and the work is spread over the compute pool by splitting products into
// tiles, which keeps one set of threads for the whole forward pass.
#pragma once

#include <cstddef>
#include <vector>

#include "span.hpp"

namespace brontix {
class ThreadPool;
}

namespace brontix::blas {

// Columns of one panel: a panel holds, for each of its k inputs, this many outputs side by side
// (as many as one step of the level's kernel reads: 32, 16 or 8).
size_t panel_width();

// The most columns of b that narrow_gemm takes.
constexpr size_t kNarrowWidth = 32;

// panels = w: [n, k] as panels [ceil(n / width), k, width] of panel_width(), the last one padded
// with zeros.
void make_panels(ConstMatrixView w, std::vector<float> &panels);

// The same layout made in w's own storage, w: [n, k] row-major on entry, its panels on return, so
// that a model's weights never need two copies at once: the vector grows by the last panel's
// padding alone (in place when its capacity already holds it; see padded_rows).
void make_panels_in_place(std::vector<float> &w, size_t n, size_t k);

// n rounded up to whole panels: the rows a weight of n rows takes once laid out as panels.
size_t padded_rows(size_t n);

// c = alpha * a · bᵀ over panels of bᵀ: a: [m, k]; b_panels: packed as make_panels lays out a
// [n, k] matrix; c: [m, n]. Calling thread only.
void panel_gemm(ConstMatrixView a, const float *b_panels, MatrixView c, float alpha = 1.0f);

// c = a · b for b whose rows hold at most 32 columns each: a: [m, k], b: [k, n ≤ 32], c: [m, n].
// Calling thread only.
void narrow_gemm(ConstMatrixView a, ConstMatrixView b, MatrixView c);

// Element-wise work done on each finished output tile while it is still in cache.
using Epilogue = void (*)(MatrixView tile);

// One product of a batch: y = epilogue(x · wᵀ + bias), x: [rows, in], w_panels: w [out, in] as
// make_panels lays it out, bias: [out] or null, y: [rows, out].
struct Product {
  ConstMatrixView x;
  const std::vector<float> &w_panels;
  const float *bias;
  MatrixView y;
  Epilogue epilogue = nullptr;
};

// Runs the products of one batch together on the pool, tiled so that every thread has work.
void parallel_products(const Product *products, size_t count, ThreadPool &pool);

} // namespace brontix::blas
