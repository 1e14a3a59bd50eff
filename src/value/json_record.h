#pragma once
// Reading parsed JSON documents into fixed records: descriptors and settings
// files (app.json, qxr.json, manifests) are read strictly, field by field.
//
// A record is a JSON object, or the array form holding its fields in order.
// Keys match exactly; a key given twice is refused; unknown keys are skipped
// or refused as the record says. Errors read "{what} at line {l} column {c}"
// at the offending value; the line and column are made only for the error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/json.h"
#include "value/result.h"

namespace qx {

// "{what} at line L column C" for the value or key at byte offset `at`.
std::string json_error_at(std::string_view text, size_t at, std::string_view what);
// How a value shows in an invalid-type message: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const JsonValue& v);
// "invalid type: {json_unexpected}, expected {expected}" at the value.
std::string json_invalid_type(std::string_view text, const JsonValue& v, std::string_view expected);

class JsonRecord {
 public:
  enum class Unknown : uint8_t { Ignore, Refuse };

  // `words` names the record in messages ("struct AppInfo"); `fields` in
  // declaration order (the array form's order).
  static Result<JsonRecord> read(std::string_view text, const JsonValue& v, std::string_view words,
                                 std::vector<std::string_view> fields, Unknown unknown = Unknown::Ignore);

  // The field's value, or null when absent.
  const JsonValue* get(std::string_view field) const;
  // The field's value, or "missing field `{}`" at the record.
  Result<const JsonValue*> require(std::string_view field) const;

 private:
  std::string_view text_;
  size_t offset_ = 0;
  std::vector<std::string_view> fields_;
  std::vector<const JsonValue*> values_;
};

// Field readers over a value that may be absent (null pointer). An absent
// value takes the default; a JSON null is a value like any other unless the
// reader says it means absent.
Result<std::string> json_field_string(std::string_view text, const JsonValue* v, std::string def = {});
// Absent and null both give nothing.
Result<std::optional<std::string>> json_field_optional_string(std::string_view text, const JsonValue* v);
Result<bool> json_field_bool(std::string_view text, const JsonValue* v, bool def);
// Exact-width unsigned integers: a fraction (1.0 included), a negative or a
// larger number and a string are refused.
Result<uint32_t> json_field_u32(std::string_view text, const JsonValue* v, uint32_t def);
Result<uint64_t> json_field_u64(std::string_view text, const JsonValue* v, uint64_t def);
// An array of strings; absent gives the empty list.
Result<std::vector<std::string>> json_field_string_list(std::string_view text, const JsonValue* v);
// A string that must be one of `variants`; gives its index.
Result<size_t> json_field_enum(std::string_view text, const JsonValue* v, const std::vector<std::string_view>& variants,
                               size_t def);

}  // namespace qx
