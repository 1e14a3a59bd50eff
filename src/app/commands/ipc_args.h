#pragma once
// The arguments of a page command: taken from the call's payload one key at a
// time, in the command's order, each by its kind. The first that cannot be
// taken fails the call with "invalid args `{key}` for command `{command}`: {reason}".
//
// Reasons are the framework's: a missing key, a raw-bytes payload, or the JSON
// reader's description of a wrong type or range ("invalid value: integer
// `-1`, expected u32"). Payloads are values handed over in memory, so no
// reason carries a line and column.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value/json.h"
#include "value/result.h"

namespace qx {

// What the page sent: a JSON object of arguments, or a binary body.
struct IpcPayload {
  std::variant<JsonValue, std::string> body;  // JsonValue, or the raw bytes

  static IpcPayload json(JsonValue v) { return IpcPayload{std::move(v)}; }
  static IpcPayload bytes(std::string raw) { return IpcPayload{std::move(raw)}; }
  bool is_bytes() const noexcept { return body.index() == 1; }
};

enum class ArgKind : uint8_t {
  Text,
  Path,  // a text that names a file: a NUL in it is refused, never cut
  Bool,
  U64,
  I32,
  U32,
  Json,
  OptionalText,
  TextList,
  Record,
  OptionalRecord,
  RecordList,
};

// Why a Path argument is refused.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// One payload key of a command. `words` names a record kind in messages
// ("struct FileDialogOptions").
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view words = {};
};

// A taken argument. Records stay JSON: the command's Part reads their fields
// with `OptionRecord`.
// A Path is taken as its std::string.
using ArgValue = std::variant<std::string, bool, uint64_t, int32_t, uint32_t, JsonValue, std::optional<std::string>,
                              std::vector<std::string>, std::optional<JsonValue>>;

// The arguments of one call, in the command's order.
class ArgList {
 public:
  void push(ArgValue v) { values_.push_back(std::move(v)); }
  size_t size() const noexcept { return values_.size(); }
  const std::string& text(size_t i) const { return std::get<std::string>(values_[i]); }
  std::string& text(size_t i) { return std::get<std::string>(values_[i]); }
  bool boolean(size_t i) const { return std::get<bool>(values_[i]); }
  uint64_t u64(size_t i) const { return std::get<uint64_t>(values_[i]); }
  int32_t i32(size_t i) const { return std::get<int32_t>(values_[i]); }
  uint32_t u32(size_t i) const { return std::get<uint32_t>(values_[i]); }
  // Json, Record and RecordList arguments.
  JsonValue& json(size_t i) { return std::get<JsonValue>(values_[i]); }
  const std::optional<std::string>& optional_text(size_t i) const {
    return std::get<std::optional<std::string>>(values_[i]);
  }
  const std::vector<std::string>& text_list(size_t i) const { return std::get<std::vector<std::string>>(values_[i]); }
  // OptionalRecord arguments.
  std::optional<JsonValue>& optional_record(size_t i) { return std::get<std::optional<JsonValue>>(values_[i]); }
  const ArgValue& at(size_t i) const { return values_[i]; }

 private:
  std::vector<ArgValue> values_;
};

// Takes `spec` from the payload (moving JSON values out of it); the error is
// the whole invalid-args text.
Result<ArgValue, std::string> take_arg(std::string_view command, const ArgSpec& spec, IpcPayload& payload);

// Reasons of the JSON reader, also used inside records.
std::string arg_invalid_type(const JsonValue& v, std::string_view expected);
std::string arg_invalid_value(const JsonValue& v, std::string_view expected);

// An option record: a JSON object read by field name (unknown keys ignored,
// a repeated key refused) or the array form with the fields in order. A
// field missing or null takes its default.
class OptionRecord {
 public:
  static Result<OptionRecord, std::string> read(const JsonValue& v, std::string_view words,
                                                std::vector<std::string_view> fields);
  // The field's value; null when absent or JSON null.
  const JsonValue* get(std::string_view field) const;

  Result<std::optional<std::string>, std::string> text(std::string_view field) const;
  // A text that names a file: a NUL in it is refused.
  Result<std::optional<std::string>, std::string> path(std::string_view field) const;
  Result<std::optional<bool>, std::string> boolean(std::string_view field) const;
  Result<std::optional<uint32_t>, std::string> u32(std::string_view field) const;
  Result<std::optional<uint64_t>, std::string> u64(std::string_view field) const;
  Result<std::optional<std::vector<std::string>>, std::string> text_list(std::string_view field) const;

 private:
  std::vector<std::string_view> fields_;
  std::vector<const JsonValue*> values_;
};

}  // namespace qx
