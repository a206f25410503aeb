// The micro-kernels of the products, one per instruction-set level, behind one signature. Each
// computes c[r][j] = alpha * sum over i of a[r][i] * b[i][j] (+ bias[j]), summing every output in
// the order of i alone, so a row's result does not depend on which rows share its call; the
// levels differ only in how many rows and columns one step holds in registers.
#pragma once

#include <cstddef>

#include "blas.hpp"
#include "isa.hpp"

namespace brontix::blas {

// c = alpha * a · b (+ bias): a: [m, k]; b's rows hold c.cols ≤ 32 columns, ldb apart; when
// full_rows, c.cols ≤ the panel width and b's rows hold that many readable floats each (as in a
// panel, whose padding is zeros); bias: [c.cols] or null.
using NarrowRows = void (*)(ConstMatrixView a, const float *b, size_t ldb, MatrixView c,
                            float alpha, const float *bias, bool full_rows);

struct PanelKernel {
  NarrowRows narrow_rows;
  size_t micro_rows;  // output rows of one step; tiles are cut in multiples of it
  size_t panel_width; // the columns of one step, as the panels lay them out
};

#ifdef BRONTIX_X86
extern const PanelKernel kAvx512PanelKernel;
extern const PanelKernel kAvx2PanelKernel;
#endif
extern const PanelKernel kGenericPanelKernel;

} // namespace brontix::blas
