/*
 * Parses JSON text by recursive descent into a tree of Value nodes, which Parser fills in directly
 * as Value's friend. document() calls value(), which counts and depth-checks each node, then
 * dispatches on the first byte; containers call value() again one level deeper. All steps share
 * one read position pos_, and any error throws ParseError naming it, so a caller gets a whole tree
 * or an exception.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace brontix::json {

// Scans members in document order; since the parser rejects duplicate keys, at most one can match.
const Value *Value::find(std::string_view key) const {
  for (const auto &[name, value] : members_) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

std::string Value::excerpt() const {
  std::string out;
  switch (type_) {
  case Type::kNull:
    return "null";
  case Type::kBool:
    return boolean_ ? "true" : "false";
  case Type::kNumber:
    return text_;
  case Type::kString:
    out = "\"" + text_ + "\"";
    break;
  case Type::kArray:
    out = "[";
    for (size_t i = 0; i < items_.size() && out.size() < 60; ++i) {
      out += (i ? ", " : "") + items_[i].excerpt();
    }
    out += "]";
    break;
  case Type::kObject:
    out = "{...}";
    break;
  }
  // Strings and arrays longer than 64 characters become their first 61 plus "...", 64 in all;
  // null, booleans and numbers returned above are never cut.
  return out.size() > 64 ? out.substr(0, 61) + "..." : out;
}

const char *type_name(Value::Type type) {
  switch (type) {
  case Value::Type::kNull:
    return "null";
  case Value::Type::kBool:
    return "a boolean";
  case Value::Type::kNumber:
    return "a number";
  case Value::Type::kString:
    return "a string";
  case Value::Type::kArray:
    return "an array";
  case Value::Type::kObject:
    return "an object";
  }
  return "?";
}

class Parser {
public:
  // Caps the node count by the text's size as well as by the limit: with the defaults, an
  // 80000-byte text allows min(1048576, 80000 / 8 + 4096) = 14096 values.
  Parser(std::string_view text, const Limits &limits)
      : text_(text), limits_(limits),
        max_nodes_(std::min(limits.max_nodes, text.size() / limits.min_bytes_per_node + 4096)) {}

  Value document() {
    Value root = value(0);
    skip_space();
    if (pos_ != text_.size())
      fail("unexpected data after the document");
    return root;
  }

private:
  // The offset is pos_ at the time of the call, which is why callers step pos_ back before failing
  // on a byte they have already passed.
  [[noreturn]] void fail(const std::string &what) const {
    throw ParseError(what + " at byte " + std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Every read that can run off the end goes through here, so truncated input throws instead of
  // reading past the text.
  char peek() {
    if (pos_ >= text_.size())
      fail("unexpected end of text");
    return text_[pos_];
  }

  void expect_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      fail("invalid literal");
    pos_ += word.size();
  }

  Value value(size_t depth) {
    if (depth > limits_.max_depth)
      fail("nesting deeper than " + std::to_string(limits_.max_depth));
    // Containers count as well as scalars, and each is counted before its contents are read.
    if (++nodes_ > max_nodes_) {
      fail("more than " + std::to_string(max_nodes_) + " values in " +
           std::to_string(text_.size()) + " bytes");
    }
    skip_space();
    Value v;
    switch (peek()) {
    case '{':
      object(v, depth);
      break;
    case '[':
      array(v, depth);
      break;
    case '"':
      v.type_ = Value::Type::kString;
      v.text_ = string();
      break;
    case 't':
      expect_word("true");
      v.type_ = Value::Type::kBool;
      v.boolean_ = true;
      break;
    case 'f':
      expect_word("false");
      v.type_ = Value::Type::kBool;
      break;
    case 'n':
      expect_word("null");
      break;
    default:
      number(v);
      break;
    }
    return v;
  }

  void object(Value &v, size_t depth) {
    v.type_ = Value::Type::kObject;
    ++pos_;
    // Keys seen in this object alone; the same key in a nested object is allowed.
    std::unordered_set<std::string> keys;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_space();
      if (peek() != '"')
        fail("expected a string key");
      size_t key_pos = pos_;
      std::string key = string();
      if (!keys.insert(key).second) {
        // Rewinds to the key's opening quote so the error points at the duplicate, not past it.
        pos_ = key_pos;
        fail("duplicate key \"" + key + "\"");
      }
      skip_space();
      if (peek() != ':')
        fail("expected ':'");
      ++pos_;
      v.members_.emplace_back(std::move(key), value(depth + 1));
      skip_space();
      char c = peek();
      ++pos_;
      if (c == '}')
        return;
      if (c != ',') {
        --pos_;
        fail("expected ',' or '}'");
      }
    }
  }

  void array(Value &v, size_t depth) {
    v.type_ = Value::Type::kArray;
    ++pos_;
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      v.items_.push_back(value(depth + 1));
      skip_space();
      char c = peek();
      ++pos_;
      if (c == ']')
        return;
      if (c != ',') {
        --pos_;
        fail("expected ',' or ']'");
      }
    }
  }

  // Writes the code point as one to four UTF-8 bytes: U+00E9 gives 0xC3 0xA9, from 0xC0 | (0xE9 >>
  // 6) and 0x80 | (0xE9 & 0x3F).
  static void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits, most significant first, in either case: "00e9" gives 0xE9.
  uint32_t hex4() {
    if (text_.size() - pos_ < 4)
      fail("truncated \\u escape");
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= c - '0';
      else if (c >= 'a' && c <= 'f')
        cp |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        cp |= c - 'A' + 10;
      else
        fail("invalid \\u escape");
    }
    return cp;
  }

  // Called with pos_ on the opening quote; bytes other than escapes are copied as they are, and
  // only bytes below 0x20 are refused.
  std::string string() {
    ++pos_; // opening quote
    std::string out;
    for (;;) {
      char c = peek();
      ++pos_;
      if (c == '"')
        return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        --pos_;
        fail("control character in a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = peek();
      ++pos_;
      switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (text_.substr(pos_, 2) != "\\u")
            fail("unpaired surrogate in \\u escape");
          pos_ += 2;
          uint32_t low = hex4();
          if (low < 0xDC00 || low >= 0xE000)
            fail("unpaired surrogate in \\u escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          fail("unpaired surrogate in \\u escape");
        }
        append_utf8(out, cp);
        break;
      }
      default:
        --pos_;
        fail("invalid escape");
      }
    }
  }

  // Takes an optional minus, a lone 0 or a run of digits, then an optional fraction and exponent;
  // after a leading 0 no digits follow, so 012 ends at the 0 and the caller rejects the 1.
  void number(Value &v) {
    const size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
      return pos_ - from;
    };
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-')
      ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      pos_ = start;
      fail("unexpected character");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0)
        fail("expected digits after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
        ++pos_;
      if (digits() == 0)
        fail("expected digits in the exponent");
    }
    const char *first = text_.data() + start;
    const char *last = text_.data() + pos_;
    v.type_ = Value::Type::kNumber;
    v.text_.assign(first, last);
    if (integral) {
      // Only a literal without fraction or exponent tries int64; 9223372036854775808 does not fit,
      // so is_integer() is false while as_number() still holds it as a double.
      auto [end, ec] = std::from_chars(first, last, v.integer_);
      v.integral_ = ec == std::errc() && end == last;
    }
    auto [end, ec] = std::from_chars(first, last, v.number_);
    // Here number_ is set to an infinity with the literal's sign, e.g. -1e400 gives -HUGE_VAL, and
    // out_of_range_ records it; other parse failures throw.
    if (ec == std::errc::result_out_of_range) {
      v.out_of_range_ = true;
      v.number_ = (*first == '-') ? -HUGE_VAL : HUGE_VAL;
    } else if (ec != std::errc() || end != last) {
      fail("invalid number");
    }
  }

  // A view of the caller's text, which must outlive the parse; strings and number texts are copied
  // into the Values.
  std::string_view text_;
  Limits limits_;
  size_t max_nodes_;
  size_t pos_ = 0;
  size_t nodes_ = 0;
};

Value parse(std::string_view text, const Limits &limits) { return Parser(text, limits).document(); }

} // namespace brontix::json
