// Matrix products through OpenBLAS. OpenBLAS runs single-threaded inside each call; the work is
// spread over the compute pool by splitting products into tiles, which keeps one set of threads
// for the whole forward pass instead of two sets fighting over the cores.
#pragma once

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
// bias: [out] or null, y: [rows, out].
struct Product {
  ConstMatrixView x;
  ConstMatrixView w;
  const float *bias;
  MatrixView y;
  const Epilogue *epilogue = nullptr;
};

// Runs the products of one batch together on the pool, tiled so that every thread has work.
void parallel_products(const Product *products, size_t count, ThreadPool &pool);

// The OpenBLAS build in use, for the module's description.
const char *version();

} // namespace brontix::blas
