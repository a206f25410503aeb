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
void gemm_nt(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha = 1.0f, float beta = 0.0f);

// c = alpha * a · b + beta * c, on the calling thread. a: [m, k], b: [k, n], c: [m, n].
void gemm_nn(ConstMatrixView a, ConstMatrixView b, MatrixView c, float alpha = 1.0f, float beta = 0.0f);

// What a product does to its output tile while the tile is still in cache.
enum class Epilogue { kNone, kGelu };

// One product of a batch: y = epilogue(x · wᵀ + bias), x: [rows, in], w: [out, in],
// bias: [out] or null, y: [rows, out].
struct Product {
  ConstMatrixView x;
  ConstMatrixView w;
  const float* bias;
  MatrixView y;
  Epilogue epilogue = Epilogue::kNone;
};

// Runs the products of one batch together on the pool, tiled so that every thread has work.
void parallel_products(const Product* products, size_t count, ThreadPool& pool);

// The OpenBLAS build in use, for the module's description.
const char* version();

}  // namespace brontix::blas
