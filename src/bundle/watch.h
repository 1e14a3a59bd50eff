#pragma once
// Watch patterns: the resource lists of app.json compiled into patterns a
// changed file's resource path is tested against, with the directory each
// pattern's files can lie in, and the set of directories to watch.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"
#include "bundle/glob.h"

namespace qx {

struct WatchPattern {
  enum class Kind : uint8_t { Glob, Literal };
  std::string base;  // the directory part, '/'-separated; "." for the root
  Kind kind = Kind::Literal;
  GlobPattern glob;      // Glob
  std::string path;      // Literal: the pattern without trailing '/'
  bool is_dir = false;   // Literal: everything under `path` belongs to it

  // A glob matches the whole resource path with wildcards crossing '/'; a
  // literal is the path itself or, for a directory, anything under it.
  bool matches(std::string_view resource_path) const;
};

// The leading segments before the first one with a wildcard (or the first
// empty one), joined with '/'; "." when there are none.
std::string glob_base_dir(std::string_view pattern);
AppResult<std::vector<WatchPattern>> compile_resource_globs(const std::string& root,
                                                            const std::vector<std::string>& patterns);

// Orders paths component by component ("a/b" before "a-b").
struct PathComponentLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using WatchRoots = std::map<std::string, bool, PathComponentLess>;
// Enters the directory; an existing one keeps recursive when either says so.
void add_watch_root(WatchRoots& roots, const std::string& dir, bool recursive);

}  // namespace qx
