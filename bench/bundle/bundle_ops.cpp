// The bundle operations that `bench/run bundle` times, each measured inside
// the process so start-up is left out (the Python reference does the same).
//   bundle_ops open FILE REPEAT       seconds per read_qxr_file
//   bundle_ops read FILE PATH REPEAT  MB/s of read_resource (uncompressed bytes)
//   bundle_ops small FILE             reads per second over every resource
//   bundle_ops appended FILE REPEAT   seconds per read_appended_bundle
//   bundle_ops vfs-read DIR REPEAT    Vfs::read per second over every file of a directory
//   bundle_ops vfs-list DIR REPEAT    seconds per Vfs::list_files of a directory
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bundle/qxr.h"
#include "bundle/trailer.h"
#include "bundle/vfs.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

qx::QxrBundle::Ptr open_or_die(const std::string& path) {
  auto b = qx::read_qxr_file(path);
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.error().display().c_str());
    std::exit(1);
  }
  return *b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bundle_ops open|read|small FILE ...\n");
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  if (mode == "open" && argc > 3) {
    const int repeat = std::atoi(argv[3]);
    const double t0 = now();
    for (int i = 0; i < repeat; ++i) open_or_die(file);
    std::printf("%.6f\n", (now() - t0) / repeat);
  } else if (mode == "read" && argc > 4) {
    auto b = open_or_die(file);
    const int repeat = std::atoi(argv[4]);
    double best = 1e9;
    size_t bytes = 0;
    for (int i = 0; i < repeat; ++i) {
      const double t0 = now();
      auto r = b->read_resource(argv[3], qx::kQxrMaxResourceSize);
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
      }
      best = std::min(best, now() - t0);
      bytes = r->size();
    }
    std::printf("%.1f\n", bytes / best / 1e6);
  } else if (mode == "small") {
    auto b = open_or_die(file);
    const auto names = b->list_resources();
    const double t0 = now();
    size_t total = 0;
    for (const std::string& n : names) {
      auto r = b->read_resource(n, qx::kQxrMaxResourceSize);
      if (!r.ok()) return 1;
      total += r->size();
    }
    std::printf("%.0f\n", names.size() / (now() - t0));
    if (total == 0) return 1;
  } else if (mode == "appended" && argc > 3) {
    const int repeat = std::atoi(argv[3]);
    const double t0 = now();
    for (int i = 0; i < repeat; ++i) {
      auto r = qx::read_appended_bundle(file);
      if (!r.ok() || !*r) return 1;
    }
    std::printf("%.6f\n", (now() - t0) / repeat);
  } else if ((mode == "vfs-read" || mode == "vfs-list") && argc > 3) {
    const qx::Vfs vfs(qx::DirectorySource{file});
    const int repeat = std::atoi(argv[3]);
    const auto names = vfs.list_files();
    const double t0 = now();
    size_t n = 0;
    for (int i = 0; i < repeat; ++i) {
      if (mode == "vfs-list") {
        n += vfs.list_files().size();
        continue;
      }
      for (const std::string& name : names) {
        auto r = vfs.read(name);
        if (!r.ok()) return 1;
        ++n;
      }
    }
    const double t = now() - t0;
    if (mode == "vfs-list") std::printf("%.6f\n", t / repeat);
    else std::printf("%.0f\n", n / t);
    if (n == 0) return 1;
  } else {
    std::fprintf(stderr, "bundle_ops: bad arguments\n");
    return 2;
  }
  return 0;
}
