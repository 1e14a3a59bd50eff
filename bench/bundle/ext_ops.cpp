// The extension-package side of `bench/run bundle`, timed in process like
// bundle_ops (bench/bundle/ext_ref.py is the python3 reference):
//   ext_ops package FILE REPEAT          seconds per read_extension_package
//   ext_ops descriptors MANIFEST BINDINGS REPEAT
//                                        MB/s of both texts parsed and validated
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "extensions/package.h"

namespace {

// Runs one of two benchmarks, chosen by the first argument, and prints a single figure. A failed
// parse or package read goes through die, which writes the message to stderr and exits with 1
// before a figure is printed. The package mode reports its fastest iteration, while the
// descriptors mode averages over the whole loop.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "package" && argc > 3) {
    const int repeat = std::atoi(argv[3]);
    double best = 1e9;
    for (int i = 0; i < repeat; ++i) {
      const double t0 = now();
      auto p = qx::read_extension_package(argv[2]);
      best = std::min(best, now() - t0);
      // Checked after the clock was read, so neither this test nor the destruction of p counts.
      if (!p.ok()) die(p.error());
    }
    std::printf("%.6f\n", best);
  } else if (mode == "descriptors" && argc > 4) {
    // Both texts are in memory before the clock starts, which leaves disk time out.
    const std::string manifest = slurp(argv[2]), bindings = slurp(argv[3]);
    const int repeat = std::atoi(argv[4]);
    const double t0 = now();
    for (int i = 0; i < repeat; ++i) {
      auto m = qx::ExtensionManifest::parse(manifest);
      if (!m.ok()) die(m.error());
      auto b = qx::ExtensionBindings::parse(bindings, *m);
      if (!b.ok()) die(b.error());
    }
    // Megabytes are 10^6 bytes: 30000 bytes parsed 1000 times in 0.5 s print 60.0.
    std::printf("%.1f\n", static_cast<double>(manifest.size() + bindings.size()) * repeat / (now() - t0) / 1e6);
  } else {
    std::fprintf(stderr, "usage: ext_ops package FILE REPEAT | descriptors MANIFEST BINDINGS REPEAT\n");
    return 2;
  }
  return 0;
}
