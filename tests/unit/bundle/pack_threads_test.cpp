// The packer deflates on worker threads: the archive must come out the same
// every time and read back to the files' bytes (also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bundle/pack.h"
#include "bundle/qxr.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Packs one tree of 300 generated files four times and compares the archives byte for byte, then
// opens the first and reads the files back. The contents come from a fixed seed and are written
// once, so each round packs the same input.
TEST(PackThreads, SameBytesEveryTimeAndReadsBack) {
  test::TempDir dir;
  const std::string root = dir.path();
  std::filesystem::create_directories(root + "/a/b");
  test::write_file(root + "/index.html", std::string_view("<p>x</p>"));
  std::vector<std::pair<std::string, std::string>> files;
  uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    std::string data;
    // Every seventh file is large, from 70000 bytes at i = 0 to 70294 at i = 294; the others grow
    // from 13 bytes at i = 1 to 3887 at i = 299.
    const size_t n = (i % 7 == 0) ? 70000 + i : i * 13;
    for (size_t k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      // Odd files take any byte value and hardly compress; even ones hold just the letters a to d.
      data += static_cast<char>(i % 2 ? (seed >> 16) : 'a' + (seed >> 16) % 4);
    }
    const std::string rel = (i % 3 ? "a/b/f" : "a/f") + std::to_string(i);
    test::write_file(root + "/" + rel, data);
    files.emplace_back(rel, std::move(data));
  }
  const std::string app_json = R"({"app":{"name":"t"},"resources":["a/**"]})";
  test::write_file(root + "/app.json", app_json);
  AppJson config = *AppJson::parse(app_json);
  auto first = pack_qxr(root, config);
  ASSERT_TRUE(first.ok()) << first.error().display();
  for (int round = 0; round < 3; ++round) {
    auto again = pack_qxr(root, config);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->bytes, first->bytes);
  }
  EXPECT_EQ(first->files.size(), files.size() + 2);  // and app.json, index.html
  auto bundle = QxrBundle::from_bytes(first->bytes, "t.qxr");
  ASSERT_TRUE(bundle.ok()) << bundle.error().display();
  for (const auto& [rel, data] : files) {
    auto r = (*bundle)->read_resource(rel, 1 << 20);
    ASSERT_TRUE(r.ok()) << rel;
    EXPECT_EQ(std::string(r->begin(), r->end()), data) << rel;
  }
}

}  // namespace
}  // namespace qx
