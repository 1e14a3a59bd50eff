/*
 * Turns a parsed JSON object or array into a fixed list of fields, and converts single field
 * values to C++ types, reporting failures as messages that carry a position in the text.
 * JsonRecord::read matches a value against the field names and keeps one pointer per field; a
 * caller fetches a pointer with get or require and hands it to a json_field_ reader. The pointers
 * lead into the parsed JsonValue, and the text and field names are held as views, so all of these
 * must outlive the record. A null pointer means the field was absent, which is distinct from a
 * JSON null.
 */
#include "value/json_record.h"

#include <charconv>
#include <limits>

namespace qx {

std::string json_error_at(std::string_view text, size_t at, std::string_view what) {
  return std::string(what) + " at " + json_position(text, at);
}

std::string json_unexpected(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case JsonValue::Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case JsonValue::Type::Float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_float());
      std::string s(buf, r.ptr);
      // to_chars gives 1.0 as "1", which would read like an integer in the message, so ".0" is
      // added. The search for 'e' leaves exponent forms alone, and 'n' does the same for "inf" and
      // "nan".
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case JsonValue::Type::String: {
      std::string s = "string \"";
      for (char c : v.as_string()) {
        // Only the quote and the backslash are escaped; control characters go into the message as
        // they are.
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      return s + "\"";
    }
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

std::string json_invalid_type(std::string_view text, const JsonValue& v, std::string_view expected) {
  return json_error_at(text, v.offset(), "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected));
}

Result<JsonRecord> JsonRecord::read(std::string_view text, const JsonValue& v, std::string_view words,
                                    std::vector<std::string_view> fields, Unknown unknown) {
  JsonRecord rec;
  rec.text_ = text;
  rec.offset_ = v.offset();
  rec.fields_ = std::move(fields);
  // One slot per field, at the same index as its name; null marks a field not given.
  rec.values_.assign(rec.fields_.size(), nullptr);
  if (v.is_array()) {
    // Only a longer array is refused. With three fields and two elements, the third slot stays
    // null and is reported only if the caller asks for it with require.
    if (v.size() > rec.fields_.size())
      return err(json_error_at(text, v.offset(),
                               "invalid length " + std::to_string(v.size()) + ", expected " + std::string(words) +
                                   " with " + std::to_string(rec.fields_.size()) + " elements"));
    for (size_t i = 0; i < v.size(); ++i) rec.values_[i] = &v.items()[i];
    return rec;
  }
  if (!v.is_object()) return err(json_invalid_type(text, v, words));
  // Keys, values and key offsets are parallel lists, so index k picks the same member in each.
  for (size_t k = 0; k < v.size(); ++k) {
    const std::string& key = v.keys()[k];
    size_t i = 0;
    while (i < rec.fields_.size() && rec.fields_[i] != key) ++i;
    if (i == rec.fields_.size()) {
      // An ignored key is not recorded, so a repeated unknown key passes unnoticed too.
      if (unknown == Unknown::Ignore) continue;
      std::string expected;
      // Fields a and b give "expected one of `a`, `b`"; a single field a gives "expected `a`".
      for (size_t f = 0; f < rec.fields_.size(); ++f)
        expected += (f ? ", `" : "`") + std::string(rec.fields_[f]) + "`";
      return err(json_error_at(text, v.key_offsets()[k],
                               "unknown field `" + key + "`, expected " +
                                   (rec.fields_.size() == 1 ? expected : "one of " + expected)));
    }
    // The slot points at a value even when that value is JSON null, so a second key is caught
    // after a null as well.
    if (rec.values_[i]) return err(json_error_at(text, v.key_offsets()[k], "duplicate field `" + key + "`"));
    rec.values_[i] = &v.items()[k];
  }
  return rec;
}

// Null is also the answer for a name that was not in the list given to read, so a misspelt name
// looks like an absent field.
const JsonValue* JsonRecord::get(std::string_view field) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == field) return values_[i];
  return nullptr;
}

Result<const JsonValue*> JsonRecord::require(std::string_view field) const {
  const JsonValue* v = get(field);
  // An absent field has no position of its own, so the error points at the start of the record.
  if (!v) return err(json_error_at(text_, offset_, "missing field `" + std::string(field) + "`"));
  return v;
}

Result<std::string> json_field_string(std::string_view text, const JsonValue* v, std::string def) {
  if (!v) return def;
  if (!v->is_string()) return err(json_invalid_type(text, *v, "a string"));
  return v->as_string();
}

Result<std::optional<std::string>> json_field_optional_string(std::string_view text, const JsonValue* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(json_invalid_type(text, *v, "a string"));
  return std::optional<std::string>(v->as_string());
}

Result<bool> json_field_bool(std::string_view text, const JsonValue* v, bool def) {
  if (!v) return def;
  if (!v->is_bool()) return err(json_invalid_type(text, *v, "a boolean"));
  return v->as_bool();
}

namespace {

// Accepts either integer form of a JSON number up to max. Wrong ranges give "invalid value", other
// types "invalid type": for u32, 4294967296 is an invalid value while 1.5 is an invalid type.
Result<uint64_t> unsigned_field(std::string_view text, const JsonValue& v, uint64_t max, std::string_view name) {
  const std::string expected(name);
  switch (v.type()) {
    case JsonValue::Type::Int:
      // The sign is tested before the cast: -1 would turn into 2^64-1 and pass the u64 limit.
      if (v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > max)
        return err(json_error_at(text, v.offset(), "invalid value: " + json_unexpected(v) + ", expected " + expected));
      return static_cast<uint64_t>(v.as_int());
    case JsonValue::Type::UInt:
      if (v.as_uint() > max)
        return err(json_error_at(text, v.offset(), "invalid value: " + json_unexpected(v) + ", expected " + expected));
      return v.as_uint();
    default: return err(json_invalid_type(text, v, expected));
  }
}

}  // namespace

Result<uint32_t> json_field_u32(std::string_view text, const JsonValue* v, uint32_t def) {
  if (!v) return def;
  QX_TRY(n, unsigned_field(text, *v, std::numeric_limits<uint32_t>::max(), "u32"));
  // The limit passed above makes this narrowing lossless.
  return static_cast<uint32_t>(n);
}

Result<uint64_t> json_field_u64(std::string_view text, const JsonValue* v, uint64_t def) {
  if (!v) return def;
  return unsigned_field(text, *v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<std::vector<std::string>> json_field_string_list(std::string_view text, const JsonValue* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return err(json_invalid_type(text, *v, "a sequence"));
  out.reserve(v->size());
  for (const JsonValue& item : v->items()) {
    // One element of another type refuses the whole list, and the error points at that element,
    // not at the array.
    if (!item.is_string()) return err(json_invalid_type(text, item, "a string"));
    out.push_back(item.as_string());
  }
  return out;
}

// The index follows the order of `variants`, so reordering that list changes the results. `def` is
// returned without a check against the list.
Result<size_t> json_field_enum(std::string_view text, const JsonValue* v, const std::vector<std::string_view>& variants,
                               size_t def) {
  if (!v) return def;
  if (!v->is_string()) return err(json_invalid_type(text, *v, "a string"));
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == v->as_string()) return i;
  std::string expected;
  for (size_t i = 0; i < variants.size(); ++i) expected += (i ? ", `" : "`") + std::string(variants[i]) + "`";
  return err(json_error_at(text, v->offset(),
                           "unknown variant `" + v->as_string() + "`, expected " +
                               (variants.size() == 1 ? expected : "one of " + expected)));
}

}  // namespace qx
