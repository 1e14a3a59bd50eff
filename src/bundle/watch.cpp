/*
 * Turns resource patterns into matchers and keeps the set of directories to watch. Compiling
 * decides once, for each pattern, whether it is a glob or a literal and whether a literal names a
 * directory; matching then relies on that stored decision. Directory sets are ordered by path
 * components, so paths that differ only in repeated slashes share one entry.
 */
#include "bundle/watch.h"

#include <sys/stat.h>

#include "appjson/app_json.h"

namespace qx {

bool WatchPattern::matches(std::string_view p) const {
  if (kind == Kind::Glob) return glob.matches(p, false);
  if (p == path) return true;
  // The slash test keeps `img` from claiming `img2/a.png`.
  return is_dir && p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/';
}

std::string glob_base_dir(std::string_view pattern) {
  std::string base;
  for (size_t start = 0; start <= pattern.size();) {
    const size_t end = std::min(pattern.find('/', start), pattern.size());
    const std::string_view seg = pattern.substr(start, end - start);
    if (seg.empty() || has_glob_chars(seg)) break;
    if (!base.empty()) base += '/';
    base += seg;
    start = end + 1;
  }
  return base.empty() ? "." : base;
}

AppResult<std::vector<WatchPattern>> compile_resource_globs(const std::string& root,
                                                            const std::vector<std::string>& patterns) {
  std::vector<WatchPattern> out;
  for (const std::string& raw : patterns) {
    const std::string p = to_forward_slashes(raw);
    if (p.empty()) continue;
    WatchPattern w;
    if (!has_glob_chars(p)) {
      std::string trimmed = p;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      struct stat st;
      // Without a trailing slash the disk decides, at compile time: a directory that does not
      // exist yet is taken as a file path.
      w.is_dir = p.back() == '/' || (::stat((root + "/" + p).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      w.path = trimmed;
      w.base = trimmed;
    } else {
      auto g = GlobPattern::compile(p);
      if (!g.ok()) return err(AppError::config("Invalid resource glob `" + p + "`: " + g.error()));
      w.kind = WatchPattern::Kind::Glob;
      w.glob = std::move(g).value();
      w.base = glob_base_dir(p);
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool PathComponentLess::operator()(const std::string& a, const std::string& b) const {
  size_t i = 0, j = 0;
  for (;;) {
    // The next component of each ('/' runs are one separator).
    while (i < a.size() && a[i] == '/') ++i;
    while (j < b.size() && b[j] == '/') ++j;
    // The path that runs out first sorts first, so `a` precedes `a/b`; when both run out they are
    // equal, as for `a//b` and `a/b/`.
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    const size_t ea = std::min(a.find('/', i), a.size()), eb = std::min(b.find('/', j), b.size());
    const int c = a.compare(i, ea - i, b, j, eb - j);
    if (c != 0) return c < 0;
    i = ea;
    j = eb;
  }
}

void add_watch_root(WatchRoots& roots, const std::string& dir, bool recursive) {
  auto [it, inserted] = roots.emplace(dir, recursive);
  if (!inserted) it->second = it->second || recursive;
}

}  // namespace qx
