// Reader for the safetensors layout: an 8-byte little-endian header length, a JSON header that maps
// tensor names to dtype, shape and byte offsets, then the data. Every header field is checked
// against the file's size before use, so a damaged file is refused rather than read past its end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "posix_file.hpp"

namespace brontix::safetensors {

enum class DType {
  kBool,
  kU8,
  kI8,
  kF8E4M3,
  kF8E5M2,
  kU16,
  kI16,
  kF16,
  kBF16,
  kU32,
  kI32,
  kF32,
  kU64,
  kI64,
  kF64
};

const char *dtype_name(DType dtype);
size_t dtype_size(DType dtype);

struct TensorInfo {
  std::string name;
  DType dtype;
  std::vector<int64_t> shape;
  uint64_t begin; // byte offsets within the data section
  uint64_t end;
};

// Shape as written in messages: [384, 1536].
std::string shape_text(const std::vector<int64_t> &shape);

class File {
public:
  // Opens `path` and reads and checks its header; throws FileError or ModelError naming the path.
  explicit File(std::string path);

  const std::string &path() const { return file_.path(); }
  size_t tensor_count() const { return tensors_.size(); }
  const TensorInfo *find(std::string_view name) const;

  // Reads the tensor's bytes into `dest`, which must hold end - begin bytes.
  void read(const TensorInfo &tensor, void *dest) const;

private:
  // Throws ModelError naming two tensors whose byte ranges overlap, if any do.
  void check_disjoint() const;

  PosixFile file_;
  uint64_t data_start_ = 0;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

} // namespace brontix::safetensors
