#pragma once
// JSON reading: the project's one JSON reader (RFC 8259, strict).
//
// The reader is iterative, so nesting depth costs heap, not native stack.
// Numbers keep how they were written: an integer literal inside the signed
// 64-bit range is Int, one inside the unsigned range UInt, everything else
// (fraction, exponent, larger integers) the nearest double. Texts must be
// valid UTF-8; escapes must form valid code points (a lone surrogate is an
// error). Errors read "{what} at line {l} column {c}" (column in characters).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// A parsed JSON document. Object members keep document order (duplicates
// included). Move-only; freeing a deep document uses no native recursion.
class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  JsonValue() = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  ~JsonValue();

  static JsonValue make_null() { return JsonValue(); }
  static JsonValue make_bool(bool b);
  static JsonValue make_int(int64_t i);
  static JsonValue make_uint(uint64_t u);
  static JsonValue make_float(double f);
  static JsonValue make_string(std::string s);
  static JsonValue make_array();
  static JsonValue make_object();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  // Int, UInt or Float.
  bool is_number() const noexcept { return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Float; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }
  // Byte offset of the value's first character in the parsed text.
  size_t offset() const noexcept { return offset_; }
  void set_offset(size_t at) noexcept { offset_ = at; }

  bool as_bool() const noexcept { return num_.b; }
  int64_t as_int() const noexcept { return num_.i; }
  uint64_t as_uint() const noexcept { return num_.u; }
  double as_float() const noexcept { return num_.f; }
  // Any number as a double.
  double as_double() const noexcept;
  const std::string& as_string() const noexcept { return text_; }
  std::string& as_string() noexcept { return text_; }

  // Array elements, or object member values (parallel to keys()).
  std::vector<JsonValue>& items() noexcept { return items_; }
  const std::vector<JsonValue>& items() const noexcept { return items_; }
  // Object member keys in document order.
  std::vector<std::string>& keys() noexcept { return keys_; }
  const std::vector<std::string>& keys() const noexcept { return keys_; }
  // Byte offsets of the keys' opening quotes, parallel to keys().
  std::vector<size_t>& key_offsets() noexcept { return key_offsets_; }
  const std::vector<size_t>& key_offsets() const noexcept { return key_offsets_; }
  size_t size() const noexcept { return items_.size(); }
  // The first member named `key`, or null.
  const JsonValue* find(std::string_view key) const noexcept;
  void push_back(JsonValue v) { items_.push_back(std::move(v)); }
  void add_member(std::string key, JsonValue v) {
    keys_.push_back(std::move(key));
    items_.push_back(std::move(v));
  }

 private:
  Type type_ = Type::Null;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } num_{};
  size_t offset_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<size_t> key_offsets_;
  std::vector<JsonValue> items_;
};

struct JsonReadOptions {
  size_t max_depth = 0;  // deepest allowed nesting of arrays and objects; 0: unlimited
};

// "line L column C" of the byte offset `at` in `text` (column in characters;
// one past the end counts as the next column), as the reader's errors say it.
std::string json_position(std::string_view text, size_t at);

// Parses one JSON document (white space around it allowed).
Result<JsonValue> json_parse(std::string_view text, JsonReadOptions options = {});

// A parsed document as a Value: Int/Float as the document wrote them (UInt
// becomes Float), object members inserted in ascending byte order of their
// keys (of duplicate keys the last one counts).
Value json_to_value(JsonValue doc);

// json_parse and json_to_value in one pass, without building the document.
Result<Value> json_parse_value(std::string_view text, JsonReadOptions options = {});

// Appends `s` as a JSON string (quotes and escapes; invalid UTF-8 as U+FFFD).
void append_json_string(std::string& out, std::string_view s);

}  // namespace qx
