#pragma once
// The older appended payload: u32 count, then per file a u16 name length,
// the UTF-8 name, a u64 data length and the data, nothing after the last.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appjson/app_error.h"

namespace qx {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The parsed payload: names exactly as stored (not normalised) to bytes.
class Bundle {
 public:
  // The file's bytes, or null when absent or the name breaks the rules.
  SharedBytes get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  std::vector<std::string> sorted_names() const;
  size_t size() const { return files_.size(); }

 private:
  friend AppResult<Bundle> parse_bundle_payload(std::span<const uint8_t> payload);
  std::unordered_map<std::string, SharedBytes> files_;
};

AppResult<Bundle> parse_bundle_payload(std::span<const uint8_t> payload);
// The payload's name rules: "Bundle file name cannot be empty" and the rest.
std::optional<std::string> bundle_name_error(std::string_view name);

}  // namespace qx
