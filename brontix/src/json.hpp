// A strict JSON reader for the model files' headers and configurations. Input is untrusted, so
// nesting depth and node count are bounded and every error names its byte offset.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brontix::json {

class ParseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Value {
public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }
  // A number written without fraction or exponent whose value fits in int64.
  bool is_integer() const { return type_ == Type::kNumber && integral_; }
  // A number a double cannot hold, too large (1e400) or too small to tell from zero (1e-400);
  // as_number() is then infinite or zero.
  bool out_of_range() const { return type_ == Type::kNumber && out_of_range_; }

  bool as_bool() const { return boolean_; }
  double as_number() const { return number_; }
  int64_t as_integer() const { return integer_; }
  const std::string &as_string() const { return text_; }
  const std::vector<Value> &items() const { return items_; }
  const std::vector<std::pair<std::string, Value>> &members() const { return members_; }

  // The member named `key` of an object, or nullptr.
  const Value *find(std::string_view key) const;

  // The value as it would be written back, cut short for error messages.
  std::string excerpt() const;

private:
  friend class Parser;
  Type type_ = Type::kNull;
  bool boolean_ = false;
  bool integral_ = false;
  bool out_of_range_ = false;
  double number_ = 0;
  int64_t integer_ = 0;
  std::string text_; // the string, or a number's source text
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

const char *type_name(Value::Type type);

struct Limits {
  size_t max_depth = 64;
  size_t max_nodes = 1u << 20;
  // A value takes about a hundred bytes in memory, so a text of N bytes may hold at most N / this
  // many values (and a few thousand more), which keeps the tree within a small multiple of the
  // text. Headers and configurations spend more than this on every value.
  size_t min_bytes_per_node = 8;
};

// Parses one JSON document; only whitespace may follow it. Duplicate object keys are an error.
Value parse(std::string_view text, const Limits &limits = {});

} // namespace brontix::json
