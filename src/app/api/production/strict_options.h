#pragma once
// Option records whose unknown keys are refused (a misspelt "timeout" must
// not silently run without a time limit), read as the JSON reader would:
// "unknown field `{}`, expected one of `a`, `b`", "missing field `{}`".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/ipc_args.h"

namespace qx {

class StrictOptions {
 public:
  // `required` must be present; in the array form the values after the
  // last required one may be missing.
  static Result<StrictOptions, std::string> read(const JsonValue& v, std::string_view words,
                                                 std::vector<std::string_view> fields,
                                                 std::vector<std::string_view> required);
  const OptionRecord& record() const { return record_; }

  Result<std::string, std::string> required_text(std::string_view field) const;
  Result<std::string, std::string> text(std::string_view field, std::string fallback) const;
  Result<uint64_t, std::string> u64(std::string_view field, uint64_t fallback) const;
  Result<std::vector<std::string>, std::string> text_list(std::string_view field) const;
  // An object of string values, in its order.
  Result<std::vector<std::pair<std::string, std::string>>, std::string> text_map(std::string_view field) const;

 private:
  explicit StrictOptions(OptionRecord r) : record_(std::move(r)) {}
  OptionRecord record_;
};

// "invalid args `{key}` for command `{command}`: {reason}", as the
// dispatcher words what it cannot take.
std::string invalid_option_args(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace qx
