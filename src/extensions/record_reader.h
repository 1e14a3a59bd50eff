#pragma once
// The strict reading shared by manifest.json and the bindings file: a record
// must be a JSON object (the array form of the record reader is refused),
// and a key outside its list is refused.
#include <initializer_list>
#include <string>
#include <string_view>

#include "value/json.h"
#include "value/json_record.h"
#include "value/result.h"

namespace qx {

inline Result<JsonRecord> read_strict_record(std::string_view text, const JsonValue& v, std::string_view words,
                                             std::initializer_list<std::string_view> fields) {
  if (!v.is_object()) return err(json_invalid_type(text, v, words));
  return JsonRecord::read(text, v, words, std::vector<std::string_view>(fields), JsonRecord::Unknown::Refuse);
}

inline Result<std::string> required_string(std::string_view text, const JsonRecord& rec, std::string_view field) {
  QX_TRY(v, rec.require(field));
  return json_field_string(text, v);
}

}  // namespace qx
