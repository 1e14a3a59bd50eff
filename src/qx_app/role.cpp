#include "qx_app/role.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace qx {

namespace {
constexpr char kBundleMarker[] = "QX_APP_BUNDLE_V1";
constexpr size_t kBundleMarkerSize = sizeof(kBundleMarker) - 1;
}  // namespace

const std::string& executable_path() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

// Runs on every start, so it reads the marker with a single pread instead of
// a buffered stream.
bool has_appended_bundle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char tail[kBundleMarkerSize];
  bool found = false;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kBundleMarkerSize)) {
    const ssize_t n = ::pread(fd, tail, kBundleMarkerSize, st.st_size - static_cast<off_t>(kBundleMarkerSize));
    found = n == static_cast<ssize_t>(kBundleMarkerSize) && std::memcmp(tail, kBundleMarker, kBundleMarkerSize) == 0;
  }
  ::close(fd);
  return found;
}

bool runs_as_application_runner() {
  const std::string& exe = executable_path();
  if (exe.empty()) return false;
  if (has_appended_bundle(exe)) return true;
  std::string name = exe.substr(exe.find_last_of('/') + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.find("qx_app") != std::string::npos;
}

}  // namespace qx
