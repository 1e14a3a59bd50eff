#include "qx_app/role.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <unistd.h>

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

bool has_appended_bundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<size_t>(size) <= kBundleMarkerSize - 1) return false;
  in.seekg(size - static_cast<std::streamoff>(kBundleMarkerSize));
  char tail[kBundleMarkerSize];
  if (!in.read(tail, kBundleMarkerSize)) return false;
  return std::string(tail, kBundleMarkerSize) == kBundleMarker;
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

int run_application_runner(const std::vector<std::string>&) {
  std::fprintf(stderr, "The application runner is not available in this build\n");
  return 1;
}

}  // namespace qx
