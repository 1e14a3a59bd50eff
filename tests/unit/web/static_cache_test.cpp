/*
 * Checks which files the static cache keeps, when it lets them go and how it stays within its
 * bounds. Entries are built from real files in a temporary directory, with their real stat data,
 * because find() compares an entry with the file on disk. The time of the read is invented from
 * the file's change time and handed to keep(), so no test has to wait for a file to settle.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "web/static_files.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::string numbered(const char* prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

class StaticFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx-static-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An entry for a file written now, as the service would make it.
  std::shared_ptr<StaticFileCache::Entry> entry_for(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    // The stream closes at the end of the statement, so the stat below sees the final size and
    // times.
    std::ofstream(file) << text;
    auto e = std::make_shared<StaticFileCache::Entry>();
    e->path = file.string();
    e->name = name;
    EXPECT_EQ(::stat(e->path.c_str(), &e->st), 0);
    e->bytes = text;
    return e;
  }
  // A read that began `seconds` after the file's last change.
  static struct timespec read_after(const StaticFileCache::Entry& e, int64_t seconds) {
    // Counts from the change time and keeps its nanoseconds, so a shift of 1 is exactly one
    // second.
    struct timespec t = e.st.st_ctim;
    t.tv_sec += seconds;
    return t;
  }

  fs::path dir_;
};

TEST_F(StaticFileCacheTest, KeepsOnlyFilesWhoseTimesLieWellBeforeTheRead) {
  StaticFileCache cache;
  // (seconds between the file's change and the read, kept)
  const std::pair<int64_t, bool> cases[] = {{0, false},
                                            {1, false},
                                            {StaticFileCache::kSettleSeconds, false},
                                            {StaticFileCache::kSettleSeconds + 1, true},
                                            {60, true}};
  size_t i = 0;
  for (const auto& [after, kept] : cases) {
    // A fresh name for each case keeps an earlier entry from answering the lookup.
    const std::string name = numbered("f", i++);
    auto e = entry_for(name, "text");
    cache.keep(name, e, read_after(*e, after));
    // The bound is strict: a gap of exactly kSettleSeconds is still refused.
    EXPECT_EQ(cache.find(name) != nullptr, kept) << after << " s";
  }
}

TEST_F(StaticFileCacheTest, AnEntryGoesWhenItsFileChanges) {
  StaticFileCache cache;
  auto e = entry_for("a.txt", "one");
  cache.keep("a.txt", e, read_after(*e, 10));
  ASSERT_EQ(cache.find("a.txt"), e);
  // The second lookup shows that a hit leaves the entry in place.
  ASSERT_EQ(cache.find("a.txt"), e);
  // Same size, modification time put back: the change time still differs.
  std::ofstream(dir_ / "a.txt") << "two";
  // "one" and "two" have the same length, and this restores the modification time, so size and
  // mtime both match the entry. Setting the times itself updates the change time, which a program
  // cannot put back this way.
  struct timespec times[2] = {e->st.st_atim, e->st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, e->path.c_str(), times, 0), 0);
  EXPECT_EQ(cache.find("a.txt"), nullptr);
  // The stale entry is erased by the lookup, not merely hidden.
  EXPECT_EQ(cache.size(), 0u);

  auto b = entry_for("b.txt", "bee");
  cache.keep("b.txt", b, read_after(*b, 10));
  fs::remove(dir_ / "b.txt");
  EXPECT_EQ(cache.find("b.txt"), nullptr);
  EXPECT_EQ(cache.find("never.txt"), nullptr);
}

TEST_F(StaticFileCacheTest, StaysWithinItsEntryAndByteBounds) {
  StaticFileCache cache;
  auto e = entry_for("same.txt", "x");
  // One entry under many keys is enough, since the bound counts keys and not distinct files.
  for (size_t i = 0; i < StaticFileCache::kMaxEntries + 100; ++i) cache.keep(numbered("k", i), e, read_after(*e, 10));
  EXPECT_EQ(cache.size(), StaticFileCache::kMaxEntries);
  EXPECT_NE(cache.find(numbered("k", StaticFileCache::kMaxEntries + 99)), nullptr);  // the newest is there

  StaticFileCache by_bytes;
  auto big = std::make_shared<StaticFileCache::Entry>(*e);
  // Just over a quarter of the bound, so four always exceed it. Only the bytes in memory grow;
  // path and stat data still match the small file, so find() goes on accepting the entry.
  big->bytes.assign(StaticFileCache::kMaxBytes / 4 + 1, 'b');
  for (int i = 0; i < 10; ++i) by_bytes.keep(numbered("b", static_cast<size_t>(i)), big, read_after(*big, 10));
  EXPECT_EQ(by_bytes.size(), 3u);  // four would pass the byte bound
  EXPECT_NE(by_bytes.find("b9"), nullptr);

  auto huge = std::make_shared<StaticFileCache::Entry>(*e);
  huge->bytes.assign(StaticFileCache::kMaxBytes + 1, 'h');
  by_bytes.keep("huge", huge, read_after(*huge, 10));
  EXPECT_EQ(by_bytes.find("huge"), nullptr);
  EXPECT_EQ(by_bytes.size(), 3u);  // nothing was pushed out for it
}

}  // namespace
}  // namespace qx
