/*
 * Checks the keys or the length of an options value before an OptionRecord is made from it, then
 * hands out typed fields. A StrictOptions can only come from `read`, so the getters may rely on
 * those checks. They add fallbacks and error texts to what the record returns.
 */
#include "app/api/production/strict_options.h"

namespace qx {

std::string invalid_option_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<StrictOptions, std::string> StrictOptions::read(const JsonValue& v, std::string_view words,
                                                       std::vector<std::string_view> fields,
                                                       std::vector<std::string_view> required) {
  size_t leading = 0;  // the array form's least length
  // With fields a, b, c and only b required, `leading` ends at 2: an array of one value is
  // refused, an array of two may leave c out.
  for (size_t i = 0; i < fields.size(); ++i)
    for (std::string_view r : required)
      if (fields[i] == r) leading = i + 1;
  if (v.is_object()) {
    // Unknown keys are looked for before missing ones, so a misspelt required key is reported as
    // unknown, together with the accepted names.
    for (const std::string& key : v.keys()) {
      bool known = false;
      for (std::string_view f : fields) known = known || f == key;
      if (known) continue;
      std::string expected = "expected one of ";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) expected += ", ";
        expected += '`';
        expected.append(fields[i]);
        expected += '`';
      }
      std::string message = "unknown field `";
      message.append(key).append("`, ").append(expected);
      return err(std::move(message));
    }
    for (std::string_view r : required)
      if (!v.find(r)) return err("missing field `" + std::string(r) + "`");
  } else if (v.is_array() && v.size() < leading) {
    return err("invalid length " + std::to_string(v.size()) + ", expected " + std::string(words) + " with " +
               std::to_string(fields.size()) + " elements");
  }
  // `fields` is given away here, so every message that names the fields has to be built above. A
  // value that is neither object nor array is left to this read.
  QX_TRY(record, OptionRecord::read(v, words, std::move(fields)));
  return StrictOptions(std::move(record));
}

Result<std::string, std::string> StrictOptions::required_text(std::string_view field) const {
  const JsonValue* v = record_.get(field);
  // The key was present when `read` checked it, so a field without a value is worded as null, not
  // as missing.
  if (!v) return err(std::string("invalid type: null, expected a string"));
  if (!v->is_string()) return err(arg_invalid_type(*v, "a string"));
  return v->as_string();
}

Result<std::string, std::string> StrictOptions::text(std::string_view field, std::string fallback) const {
  QX_TRY(t, record_.text(field));
  // The fallback covers only a field without a value; an error from the record is passed on.
  return t ? std::move(*t) : std::move(fallback);
}

Result<uint64_t, std::string> StrictOptions::u64(std::string_view field, uint64_t fallback) const {
  QX_TRY(n, record_.u64(field));
  return n.value_or(fallback);
}

Result<std::vector<std::string>, std::string> StrictOptions::text_list(std::string_view field) const {
  QX_TRY(list, record_.text_list(field));
  return list ? std::move(*list) : std::vector<std::string>();
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> StrictOptions::text_map(
    std::string_view field) const {
  std::vector<std::pair<std::string, std::string>> out;
  const JsonValue* v = record_.get(field);
  if (!v) return out;
  if (!v->is_object()) return err(arg_invalid_type(*v, "a map"));
  // Keys and items are parallel, so index i pairs them. The first value that is not a string fails
  // the whole map.
  for (size_t i = 0; i < v->size(); ++i) {
    const JsonValue& item = v->items()[i];
    if (!item.is_string()) return err(arg_invalid_type(item, "a string"));
    out.emplace_back(v->keys()[i], item.as_string());
  }
  return out;
}

}  // namespace qx
