/*
 * Turns a JSON configuration into a checked BertConfig. load_bert_config caps the file at 1 MiB
 * and reads it whole, then parse_bert_config parses it and requires an object. Before any field is
 * read, ConfigReader rejects any out-of-range number anywhere in the document. ConfigReader then
 * reads each key with its own rule and fallback, and every failure becomes a ModelError prefixed
 * with the path. Cross-field rules, such as the heads dividing hidden_size, are checked last, once
 * all sizes are known.
 */
#include "bert_config.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "errors.hpp"
#include "json.hpp"
#include "posix_file.hpp"

namespace brontix {
namespace {

// Published configurations are a few kilobytes; anything this large is not one.
constexpr uint64_t kMaxConfigBytes = 1 << 20;
// Sizes reach the BLAS as 32-bit integers.
constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();

// Every check ends in fail rather than returning a flag, so a caller gets either a valid value or
// a ModelError.
class ConfigReader {
public:
  ConfigReader(const json::Value &root, const std::string &path) : root_(root), path_(path) {}

  [[noreturn]] void fail(const std::string &what) const { throw ModelError(path_ + ": " + what); }

  // A missing key yields *fallback, or fails when no fallback is given. A present key must be an
  // integer in 1..kMaxSize, so 0, -1 or 3000000000 fail even when a fallback exists.
  int64_t size(const char *key, const int64_t *fallback = nullptr) const {
    const json::Value *v = root_.find(key);
    if (!v) {
      if (fallback)
        return *fallback;
      fail(std::string("not a BERT configuration: '") + key + "' is missing");
    }
    if (!v->is_integer() || v->as_integer() <= 0 || v->as_integer() > kMaxSize) {
      fail(std::string("'") + key + "' is " + v->excerpt() + ", expected a positive integer");
    }
    return v->as_integer();
  }

  // Only a missing key takes the fallback; a present value that is not a string fails.
  std::string text(const char *key, const char *fallback) const {
    const json::Value *v = root_.find(key);
    if (!v)
      return fallback;
    if (!v->is_string())
      fail(std::string("'") + key + "' is " + v->excerpt() + ", expected a string");
    return v->as_string();
  }

  BertConfig::Architecture architecture() const {
    const json::Value *list = root_.find("architectures");
    // Here a missing model_type reads as the empty string, so it fails too.
    if (!list) {
      // A configuration without architectures names its kind by model_type alone.
      if (text("model_type", "") != "bert")
        fail("not a BERT configuration: neither 'architectures' nor model_type \"bert\"");
      return BertConfig::Architecture::kBertModel;
    }
    // Exactly one string entry is accepted, so an empty array or a two-entry array fails.
    if (!list->is_array() || list->items().size() != 1 || !list->items()[0].is_string()) {
      fail("'architectures' is " + list->excerpt() +
           ", expected one of [\"BertModel\"], [\"BertForSequenceClassification\"]");
    }
    const std::string &name = list->items()[0].as_string();
    if (name == "BertModel")
      return BertConfig::Architecture::kBertModel;
    if (name == "BertForSequenceClassification")
      return BertConfig::Architecture::kBertForSequenceClassification;
    // fail is [[noreturn]], so control never falls off the end of the function.
    fail("unknown architecture \"" + name +
         "\", expected BertModel or BertForSequenceClassification");
  }

  // The order of precedence is an explicit num_labels (checked as a size), then the number of
  // id2label entries, then 2. For example, an id2label with the keys "0", "1" and "2" gives 3, and
  // id2label is not read when num_labels is present.
  int64_t num_labels() const {
    const int64_t two = 2;
    if (root_.find("num_labels"))
      return size("num_labels");
    // Published classification configurations often give only the label names.
    if (const json::Value *labels = root_.find("id2label")) {
      if (!labels->is_object() || labels->members().empty()) {
        fail("'id2label' is " + labels->excerpt() + ", expected an object of label names");
      }
      return static_cast<int64_t>(labels->members().size());
    }
    return two;
  }

  float eps() const {
    const json::Value *v = root_.find("layer_norm_eps");
    if (!v)
      return 1e-12f;
    // The accepted range is (0, 1]; NaN and infinity are refused before the float32 check.
    if (!v->is_number() || !std::isfinite(v->as_number()) || v->as_number() <= 0 ||
        v->as_number() > 1) {
      fail("'layer_norm_eps' is " + v->excerpt() + ", expected a small positive number");
    }
    // The model computes in float32, where a smaller epsilon would be 0 or lose its precision.
    if (v->as_number() < std::numeric_limits<float>::min()) {
      // For example, 1e-40 passes the checks above but is below the smallest normal float32, so it
      // fails here.
      fail("'layer_norm_eps' is " + v->excerpt() + ", below the smallest float32, " +
           json_number(std::numeric_limits<float>::min()));
    }
    return static_cast<float>(v->as_number());
  }

  // A number a double cannot hold (1e400, 1e-400) is refused wherever it stands, used or not,
  // rather than read as infinity or zero.
  void check_numbers() const {
    for (const auto &[key, value] : root_.members()) {
      // The message says "is" when the member itself is out of range and "holds" when the bad
      // number is nested inside it.
      if (const json::Value *bad = out_of_range(value)) {
        fail("'" + key + "' " + (bad == &value ? "is " : "holds ") + bad->excerpt() +
             ", a number out of the range of a double");
      }
    }
  }

private:
  // Depth-first: returns the first out-of-range value found in v or in its array items and object
  // members, or nullptr if there is none.
  static const json::Value *out_of_range(const json::Value &v) {
    if (v.out_of_range())
      return &v;
    for (const json::Value &item : v.items()) {
      if (const json::Value *bad = out_of_range(item))
        return bad;
    }
    for (const auto &member : v.members()) {
      if (const json::Value *bad = out_of_range(member.second))
        return bad;
    }
    return nullptr;
  }

  // %g keeps six significant digits, so the smallest normal float32 prints as 1.17549e-38.
  static std::string json_number(float x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(x));
    return text;
  }

  // These are references, not copies, so a ConfigReader must not outlive the root and path it was
  // given.
  const json::Value &root_;
  const std::string &path_;
};

} // namespace

const char *BertConfig::architecture_name() const {
  return classifies() ? "BertForSequenceClassification" : "BertModel";
}

BertConfig parse_bert_config(std::string_view text, const std::string &path) {
  json::Value root;
  try {
    root = json::parse(text);
  } catch (const json::ParseError &e) {
    throw ModelError(path + ": not valid JSON: " + e.what());
  }
  if (!root.is_object())
    throw ModelError(path + ": not a BERT configuration: the document is " +
                     json::type_name(root.type()));
  ConfigReader read(root, path);
  // Runs before any field is read, so a huge number in a key the model never uses still rejects
  // the file.
  read.check_numbers();

  BertConfig c;
  // When 'architectures' is present, architecture() does not need model_type, but the check just
  // below still rejects any model_type other than "bert".
  c.architecture = read.architecture();
  const std::string model_type = read.text("model_type", "bert");
  if (model_type != "bert")
    read.fail("model_type \"" + model_type + "\" is not \"bert\"");
  const std::string act = read.text("hidden_act", "gelu");
  if (act != "gelu")
    read.fail("hidden_act \"" + act + "\" is not supported, expected \"gelu\"");
  const std::string positions = read.text("position_embedding_type", "absolute");
  if (positions != "absolute")
    read.fail("position_embedding_type \"" + positions +
              "\" is not supported, expected \"absolute\"");

  c.vocab_size = read.size("vocab_size");
  c.hidden_size = read.size("hidden_size");
  c.num_hidden_layers = read.size("num_hidden_layers");
  c.num_attention_heads = read.size("num_attention_heads");
  c.intermediate_size = read.size("intermediate_size");
  c.max_position_embeddings = read.size("max_position_embeddings");
  const int64_t two = 2;
  c.type_vocab_size = read.size("type_vocab_size", &two);
  // For BertModel, num_labels is not read and keeps the struct's default.
  if (c.classifies())
    c.num_labels = read.num_labels();
  c.layer_norm_eps = read.eps();
  // The division is defined because size() guarantees both values are positive. For example, 768
  // with 12 heads gives a head_size of 64, while 768 with 10 heads fails.
  if (c.hidden_size % c.num_attention_heads != 0) {
    read.fail("num_attention_heads " + std::to_string(c.num_attention_heads) +
              " does not divide hidden_size " + std::to_string(c.hidden_size));
  }
  return c;
}

BertConfig load_bert_config(const std::string &path) {
  PosixFile file(path);
  // The size is checked before the buffer is allocated, so an oversized file is never read into
  // memory.
  if (file.size() > kMaxConfigBytes) {
    throw ModelError(path + ": " + std::to_string(file.size()) +
                     " bytes is too large for a BERT configuration");
  }
  std::string text(file.size(), '\0');
  file.read_at(0, text.data(), text.size());
  return parse_bert_config(text, path);
}

} // namespace brontix
