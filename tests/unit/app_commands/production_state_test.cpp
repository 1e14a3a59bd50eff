// The production state's lock and ids, and the atomic file replacement in
// real temporary directories (its failures made real: a file size limit, a
// directory in the target's place, a file in the directory's).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "app/api/production/atomic_write.h"
#include "app/api/production/production_state.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Names starting with a dot are kept, so a leftover ".qx-production-" temporary would show up in a
// comparison. A directory that cannot be opened gives an empty set, which a test expecting a file
// name still notices.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ProductionState, StartsEmptyAndLocks) {
  ProductionState state;
  auto guard = lock_production_state(state);
  ASSERT_TRUE(guard.ok());
  EXPECT_FALSE((*guard)->pending_cleanup.has_value());
  EXPECT_TRUE((*guard)->streams.empty());
  EXPECT_TRUE((*guard)->workspaces.empty());
  EXPECT_TRUE((*guard)->processes.empty());
  (*guard)->workspaces["workspace-a"] = "/tmp/a";
}

TEST(ProductionState, PoisonedLockFailsAndHoldsNothing) {
  ProductionState state;
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding. That is what poisons the state; a guard released normally does not.
  try {
    auto guard = lock_production_state(state);
    ASSERT_TRUE(guard.ok());
    (*guard)->pending_cleanup = CleanupTicket{"app", "t", std::chrono::steady_clock::now()};
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Twice, and from another thread: the failing caller released the lock.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_production_state(state);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Production desktop API state lock is poisoned");
  }
  std::string other;
  // The thread is joined in the same statement, so the string is complete before it is compared.
  std::thread([&] { other = lock_production_state(state).error(); }).join();
  EXPECT_EQ(other, "Production desktop API state lock is poisoned");
}

TEST(ProductionState, RandomUuidSimpleForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_uuid_simple();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    // In the dashed form the groups have 8, 4, 4, 4 and 12 digits. Without dashes the third group
    // starts at 8 + 4 = 12 and the fourth at 8 + 4 + 4 = 16, which is where the version and
    // variant digits sit.
    EXPECT_EQ((*id)[12], '4') << *id;                                   // version 4
    EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos);  // variant 10
    seen.insert(*id);
  }
  // A repeated id would collapse in the set and leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(AtomicWrite, CreatesDirectoriesReplacesAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string target = dir.file("a/b/c/value.json");
  // None of a, a/b and a/b/c exists yet, so the write has to create the whole chain.
  ASSERT_TRUE(atomic_write_file(target, "first", false).ok());
  EXPECT_EQ(test::read_file(target), "first");
  // Empty content is a valid replacement: the file stays and has length zero.
  ASSERT_TRUE(atomic_write_file(target, "", false).ok());
  EXPECT_EQ(test::read_file(target), "");
  ASSERT_TRUE(atomic_write_file(target, "second", false).ok());
  EXPECT_EQ(test::read_file(target), "second");
  EXPECT_EQ(names_in(dir.file("a/b/c")), std::set<std::string>{"value.json"});
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0666 & ~mask);
}

TEST(AtomicWrite, PrivateFileIsOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  // With no bits masked, a file created with the ordinary 0666 would stay readable to all, so 0600
  // can only come from the private flag. The umask belongs to the whole process and is restored
  // before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);  // the most permissive umask
  auto done = atomic_write_file(dir.file("secret.json"), "s", true);
  ::umask(old);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(mode_of(dir.file("secret.json")), 0600);
}

TEST(AtomicWrite, TemporaryNameRule) {
  auto path = atomic_temp_path("/some/dir");
  ASSERT_TRUE(path.ok());
  const std::string prefix = "/some/dir/.qx-production-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(path->starts_with(prefix)) << *path;
  EXPECT_TRUE(path->ends_with(".tmp"));
  // The tail is 32 hexadecimal digits of a random id plus the 4 characters of ".tmp".
  EXPECT_EQ(path->size(), prefix.size() + 32 + 4);
}

struct Failure {
  std::string what;
  std::string target;  // relative to the test directory
  std::string message;
};

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporary) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "x");
  ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("full/target").c_str(), 0700), 0);
  test::write_file(dir.file("full/target/inside"), "kept");
  // The two cases stop at different stages. The first fails while directories are made, because
  // "plain" is a file. The second fails at the final replacement, when the temporary already
  // exists, so it is the one that shows the temporary being removed.
  const Failure cases[] = {
      {"directory is a file", "plain/sub/v.json", "Failed to create atomic write directory: Not a directory (os error 20)"},
      {"target is a non-empty directory", "full/target", "Atomic replacement failed: Is a directory (os error 21)"},
  };
  for (const Failure& c : cases) {
    auto done = atomic_write_file(dir.file(c.target), "new", false);
    ASSERT_FALSE(done.ok()) << c.what;
    EXPECT_EQ(done.error(), c.message) << c.what;
  }
  EXPECT_EQ(test::read_file(dir.file("plain")), "x");
  EXPECT_EQ(test::read_file(dir.file("full/target/inside")), "kept");
  EXPECT_EQ(names_in(dir.file("full")), std::set<std::string>{"target"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"full", "plain"}));

  // Neither the root nor an empty path has a parent in which a temporary could be placed, so both
  // are refused with the same message.
  EXPECT_EQ(atomic_write_file("/", "x", false).error(), "Atomic write target has no parent directory");
  EXPECT_EQ(atomic_write_file("", "x", false).error(), "Atomic write target has no parent directory");
}

TEST(AtomicWrite, FailedWriteKeepsOldContent) {
  test::TempDir dir;
  const std::string target = dir.file("v.json");
  ASSERT_TRUE(atomic_write_file(target, "old", false).ok());
  // A file size limit makes the write itself fail part-way.
  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // return EFBIG, error 27, which the code can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 10000 bytes against a limit of 4096: the kernel may accept the first 4096 and refuse the rest,
  // so a short write must not pass for success. Limit and signal handling are restored before the
  // assertions, which could return early.
  auto done = atomic_write_file(target, std::string(10000, 'n'), false);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Failed to write temporary file: File too large (os error 27)");
  // The failure hit the temporary, so the target was never touched.
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"v.json"});
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetAllSucceed) {
  test::TempDir dir;
  const std::string target = dir.file("shared.json");
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. Thread 0
    // writes 1000 times 'a', thread 3 writes 1000 times 'd', so the letter identifies the writer.
    writers.emplace_back([&, t] {
      const std::string content(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i)
        if (!atomic_write_file(target, content, false).ok()) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = test::read_file(target);
  ASSERT_EQ(last.size(), 1000u);
  // Which writer comes last is open, but a mixture of two contents would differ from a run of the
  // first letter.
  EXPECT_EQ(last, std::string(1000, last[0]));  // one writer's whole content
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared.json"});
}

}  // namespace
}  // namespace qx
