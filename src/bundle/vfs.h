#pragma once
// The read-only file system a desktop application reads its resources
// through: a project directory, an appended bundle payload, a .qxr archive
// or the table compiled into the program. Immutable once built; every read
// returns a fresh copy.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "appjson/app_error.h"
#include "bundle/payload.h"
#include "bundle/qxr.h"

namespace qx {

struct EmbeddedFile {
  std::string_view name;
  std::span<const uint8_t> bytes;
};

struct DirectorySource {
  std::string root;
};
struct EmbeddedSource {
  std::span<const EmbeddedFile> files;
};

// Tags in this order: Directory, Bundle, Qxr, Embedded.
using VfsSource = std::variant<DirectorySource, std::shared_ptr<const Bundle>, QxrBundle::Ptr, EmbeddedSource>;

class Vfs {
 public:
  explicit Vfs(VfsSource source) : source_(std::move(source)) {}

  AppResult<std::vector<uint8_t>> read(std::string_view path) const;
  bool exists(std::string_view path) const;
  // Every file's resource path, sorted by bytes; never fails.
  std::vector<std::string> list_files() const;

  const VfsSource& source() const { return source_; }

 private:
  VfsSource source_;
};

// The limit of a read from a .qxr source.
inline constexpr uint64_t kVfsQxrReadLimit = 134217728;

}  // namespace qx
