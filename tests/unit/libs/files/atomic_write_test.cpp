// The compare-and-swap of atomic_write between the flush and the rename,
// which only a hook can reach, and the helpers of the files module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/crypto/digest.h"
#include "libs/files/atomic_write.h"
#include "libs/files/fs_io.h"

namespace qx {
namespace {

namespace stdfs = std::filesystem;

struct TempDir {
  stdfs::path path;
  TempDir() {
    char name[] = "/tmp/qx-files-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spoil(const std::string& target) { std::ofstream(target) << "changed"; }

TEST(AtomicWrite, ChangeBetweenFlushAndRenameIsAConflict) {
  TempDir dir;
  const std::string target = (dir.path / "f.txt").string();
  std::ofstream(target) << "a";
  const Value expected = Value::string(sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a"), 1)).value());
  set_atomic_write_recheck_hook(&spoil);
  Result<Value> r = atomic_write(target, "new", &expected);
  set_atomic_write_recheck_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Atomic write conflict: `" + target + "` has been modified externally during write");
  EXPECT_EQ(slurp(target), "changed");
  for (const auto& e : stdfs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "f.txt");

  // Without a change in between the same call replaces the file.
  std::ofstream(target) << "a";
  ASSERT_TRUE(atomic_write(target, "new", &expected).ok());
  EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicWrite, NullAndEmptyExpectationsAreAbsent) {
  TempDir dir;
  const std::string target = (dir.path / "g").string();
  for (const Value& none : {Value::null(), Value()}) {
    Result<Value> r = atomic_write(target, "x", &none);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(slurp(target), "x");
}

TEST(FilesIo, ParentDirectoryAndCreateDirAll) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"a/b", "a"}, {"/a", "/"}, {"name", ""}, {"/a/b//", "/a"}, {"/", ""}, {"a/b/", "a"},
  };
  for (const auto& [path, parent] : rows) EXPECT_EQ(parent_directory(path), parent) << path;
  TempDir dir;
  const std::string deep = (dir.path / "x/y/z").string();
  ASSERT_TRUE(create_dir_all(deep).ok());
  EXPECT_TRUE(create_dir_all(deep).ok());  // an existing directory is fine
  std::ofstream((dir.path / "file").string()) << "f";
  EXPECT_EQ(create_dir_all((dir.path / "file").string()).error(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all((dir.path / "file/sub").string()).error(), "Not a directory (os error 20)");
}

// A regular file is read into a buffer of its size and its end found by a
// probe read; pipes and /proc report no size and grow the buffer instead.
// A reused buffer is overwritten, not cleared: reading files of growing and
// shrinking sizes into one, each read holds that file's bytes alone (each
// file's bytes differ from the others' at every offset).
TEST(FilesIo, ReadFdWholeForEverySource) {
  TempDir dir;
  const size_t sizes[] = {0, 1, 4096, 65537, 300000, 65537, 1, 0, 300000, 4096};
  std::string reused = "bytes of an earlier read";
  for (size_t k = 0; k < std::size(sizes); ++k) {
    const size_t size = sizes[k];
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i + k) % 23);
    const std::string path = (dir.path / std::to_string(k)).string();
    std::ofstream(path, std::ios::binary) << bytes;
    Result<Fd> fd = open_file(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    Result<std::string> got = read_fd(fd.value().get());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, bytes) << size;
    ASSERT_EQ(::lseek(fd.value().get(), 0, SEEK_SET), 0);
    ASSERT_TRUE(read_fd_into(fd.value().get(), reused).ok());
    EXPECT_EQ(reused, bytes) << "reused, read " << k;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string piped(200000, 'p');
  std::thread writer([&] {
    EXPECT_TRUE(write_all(fds[1], piped).ok());
    ::close(fds[1]);
  });
  Result<std::string> got = read_fd(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, piped);
  // A pipe reports no size: a reused buffer longer than what comes is cut to it.
  ASSERT_EQ(::pipe(fds), 0);
  std::thread short_writer([&] {
    EXPECT_TRUE(write_all(fds[1], "short").ok());
    ::close(fds[1]);
  });
  reused.assign(70000, 'x');
  const Result<void> into = read_fd_into(fds[0], reused);
  short_writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(into.ok()) << into.error();
  EXPECT_EQ(reused, "short");
  Result<std::string> status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace qx
