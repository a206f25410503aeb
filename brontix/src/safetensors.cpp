/*
 * Parses and checks a safetensors header when a File is built: the 8-byte little-endian length is
 * bounded by the file size and a cap, the JSON header is parsed, and each entry becomes a
 * TensorInfo through HeaderChecker, which checks dtype, shape, byte count and offsets against the
 * data section. Once every entry is in, check_disjoint refuses tensors whose byte ranges overlap.
 * find() and read() then serve lookups and copies, with offsets taken relative to data_start_. The
 * kDTypes table backs both header lookup and the public dtype_name and dtype_size.
 */
#include "safetensors.hpp"

#include <algorithm>

#include "errors.hpp"
#include "json.hpp"

namespace brontix::safetensors {
namespace {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "brontix reads little-endian tensor data in place and needs a little-endian host"
#endif

// The format's own reference reader refuses larger headers; so do we, before allocating.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;

struct DTypeName {
  const char *name;
  DType dtype;
  size_t size;
};

// Each name must match the header's dtype string exactly; size is the bytes per element that
// tensor() multiplies into the expected byte count.
constexpr DTypeName kDTypes[] = {
    {"BOOL", DType::kBool, 1},      {"U8", DType::kU8, 1},          {"I8", DType::kI8, 1},
    {"F8_E4M3", DType::kF8E4M3, 1}, {"F8_E5M2", DType::kF8E5M2, 1}, {"U16", DType::kU16, 2},
    {"I16", DType::kI16, 2},        {"F16", DType::kF16, 2},        {"BF16", DType::kBF16, 2},
    {"U32", DType::kU32, 4},        {"I32", DType::kI32, 4},        {"F32", DType::kF32, 4},
    {"U64", DType::kU64, 8},        {"I64", DType::kI64, 8},        {"F64", DType::kF64, 8},
};

// A linear scan of the table; an unknown name yields null, which tensor() turns into a ModelError.
const DTypeName *lookup_dtype(std::string_view name) {
  for (const auto &d : kDTypes) {
    if (name == d.name)
      return &d;
  }
  return nullptr;
}

class HeaderChecker {
public:
  HeaderChecker(const std::string &path, uint64_t data_size) : path_(path), data_size_(data_size) {}

  [[noreturn]] void fail(const std::string &what) const { throw ModelError(path_ + ": " + what); }

  // The checks run in order, so each later step can rely on the earlier ones: the entry is an
  // object, has all three keys, has a known dtype, has a shape of non-negative integers, and has
  // offsets that fit.
  TensorInfo tensor(const std::string &name, const json::Value &entry) const {
    const std::string where = "tensor '" + name + "'";
    if (!entry.is_object())
      fail(where + " is " + json::type_name(entry.type()) + ", not an object");
    const json::Value *dtype = entry.find("dtype");
    const json::Value *shape = entry.find("shape");
    const json::Value *offsets = entry.find("data_offsets");
    if (!dtype || !shape || !offsets)
      fail(where + " lacks dtype, shape or data_offsets");
    if (!dtype->is_string())
      fail(where + ": dtype is " + json::type_name(dtype->type()) + ", not a string");
    const DTypeName *known = lookup_dtype(dtype->as_string());
    if (!known)
      fail(where + ": unknown dtype " + dtype->excerpt());

    TensorInfo info{name, known->dtype, {}, 0, 0};
    if (!shape->is_array())
      fail(where + ": shape is " + shape->excerpt() + ", not an array");
    // Starts at 1 so that a scalar shape [] counts one element; a zero dimension gives zero bytes.
    // For example, F32 [384, 1536] gives 589824 elements and 2359296 bytes.
    uint64_t count = 1;
    for (const json::Value &dim : shape->items()) {
      if (!dim.is_integer() || dim.as_integer() < 0) {
        fail(where + ": shape " + shape->excerpt() + " holds " + dim.excerpt() + ", not a size");
      }
      info.shape.push_back(dim.as_integer());
      if (__builtin_mul_overflow(count, static_cast<uint64_t>(dim.as_integer()), &count)) {
        fail(where + ": shape " + shape->excerpt() + " overflows");
      }
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(count, known->size, &bytes))
      fail(where + ": shape " + shape->excerpt() + " overflows");

    const auto &pair = offsets->items();
    if (!offsets->is_array() || pair.size() != 2 || !pair[0].is_integer() ||
        !pair[1].is_integer() || pair[0].as_integer() < 0 ||
        pair[1].as_integer() < pair[0].as_integer()) {
      // Offsets must satisfy 0 <= begin <= end, so end - begin below cannot wrap.
      fail(where + ": data_offsets " + offsets->excerpt() + " are not two ascending byte offsets");
    }
    info.begin = static_cast<uint64_t>(pair[0].as_integer());
    info.end = static_cast<uint64_t>(pair[1].as_integer());
    // Bounding end by the data section keeps read() within the file.
    if (info.end > data_size_) {
      fail(where + ": data_offsets " + offsets->excerpt() + " reach past the data section of " +
           std::to_string(data_size_) + " bytes");
    }
    // The span must equal the size the shape needs exactly, so offsets [0, 2359296] fit F32 [384,
    // 1536] and nothing else.
    if (info.end - info.begin != bytes) {
      fail(where + ": data_offsets " + offsets->excerpt() + " span " +
           std::to_string(info.end - info.begin) + " bytes, but " + dtype->as_string() + " " +
           shape->excerpt() + " needs " + std::to_string(bytes));
    }
    return info;
  }

private:
  // A reference to the caller's string, so a checker must not outlive the path it was given.
  const std::string &path_;
  uint64_t data_size_;
};

} // namespace

// Returns "?" for a value absent from the table.
const char *dtype_name(DType dtype) {
  for (const auto &d : kDTypes) {
    if (d.dtype == dtype)
      return d.name;
  }
  return "?";
}

size_t dtype_size(DType dtype) {
  for (const auto &d : kDTypes) {
    if (d.dtype == dtype)
      return d.size;
  }
  return 0;
}

// For example, {384, 1536} gives "[384, 1536]" and an empty shape gives "[]".
std::string shape_text(const std::vector<int64_t> &shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

File::File(std::string path) : file_(std::move(path)) {
  const std::string &where = file_.path();
  const uint64_t file_size = file_.size();
  if (file_size < 8) {
    throw ModelError(where + ": file is " + std::to_string(file_size) +
                     " bytes, too short for a safetensors header");
  }
  unsigned char length_bytes[8];
  file_.read_at(0, length_bytes, 8);
  uint64_t header_size = 0;
  // Reads from byte 7 down to byte 0, so byte 0 ends up least significant; bytes 10 00 00 00 00 00
  // 00 00 give 16.
  for (int i = 7; i >= 0; --i)
    header_size = (header_size << 8) | length_bytes[i];
  // Compared against file_size - 8, which the check above keeps from wrapping, rather than
  // computing 8 + header_size, which could overflow.
  if (header_size > file_size - 8) {
    throw ModelError(where + ": header length " + std::to_string(header_size) +
                     " exceeds the file's " + std::to_string(file_size) + " bytes");
  }
  // The cap is checked before the string is allocated, so a forged length cannot demand a huge
  // buffer.
  if (header_size > kMaxHeaderBytes) {
    throw ModelError(where + ": header length " + std::to_string(header_size) +
                     " exceeds the limit of " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  std::string header(header_size, '\0');
  file_.read_at(8, header.data(), header_size);
  data_start_ = 8 + header_size;

  json::Value root;
  try {
    root = json::parse(header);
  } catch (const json::ParseError &e) {
    throw ModelError(where + ": header is not valid JSON: " + e.what());
  }
  if (!root.is_object())
    throw ModelError(where + ": header is " + json::type_name(root.type()) + ", not an object");
  // Never negative, because header_size <= file_size - 8.
  HeaderChecker checker(where, file_size - data_start_);
  for (const auto &[name, entry] : root.members()) {
    // Metadata is skipped rather than kept, but it must still be an object.
    if (name == "__metadata__") {
      if (!entry.is_object())
        checker.fail("__metadata__ is " + std::string(json::type_name(entry.type())) +
                     ", not an object");
      continue;
    }
    // If the parsed members repeat a name, emplace keeps the first entry.
    tensors_.emplace(name, checker.tensor(name, entry));
  }
  check_disjoint();
}

void File::check_disjoint() const {
  // Each tensor is read into memory of its own, so tensors sharing bytes would let a small file
  // claim many times its size; a well-formed file never overlaps them.
  std::vector<const TensorInfo *> by_offset;
  // Zero-length tensors own no bytes, so they may share an offset with anything.
  for (const auto &[name, info] : tensors_) {
    if (info.end > info.begin)
      by_offset.push_back(&info);
  }
  // Ties on begin are broken by name so that the error message is the same on every run.
  std::sort(by_offset.begin(), by_offset.end(), [](const TensorInfo *a, const TensorInfo *b) {
    return a->begin != b->begin ? a->begin < b->begin : a->name < b->name;
  });
  auto offsets = [](const TensorInfo *t) {
    return " (data_offsets [" + std::to_string(t->begin) + ", " + std::to_string(t->end) + "])";
  };
  // After sorting by begin, checking neighbours is enough: if any pair overlaps, so does some
  // adjacent pair. For example, [0, 8) and [4, 12) fail because 4 < 8.
  for (size_t i = 1; i < by_offset.size(); ++i) {
    const TensorInfo *before = by_offset[i - 1], *after = by_offset[i];
    if (after->begin < before->end) {
      throw ModelError(path() + ": tensors '" + before->name + "'" + offsets(before) + " and '" +
                       after->name + "'" + offsets(after) +
                       " share bytes; every tensor needs bytes of its own");
    }
  }
}

// The std::less<> comparator lets a string_view be looked up without building a std::string.
const TensorInfo *File::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void File::read(const TensorInfo &tensor, void *dest) const {
  file_.read_at(data_start_ + tensor.begin, dest, tensor.end - tensor.begin);
}

} // namespace brontix::safetensors
