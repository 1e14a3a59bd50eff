#pragma once
// The appended-bundle trailer: an executable, then the payload, its length
// as u64 little-endian and the 16 bytes "QX_APP_BUNDLE_V1".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appjson/app_error.h"

namespace qx {

inline constexpr char kBundleMagic[] = "QX_APP_BUNDLE_V1";
inline constexpr size_t kBundleMagicSize = sizeof(kBundleMagic) - 1;
inline constexpr size_t kBundleTrailerSize = 8 + kBundleMagicSize;

// True when the file ends with the magic; any failure gives false. Runs on
// every start: one open, one fstat, one pread.
bool has_appended_bundle(const std::string& path);
// The payload, or nothing when the file carries none. Reads only the 24
// trailer bytes and the payload, never the executable before it.
AppResult<std::optional<std::vector<uint8_t>>> read_appended_bundle(const std::string& path);

}  // namespace qx
