#pragma once
// A .qxs extension package: a ZIP archive with manifest.json at its root and
// the bindings and entry files it names, read within fixed size and count
// limits. Only those three entries are decompressed; the rest are listed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/zip/zip.h"
#include "extensions/bindings.h"
#include "extensions/manifest.h"
#include "value/result.h"

namespace qx {

inline constexpr uint64_t PACKAGE_MAX_FILE_BYTES = 67108864;
inline constexpr size_t PACKAGE_MAX_ENTRIES = 256;
inline constexpr uint64_t PACKAGE_MAX_ENTRY_BYTES = 33554432;
inline constexpr uint64_t PACKAGE_MAX_TOTAL_BYTES = 134217728;
inline constexpr uint64_t PACKAGE_MAX_DESCRIPTOR_BYTES = 1048576;
inline constexpr uint64_t PACKAGE_MAX_SOURCE_BYTES = 4194304;

struct PackageFileEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
};

struct ExtensionPackage {
  std::string path;
  ExtensionManifest manifest;
  ExtensionBindings bindings;
  std::vector<PackageFileEntry> files;
  std::optional<std::string> entry_source;
  std::optional<std::vector<uint8_t>> module_bytes;
};

bool is_extension_package_path(std::string_view path) noexcept;

Result<ExtensionPackage> read_extension_package(const std::string& path);
// Steps from the opened archive on; `path` is what the package records.
Result<ExtensionPackage> read_extension_package_archive(const std::string& path, ZipArchive archive);

// The entry `name` as UTF-8 text of at most `limit` bytes; messages show `display`.
Result<std::string> read_package_entry(ZipArchive& archive, std::string_view name, uint64_t limit,
                                       std::string_view display);

}  // namespace qx
