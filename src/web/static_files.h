#pragma once
// The static directory service: files under one root, a default file for
// directories, optional listings, validators with 304, single byte ranges
// with 206, and precompressed variants chosen by Accept-Encoding.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
