/*
 * Guards resource reads in two stages: a check of the path's text alone, then a check of where it
 * really lands on disk. The second resolves root and file through realpath, so links are followed
 * before the component-wise comparison decides.
 */
#include "bundle/resource_path.h"

#include <climits>
#include <cerrno>
#include <cstdlib>

#include "value/utf8.h"

namespace qx {

AppResult<void> check_resource_path(std::string_view path) {
  if (trim_unicode_space(path).empty()) return err(AppError::bundle("Resource path cannot be empty"));
  if (path.find('\0') != std::string_view::npos)
    return err(AppError::bundle("Resource path contains a null byte: " + std::string(path)));
  if (path[0] == '/') return err(AppError::bundle("Absolute resource paths cannot be read: " + std::string(path)));
  // Walks the components between slashes; only a component equal to `..` is refused, so `a/..b`
  // passes while `a/../b` does not.
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..")
      return err(AppError::bundle("Resource paths containing .. cannot be read: " + std::string(path)));
    start = end + 1;
  }
  return {};
}

AppResult<std::string> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return err(AppError::os(errno));
  return std::string(buf);
}

bool path_is_under(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  // The byte after the root must be a slash, so `/app2/x` is not under `/app`.
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

AppResult<std::string> check_project_resource(const std::string& root, std::string_view path) {
  QX_TRY(real_root, canonical_path(root));
  QX_TRY(real_file, canonical_path(real_root + "/" + std::string(path)));
  if (!path_is_under(real_file, real_root))
    return err(AppError::bundle("Resources outside the project directory cannot be read: " + real_file));
  return real_file;
}

}  // namespace qx
