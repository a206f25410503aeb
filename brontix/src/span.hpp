// Non-owning views over contiguous float buffers, the currency of the kernels.
#pragma once

#include <cstddef>

namespace brontix {

// A contiguous run of elements (C++17 has no std::span).
template <class T> class Span {
public:
  Span() = default;
  Span(T *data, size_t size) : data_(data), size_(size) {}
  template <class Container>
  Span(Container &c) : data_(c.data()), size_(c.size()) {} // NOLINT: implicit on purpose

  T *data() const { return data_; }
  size_t size() const { return size_; }
  T &operator[](size_t i) const { return data_[i]; }
  T *begin() const { return data_; }
  T *end() const { return data_ + size_; }
  Span subspan(size_t offset, size_t count) const { return Span(data_ + offset, count); }

private:
  T *data_ = nullptr;
  size_t size_ = 0;
};

// A row-major matrix of `rows` x `cols` elements whose rows start `stride` elements apart, so
// that one head's columns of a [tokens, hidden] buffer are a matrix too.
template <class T> struct Matrix {
  T *data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  size_t stride = 0;

  Matrix() = default;
  Matrix(T *d, size_t r, size_t c) : data(d), rows(r), cols(c), stride(c) {}
  Matrix(T *d, size_t r, size_t c, size_t s) : data(d), rows(r), cols(c), stride(s) {}
  template <class U>
  Matrix(const Matrix<U> &m)
      : data(m.data), rows(m.rows), cols(m.cols), stride(m.stride) {} // NOLINT

  T *row(size_t r) const { return data + r * stride; }
  Matrix block(size_t row0, size_t nrows, size_t col0, size_t ncols) const {
    return Matrix(data + row0 * stride + col0, nrows, ncols, stride);
  }
};

using MatrixView = Matrix<float>;
using ConstMatrixView = Matrix<const float>;

} // namespace brontix
