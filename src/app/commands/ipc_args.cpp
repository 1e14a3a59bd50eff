/*
 * Turns the JSON of a page call into typed values, or into the text that says why it cannot. For a
 * command's argument, take_arg finds the key in the payload, convert picks the rule for its kind,
 * and a failure is wrapped with the command and key. Fields inside a record are read later through
 * OptionRecord, which keeps pointers into the JSON instead of copies. Both ways share the same
 * small readers for integers, texts and lists, so a wrong type is worded alike at either level.
 */
#include "app/commands/ipc_args.h"

#include <limits>
#include <unordered_set>

#include "value/json_record.h"

namespace qx {

std::string arg_invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

std::string arg_invalid_value(const JsonValue& v, std::string_view expected) {
  return "invalid value: " + json_unexpected(v) + ", expected " + std::string(expected);
}

namespace {

// An integer within [min, max], else the reader's type or range text.
Result<int64_t, std::string> signed_in(const JsonValue& v, int64_t min, int64_t max, std::string_view name) {
  if (v.type() == JsonValue::Type::Int) {
    // For i32 an Int of 2147483648 fails here as an invalid value, not as an invalid type: the
    // kind was right, the range was not.
    if (v.as_int() < min || v.as_int() > max) return err(arg_invalid_value(v, name));
    return v.as_int();
  }
  // An unsigned value is still an integer, so it gets the range text too, whatever its size.
  if (v.type() == JsonValue::Type::UInt) return err(arg_invalid_value(v, name));
  return err(arg_invalid_type(v, name));
}

Result<uint64_t, std::string> unsigned_in(const JsonValue& v, uint64_t max, std::string_view name) {
  if (v.type() == JsonValue::Type::Int) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615, which is within
    // the limit of u64.
    if (v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > max) return err(arg_invalid_value(v, name));
    return static_cast<uint64_t>(v.as_int());
  }
  if (v.type() == JsonValue::Type::UInt) {
    if (v.as_uint() > max) return err(arg_invalid_value(v, name));
    return v.as_uint();
  }
  // A Float ends here even when it holds a whole number; nothing is rounded.
  return err(arg_invalid_type(v, name));
}

Result<std::string, std::string> text_of(const JsonValue& v) {
  if (!v.is_string()) return err(arg_invalid_type(v, "a string"));
  return v.as_string();
}

Result<std::vector<std::string>, std::string> text_list_of(const JsonValue& v) {
  if (!v.is_array()) return err(arg_invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const JsonValue& item : v.items()) {
    // One wrong item refuses the whole list, and the text describes that item, not the list.
    if (!item.is_string()) return err(arg_invalid_type(item, "a string"));
    out.push_back(item.as_string());
  }
  return out;
}

Result<void, std::string> record_shape(const JsonValue& v, std::string_view words) {
  // Only the outer form is looked at. Field names, their types and the length of the array form
  // are left to OptionRecord::read and its getters.
  if (!v.is_object() && !v.is_array()) return err(arg_invalid_type(v, words));
  // Keys repeated inside a record are refused here already, so that no
  // command sees a record whose two readings differ.
  if (v.is_object()) {
    // The set holds views of the object's own keys, so the object must not change while it is
    // filled.
    std::unordered_set<std::string_view> seen;
    seen.reserve(v.size());
    for (const std::string& key : v.keys())
      if (!seen.insert(key).second) return err("duplicate field `" + key + "`");
  }
  return {};
}

// Moves the argument out of the payload's JSON value: the reason on failure.
Result<ArgValue, std::string> convert(const ArgSpec& spec, JsonValue& v) {
  switch (spec.kind) {
    case ArgKind::Text: {
      QX_TRY(s, text_of(v));
      return ArgValue(std::move(s));
    }
    case ArgKind::Path: {
      QX_TRY(s, text_of(v));
      // The system would see the path end at the NUL.
      if (s.find('\0') != std::string::npos) return err(std::string(kNulInPath));
      return ArgValue(std::move(s));
    }
    case ArgKind::Bool:
      if (!v.is_bool()) return err(arg_invalid_type(v, "a boolean"));
      return ArgValue(v.as_bool());
    case ArgKind::U64: {
      QX_TRY(n, unsigned_in(v, std::numeric_limits<uint64_t>::max(), "u64"));
      return ArgValue(n);
    }
    case ArgKind::U32: {
      QX_TRY(n, unsigned_in(v, std::numeric_limits<uint32_t>::max(), "u32"));
      return ArgValue(static_cast<uint32_t>(n));
    }
    case ArgKind::I32: {
      QX_TRY(n, signed_in(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32"));
      return ArgValue(static_cast<int32_t>(n));
    }
    // Any JSON value is taken, null included; a key that is absent still fails in take_arg.
    case ArgKind::Json: return ArgValue(std::move(v));
    case ArgKind::OptionalText: {
      // Null gives the same empty optional that take_arg gives for an absent key.
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      QX_TRY(s, text_of(v));
      return ArgValue(std::optional<std::string>(std::move(s)));
    }
    case ArgKind::TextList: {
      QX_TRY(list, text_list_of(v));
      return ArgValue(std::move(list));
    }
    case ArgKind::Record: {
      // The shape is checked before the move, since the error text needs the value still in place.
      QX_TRY_VOID(record_shape(v, spec.words));
      return ArgValue(std::move(v));
    }
    case ArgKind::OptionalRecord: {
      if (v.is_null()) return ArgValue(std::optional<JsonValue>());
      QX_TRY_VOID(record_shape(v, spec.words));
      return ArgValue(std::optional<JsonValue>(std::move(v)));
    }
    case ArgKind::RecordList: {
      if (!v.is_array()) return err(arg_invalid_type(v, "a sequence"));
      // An empty list passes; otherwise the first item of the wrong shape refuses them all.
      for (const JsonValue& item : v.items()) QX_TRY_VOID(record_shape(item, spec.words));
      return ArgValue(std::move(v));
    }
  }
  // Each kind returns above, so this answers only a value outside the enumeration.
  return err(std::string("unknown argument kind"));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

Result<ArgValue, std::string> take_arg(std::string_view command, const ArgSpec& spec, IpcPayload& payload) {
  // Tested before the kind is looked at, so a bytes payload fails optional arguments as well. It
  // also makes the std::get below valid.
  if (payload.is_bytes())
    return err(invalid_args(command, spec.key,
                            "command " + std::string(command) + " expected a value for key " + std::string(spec.key) +
                                " but the IPC call used a bytes payload"));
  JsonValue& object = std::get<JsonValue>(payload.body);
  JsonValue* found = nullptr;
  // A payload that is JSON but no object has no keys, and is treated as one where the key is
  // absent.
  if (object.is_object()) {
    for (size_t i = 0; i < object.size(); ++i) {
      // The scan goes on after a match, since a second one must be noticed.
      if (object.keys()[i] != spec.key) continue;
      // The bridge never sends a key twice; a hand-made message that does is
      // refused rather than read one way here and another elsewhere.
      if (found) return err(invalid_args(command, spec.key, "duplicate field `" + std::string(spec.key) + "`"));
      found = &object.items()[i];
    }
  }
  if (!found) {
    if (spec.kind == ArgKind::OptionalText) return ArgValue(std::optional<std::string>());
    if (spec.kind == ArgKind::OptionalRecord) return ArgValue(std::optional<JsonValue>());
    return err(invalid_args(command, spec.key,
                            "command " + std::string(command) + " missing required key " + std::string(spec.key)));
  }
  // Json and record kinds are moved out and leave a moved-from value under the key, while texts
  // and lists are copied. A row should therefore name a key only once.
  auto value = convert(spec, *found);
  if (!value.ok()) return err(invalid_args(command, spec.key, value.error()));
  return std::move(value).value();
}

// The result points into `v` and holds views of the field names, so both must outlive it and `v`
// must not be changed or moved from meanwhile. The order of `fields` matters: it gives the
// positions of the array form.
Result<OptionRecord, std::string> OptionRecord::read(const JsonValue& v, std::string_view words,
                                                     std::vector<std::string_view> fields) {
  OptionRecord rec;
  rec.fields_ = std::move(fields);
  rec.values_.assign(rec.fields_.size(), nullptr);
  if (v.is_array()) {
    // With three fields, an array of two leaves the third null and so absent, while an array of
    // four is refused with "invalid length 4".
    if (v.size() > rec.fields_.size())
      return err("invalid length " + std::to_string(v.size()) + ", expected " + std::string(words) + " with " +
                 std::to_string(rec.fields_.size()) + " elements");
    for (size_t i = 0; i < v.size(); ++i) rec.values_[i] = &v.items()[i];
    return rec;
  }
  if (!v.is_object()) return err(arg_invalid_type(v, words));
  for (size_t k = 0; k < v.size(); ++k) {
    size_t i = 0;
    while (i < rec.fields_.size() && rec.fields_[i] != v.keys()[k]) ++i;
    if (i == rec.fields_.size()) continue;
    // The pointer doubles as the mark of a field already seen. A JSON null sets it too, so a key
    // given first as null and then as 1 is still refused.
    if (rec.values_[i]) return err("duplicate field `" + v.keys()[k] + "`");
    rec.values_[i] = &v.items()[k];
  }
  return rec;
}

const JsonValue* OptionRecord::get(std::string_view field) const {
  // A name that was not passed to read also gives null, so a misspelt field looks absent instead
  // of failing.
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == field) return values_[i] && !values_[i]->is_null() ? values_[i] : nullptr;
  return nullptr;
}

// Like the getters below, this has three outcomes: an error for a wrong type, an empty optional
// for an absent or null field, and the value. The caller supplies the default. The error is the
// bare reason and does not name the field.
Result<std::optional<std::string>, std::string> OptionRecord::text(std::string_view field) const {
  const JsonValue* v = get(field);
  if (!v) return std::optional<std::string>();
  QX_TRY(s, text_of(*v));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::string>, std::string> OptionRecord::path(std::string_view field) const {
  QX_TRY(s, text(field));
  // An empty text is let through; only the NUL is refused here.
  if (s && s->find('\0') != std::string::npos) return err(std::string(kNulInPath));
  return s;
}

Result<std::optional<bool>, std::string> OptionRecord::boolean(std::string_view field) const {
  const JsonValue* v = get(field);
  if (!v) return std::optional<bool>();
  if (!v->is_bool()) return err(arg_invalid_type(*v, "a boolean"));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<uint32_t>, std::string> OptionRecord::u32(std::string_view field) const {
  const JsonValue* v = get(field);
  if (!v) return std::optional<uint32_t>();
  // 4294967296 is refused by the limit, so the cast below loses nothing.
  QX_TRY(n, unsigned_in(*v, std::numeric_limits<uint32_t>::max(), "u32"));
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

Result<std::optional<uint64_t>, std::string> OptionRecord::u64(std::string_view field) const {
  const JsonValue* v = get(field);
  if (!v) return std::optional<uint64_t>();
  QX_TRY(n, unsigned_in(*v, std::numeric_limits<uint64_t>::max(), "u64"));
  return std::optional<uint64_t>(n);
}

Result<std::optional<std::vector<std::string>>, std::string> OptionRecord::text_list(std::string_view field) const {
  const JsonValue* v = get(field);
  if (!v) return std::optional<std::vector<std::string>>();
  // The list is copied, so it stays valid after the record and its JSON are gone.
  QX_TRY(list, text_list_of(*v));
  return std::optional<std::vector<std::string>>(std::move(list));
}

}  // namespace qx
