// The compiled-file and template-fragment caches: their counters, the trust
// window and eviction. Each test runs on a thread of its own so it starts
// with empty per-thread caches and zero counters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "compiler/compiler.h"
#include "vm/compile_cache.h"
#include "vm/vm.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

template <class F>
void on_fresh_thread(F&& f) {
  std::thread t(std::forward<F>(f));
  t.join();
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qx_cache_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path p = path / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

FileTime mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

void set_mtime(const std::string& path, FileTime t) {
  struct timespec times[2] = {{t.seconds, static_cast<long>(t.nanos)}, {t.seconds, static_cast<long>(t.nanos)}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Counts {
  uint64_t hits, misses, invalidations, evictions, checks;
};
Counts counts() {
  const CacheStats& s = CacheStats::for_thread();
  return {s.compiled_file_hits, s.compiled_file_misses, s.compiled_file_invalidations, s.compiled_file_evictions,
          s.compiled_file_fingerprint_checks};
}
void expect_counts(Counts want, const char* step) {
  const Counts got = counts();
  EXPECT_EQ(got.hits, want.hits) << step;
  EXPECT_EQ(got.misses, want.misses) << step;
  EXPECT_EQ(got.invalidations, want.invalidations) << step;
  EXPECT_EQ(got.evictions, want.evictions) << step;
  EXPECT_EQ(got.checks, want.checks) << step;
}

TEST(CompiledFileCache, CountersFollowTheTrustWindow) {
  TempDir dir;
  on_fresh_thread([&] {
    CompiledFileCache& cache = CompiledFileCache::for_thread();
    const std::string file = dir.write("a.qx", "x = 1\n");
    const FileTime written = mtime_of(file);
    FileTime now = written;
    cache.set_clock([&] { return now; });

    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({0, 1, 0, 0, 0}, "first compile");
    // Within two seconds of the modification the content is hashed again.
    now.seconds += 1;
    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({1, 1, 0, 0, 1}, "young hit");
    // Same length and modification time, other content: noticed only in the window.
    dir.write("a.qx", "x = 2\n");
    set_mtime(file, written);
    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({1, 2, 1, 0, 2}, "rewrite in the window");
    // Exactly two seconds old is still checked; older is trusted without reading.
    now = {written.seconds + 2, written.nanos};
    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({2, 2, 1, 0, 3}, "two seconds old");
    now.nanos += 1;
    if (now.nanos >= 1000000000) now = {now.seconds + 1, 0};
    dir.write("a.qx", "x = 3\n");
    set_mtime(file, written);
    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({3, 2, 1, 0, 3}, "trusted after the window");
    // A new modification time invalidates without hashing.
    set_mtime(file, {written.seconds + 1, written.nanos});
    ASSERT_TRUE(cache.get_or_compile(file, true).ok());
    expect_counts({3, 3, 2, 0, 3}, "new modification time");
    // The same file for a web entry is a second entry.
    ASSERT_TRUE(cache.get_or_compile(file, false).ok());
    EXPECT_EQ(cache.entry_count(), 2u);
    EXPECT_GT(cache.total_bytes(), 0u);
  });
}

TEST(CompiledFileCache, LeastRecentlyUsedIsEvicted) {
  TempDir dir;
  on_fresh_thread([&] {
    CompiledFileCache& cache = CompiledFileCache::for_thread();
    cache.set_clock([] { return FileTime{INT64_MAX / 2, 0}; });  // every file is old: no content checks
    std::vector<std::string> files;
    for (int i = 0; i < 33; ++i) files.push_back(dir.write(std::string("f").append(std::to_string(i)).append(".qx"), "y = 1\n"));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(cache.get_or_compile(files[i], true).ok());
    ASSERT_TRUE(cache.get_or_compile(files[0], true).ok());  // f0 becomes the most recent
    ASSERT_TRUE(cache.get_or_compile(files[32], true).ok());
    EXPECT_EQ(cache.entry_count(), 32u);
    expect_counts({1, 33, 0, 1, 0}, "33rd file");
    ASSERT_TRUE(cache.get_or_compile(files[0], true).ok());
    expect_counts({2, 33, 0, 1, 0}, "f0 kept");
    ASSERT_TRUE(cache.get_or_compile(files[1], true).ok());
    expect_counts({2, 34, 0, 2, 0}, "f1 was evicted");
  });
}

// The resolution of a path is reused only while the path leads to the same
// file: a directory link turned to another directory with a file of the
// same length and time is a new entry, not a hit on the old one.
TEST(CompiledFileCache, AMovedLinkIsResolvedAgain) {
  TempDir dir;
  on_fresh_thread([&] {
    CompiledFileCache& cache = CompiledFileCache::for_thread();
    cache.set_clock([] { return FileTime{INT64_MAX / 2, 0}; });
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    const std::string a = dir.write("a/main.qx", "x = 1\n");
    const std::string b = dir.write("b/main.qx", "x = 2\n");
    set_mtime(b, mtime_of(a));
    const fs::path link = dir.path / "site";
    fs::create_directory_symlink(dir.path / "a", link);
    const std::string entry = (link / "main.qx").string();
    ASSERT_TRUE(cache.get_or_compile(entry, false).ok());
    ASSERT_TRUE(cache.get_or_compile(entry, false).ok());
    expect_counts({1, 1, 0, 0, 0}, "same file twice");
    fs::remove(link);
    fs::create_directory_symlink(dir.path / "b", link);
    ASSERT_TRUE(cache.get_or_compile(entry, false).ok());
    expect_counts({1, 2, 0, 0, 0}, "link moved");
    EXPECT_EQ(cache.entry_count(), 2u);
    // Its target removed, the path fails although it was resolved before.
    fs::remove(b);
    auto gone = cache.get_or_compile(entry, false);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().rfind("failed to read `" + entry + "` meta information: ", 0), 0u) << gone.error();
  });
}

TEST(CompiledFileCache, FailuresAreReportedAndNotStored) {
  TempDir dir;
  on_fresh_thread([&] {
    CompiledFileCache& cache = CompiledFileCache::for_thread();
    const std::string missing = (dir.path / "missing.qx").string();
    auto r = cache.get_or_compile(missing, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("failed to read `" + missing + "` meta information: ", 0), 0u) << r.error();
    const std::string tpl = dir.write("page.qx", "# TPL\nhi\n");
    r = cache.get_or_compile(tpl, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), tpl + ":1:1: The web entry file must be a regular QX script");
    EXPECT_TRUE(cache.get_or_compile(tpl, true).ok());
    const std::string bad = dir.write("bad.qx", "let = 1\n");
    r = cache.get_or_compile(bad, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(bad + ":1:5: Syntax error"), std::string::npos) << r.error();
    EXPECT_EQ(cache.entry_count(), 1u);
  });
}

TEST(ContentHash, IsSipHash13WithZeroKeys) {
  // Reference values of SipHash-1-3 with both keys zero.
  EXPECT_EQ(siphash13(0, 0, "hello world", 11), 12804282289674824842ull);
  EXPECT_EQ(content_hash("abc"), 17224545590736200989ull);
}

TEST(ContentHash, DependsOnEveryByte) {
  EXPECT_EQ(content_hash("abc"), content_hash("abc"));
  EXPECT_NE(content_hash("abc"), content_hash("abd"));
  EXPECT_NE(content_hash(""), content_hash(std::string_view("\xff", 1)));
  // The end marker makes the hash differ from the plain SipHash of the text.
  EXPECT_NE(content_hash("abc"), siphash13(0, 0, "abc", 3));
  const char with_marker[] = {'a', 'b', 'c', '\xff'};
  EXPECT_EQ(content_hash("abc"), siphash13(0, 0, with_marker, 4));
}

TEST(TemplateFragmentCache, LongFragmentsBypassAndOldestIsEvicted) {
  on_fresh_thread([] {
    Vm vm;
    const CacheStats& s = CacheStats::for_thread();
    const std::string long_text(16385, ' ');
    ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, long_text + "1", false, 0).ok());
    ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, long_text + "1", false, 0).ok());
    EXPECT_EQ(s.template_fragment_bypassed, 2u);
    EXPECT_EQ(s.template_fragment_misses, 0u);

    for (int i = 0; i < 512; ++i) ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, std::to_string(i), false, 0).ok());
    EXPECT_EQ(s.template_fragment_misses, 512u);
    ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, "0", false, 0).ok());  // a hit does not move it
    EXPECT_EQ(s.template_fragment_hits, 1u);
    ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, "512", false, 0).ok());
    EXPECT_EQ(s.template_fragment_evictions, 1u);
    ASSERT_TRUE(vm.compile_source("page.qx", 1, 1, "0", false, 0).ok());
    EXPECT_EQ(s.template_fragment_misses, 514u);
    EXPECT_EQ(TemplateFragmentCache::for_thread().entry_count(), 512u);
  });
}

TEST(TemplateFragmentCache, ErrorsCarryTheFragmentPosition) {
  on_fresh_thread([] {
    Vm vm;
    auto r = vm.compile_source("page.qx", 10, 5, "1 +", true, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("page.qx:10:", 0), 0u) << r.error().message;
    auto ok = vm.compile_source("page.qx", 3, 2, "1 + 2", false, 0);
    ASSERT_TRUE(ok.ok());
    Result<CallOutcome, VmError> out = vm.call_function(**ok, nullptr, std::nullopt, *ok);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->kind, CallOutcome::Kind::Returned);
    EXPECT_EQ(out->value.to_i64(), 3);
  });
}

// Rendering goes through the fragment cache: a tag compiled once is found
// again by its text and position on the next render.
TEST(TemplateFragmentCache, RenderingCountsHitsMissesAndBypasses) {
  on_fresh_thread([] {
    const CacheStats& s = CacheStats::for_thread();
    auto run = [](const std::string& source) {
      auto chunk = compile_source_text("page.qx", ".", source);
      EXPECT_TRUE(chunk.ok()) << chunk.error();
      Vm vm;
      auto out = vm.run_top_level(*chunk);
      return out.ok() ? *out : "ERROR: " + out.error().message;
    };
    // Literals and plain names are read without compiling: no counter moves.
    EXPECT_EQ(run("let n = 4\nprint `${n} ${'x'} ${2}`\n"), "4 x 2");
    EXPECT_EQ(s.template_fragment_misses + s.template_fragment_hits, 0u);

    EXPECT_EQ(run("for i in 0..3 { print `${ i * 2 }|` }\n"), "0|2|4|6|");
    EXPECT_EQ(s.template_fragment_misses, 1u);
    EXPECT_EQ(s.template_fragment_hits, 3u);
    // Same text at another position is another entry.
    EXPECT_EQ(run("let i = 5\nprint `${ i * 2 }`\n"), "10");
    EXPECT_EQ(s.template_fragment_misses, 2u);
    EXPECT_EQ(TemplateFragmentCache::for_thread().entry_count(), 2u);

    // A fragment over the limit is compiled on every render and never stored.
    const std::string big = "1" + std::string(16384, ' ');
    EXPECT_EQ(run("for i in 1..2 { print `${\n" + big + "\n}$` }\n"), "11");
    EXPECT_EQ(s.template_fragment_bypassed, 2u);
    EXPECT_EQ(s.template_fragment_misses, 2u);

    // A failing fragment is not stored: each render misses again.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run("print `${ 1 + }`\n").rfind("ERROR: page.qx:1:", 0), 0u);
    EXPECT_EQ(s.template_fragment_misses, 4u);
    EXPECT_EQ(TemplateFragmentCache::for_thread().entry_count(), 2u);
    EXPECT_EQ(s.template_fragment_evictions, 0u);
  });
}

// A template tag runs in a machine of its own; it keeps the limits of the run.
TEST(TemplateFragmentCache, TagsKeepTheSandboxAndStepBudget) {
  on_fresh_thread([] {
    auto run = [](Vm& vm, const std::string& source) {
      auto chunk = compile_source_text("page.qx", ".", source);
      EXPECT_TRUE(chunk.ok()) << chunk.error();
      auto out = vm.run_top_level(*chunk);
      return out.ok() ? *out : "ERROR: " + out.error().message;
    };
    Vm sandboxed;
    sandboxed.sandboxed = true;
    EXPECT_EQ(run(sandboxed, "print `${ sleep(1) }`\n"), "ERROR: sleep() is not available in a sandboxed run");
    Vm limited;
    limited.set_step_budget(1000);
    EXPECT_EQ(run(limited, "print `${\nwhile true { }\n}$`\n"), "ERROR: " + std::string(Vm::kStepBudgetMessage));
    Vm counted;
    counted.set_step_budget(1000);
    EXPECT_EQ(run(counted, "print `${\nfor i in 10 { }\n}$`\n"), "");
    EXPECT_LT(counted.step_budget(), 1000u);  // the tag's steps are spent from the run's budget
  });
}

}  // namespace
}  // namespace qx
