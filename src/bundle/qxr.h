#pragma once
// QXR archives: a ZIP holding one desktop application (its app.json, its
// resources and the descriptor qxr.json). Opening validates every entry and
// both descriptors before anything is served; nothing is ever extracted.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"
#include "appjson/app_json.h"
#include "bundle/zip/zip.h"

namespace qx {

inline constexpr const char* kQxrRuntimeVersion = "1.1.3";
inline constexpr uint64_t kQxrMaxArchiveSize = 268435456;
inline constexpr uint64_t kQxrMaxEntries = 4096;
inline constexpr uint64_t kQxrMaxResourceSize = 134217728;
inline constexpr uint64_t kQxrMaxExpandedSize = 536870912;
inline constexpr uint64_t kQxrMaxDescriptorSize = 1048576;

struct QxrManifest {
  std::string format;
  uint32_t format_version = 0;
  std::string qx_version;
  std::string qx_min_version;
};

// A version as bundles read it: the text before the first '-', one to four
// '.'-separated unsigned decimal parts (a leading '+' allowed); nothing when
// the text is not one.
std::optional<std::vector<uint64_t>> parse_qxr_version(std::string_view text);
// <0, 0, >0 as a is older than, equal to or newer than b (missing parts are 0).
int compare_qxr_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

class QxrBundle {
 public:
  // Bundles are shared read-only between threads; reads of one bundle take its lock.
  using Ptr = std::shared_ptr<const QxrBundle>;

  static AppResult<Ptr> from_bytes(std::span<const uint8_t> bytes, std::string source);
  // Validates an opened archive; `archive_size` is its size in bytes.
  static AppResult<Ptr> validate(ZipArchive archive, std::string source, uint64_t archive_size);

  AppResult<std::vector<uint8_t>> read_resource(std::string_view path, uint64_t limit) const;
  // The normalised paths of every resource but qxr.json, in byte order.
  std::vector<std::string> list_resources() const;
  bool has_resource(std::string_view path) const;

  const std::string& source() const { return source_; }
  const QxrManifest& manifest() const { return manifest_; }
  const AppJson& app() const { return app_; }
  uint64_t archive_size() const { return archive_size_; }
  uint64_t expanded_size() const { return expanded_size_; }

  QxrBundle(ZipArchive archive) : archive_(std::move(archive)) {}

 private:
  // Normalised path -> the entry's position in the central directory (its
  // stored name is the archive's), sorted by the path's bytes.
  using Index = std::vector<std::pair<std::string, size_t>>;
  const std::pair<std::string, size_t>* find(std::string_view path) const;

  std::string source_;
  QxrManifest manifest_;
  AppJson app_;
  Index entries_;
  uint64_t archive_size_ = 0;
  uint64_t expanded_size_ = 0;
  mutable std::mutex mutex_;
  mutable ZipArchive archive_;
};

// Opens, checks and validates a .qxr file; the file stays open for the bundle's life.
AppResult<QxrBundle::Ptr> read_qxr_file(const std::string& path);
AppResult<void> check_qxr_extension(std::string_view path);
bool is_zip_magic(std::span<const uint8_t> bytes);
// The path rules of resources: "QXR resource path cannot be empty" and the rest.
std::optional<std::string> qxr_resource_path_error(std::string_view path);

}  // namespace qx
