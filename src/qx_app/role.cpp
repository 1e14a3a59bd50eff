/*
 * Decides from the process's own executable whether it acts as the application runner. The path is
 * read from /proc/self/exe and cached; an appended bundle settles the question before the file
 * name is considered.
 */
#include "qx_app/role.h"

#include <unistd.h>

#include <climits>

#include "bundle/trailer.h"

namespace qx {

const std::string& executable_path() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

bool runs_as_application_runner() {
  const std::string& exe = executable_path();
  if (exe.empty()) return false;
  if (has_appended_bundle(exe)) return true;
  // Without a slash, npos + 1 wraps to 0 and the whole string is the name.
  std::string name = exe.substr(exe.find_last_of('/') + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.find("qx_app") != std::string::npos;
}

}  // namespace qx
