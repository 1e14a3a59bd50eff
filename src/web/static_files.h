#pragma once
// The static directory service: files under one root, a default file for
// directories, optional listings, validators with 304, single byte ranges
// with 206, and precompressed variants chosen by Accept-Encoding.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/exchange.h"

namespace qx {

struct StaticOptions {
  std::string root;
  std::string default_file;  // empty: none
  bool list = false;
  uint64_t chunk_size = 0;
};

// The static root directory, open, for resolving a request's path beneath
// it. Reused while the root's path still leads to the same, unchanged
// directory; shared by the threads of a service.
class StaticRoot {
 public:
  struct Open {
    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open();
    int fd = -1;
    struct stat st {};
  };
  explicit StaticRoot(std::string path) : path_(std::move(path)) {}
  // The directory the path names now; null when it names none.
  std::shared_ptr<const Open> open();

 private:
  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const Open> current_;
};

// Small files of one static root as last read, each with the status it was
// read under. An entry serves a request only while a stat of its path finds
// that very file unchanged (device, inode, size, mode, owner, change and
// modification times); it is made only from a file opened beneath the root,
// and only when the file's times lie well before the read, so that a change
// within the file system's timestamp step cannot hide behind them. Shared by
// the threads of a service; bounded in entries and bytes.
class StaticFileCache {
 public:
  struct Entry {
    std::string path;       // the root joined with `name`: what a request stats
    std::string name;       // the file under the root (a directory's default file included)
    struct stat st {};
    std::string tag;        // ETag
    std::string modified;   // Last-Modified
    std::string bytes;
  };
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = 4u << 20;
  // A change of the file this close to its read may share its times.
  static constexpr int64_t kSettleSeconds = 2;

  // The entry for the request path `relative` while its file is unchanged.
  std::shared_ptr<const Entry> find(const std::string& relative);
  // Keeps `entry` for `relative` when its times allow (`read_at`: the
  // real-time clock before the file was opened); bytes past the bound are
  // not kept.
  void keep(const std::string& relative, std::shared_ptr<const Entry> entry, const struct timespec& read_at);
  size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  size_t bytes_ = 0;
};

// The handler over `options.root`; it reads the path under the route from
// the request's `RouteRest`.
Handler static_service(StaticOptions options);

// Answers with the file at `path` (absolute or relative to the working
// directory) as the static service would: validators, 304, ranges.
// False when there is no such regular file.
bool respond_with_file(Exchange& ex, const std::string& path, uint64_t chunk_size);

// The StaticCacheControl middleware: sets Cache-Control on 200, 206 and 304
// answers (and on those without a status yet).
Middleware static_cache_control(std::string value);

}  // namespace qx
