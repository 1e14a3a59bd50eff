#pragma once
// The QXR packer: a project directory and its app.json into the bytes of a
// QXR archive, built in memory; nothing is written to disk.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"
#include "appjson/app_json.h"

namespace qx {

struct PackedQxr {
  std::vector<uint8_t> bytes;
  std::vector<std::string> files;  // resource paths in the order written, without qxr.json
};

inline constexpr uint64_t kPackMaxFiles = 4095;
inline constexpr uint64_t kPackMaxIconSize = 16777216;

AppResult<PackedQxr> pack_qxr(const std::string& project_dir, const AppJson& config);
// The descriptor every packed archive starts with.
std::string qxr_descriptor_text();

// A relative path's components joined with '/', "." dropped; a root, ".."
// or a component that is not UTF-8 fails, and so does an empty result.
AppResult<std::string> to_bundle_path(std::string_view relative);
// Appends `text` unless an equal text is already in the list.
void push_unique_path(std::vector<std::string>& list, std::string_view text);

}  // namespace qx
