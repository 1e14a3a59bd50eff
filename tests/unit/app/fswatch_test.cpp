// The inotify watcher in real temporary directories: what each file
// operation reports, recursion and its absence, directories made or moved
// in, paired moves, the overflow of the kernel's queue, unwatching and stop.
#include "app/runtime/fswatch/fswatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "zip_fixture.h"

namespace qx {
namespace {

using fswatch::EventKind;
using fswatch::FileWatcher;
using test::TempDir;

// Notifications as "kind path[ path]" lines, in arrival order.
class Seen {
 public:
  // The callback keeps a pointer to this object, so a Seen must outlive its watcher. The tests
  // declare it first, and destruction in reverse order ends the watcher before it.
  fswatch::WatchCallback callback() {
    return [this](Result<fswatch::WatchEvent, std::string> item) {
      std::string line;
      if (!item.ok()) {
        line = "error " + item.error();
      } else {
        line = std::string(fswatch::event_kind_name(item->kind));
        for (const std::string& p : item->paths) line += " " + p;
      }
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex while the gate is closed, so the test can still call set_open.
      // A held event is added only once the gate opens.
      gate_.wait(lock, [&] { return open_; });
      lines_.push_back(std::move(line));
      changed_.notify_all();
    };
  }
  // Waits (generously) until a line equal to `line` has arrived.
  bool wait_for(const std::string& line) {
    // The search covers everything received so far, so an event that came before the call is found
    // at once and none is missed in between.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return has(line); });
  }
  bool seen(const std::string& line) {
    std::lock_guard lock(mutex_);
    return has(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // While closed, the callback blocks, so the watcher stops reading.
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    gate_.notify_all();
  }

 private:
  // The caller holds mutex_. Whole lines are compared, so "create /d/a" is not satisfied by
  // "create /d/a.txt".
  bool has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  std::mutex mutex_;
  std::condition_variable changed_, gate_;
  std::vector<std::string> lines_;
  bool open_ = true;
};

std::unique_ptr<FileWatcher> make_watcher(Seen& seen) {
  auto w = FileWatcher::create(seen.callback());
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
  return std::move(w).value();
}

// Append mode keeps the existing content, and the temporary stream is closed at the end of the
// statement, which writes the text out at once.
void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(FileWatcher, EachOperationReportsItsKind) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup, act;
    std::function<std::string(const std::string& dir)> expected;
  };
  // A change of permissions counts as modify. A rename inside the watched directory gives one line
  // with the old path first, not a remove and a create.
  const Case cases[] = {
      {"create", [](auto&) {}, [](auto& d) { test::write_file(d + "/a.txt", "x"); },
       [](auto& d) { return "create " + d + "/a.txt"; }},
      {"mkdir", [](auto&) {}, [](auto& d) { ::mkdir((d + "/sub").c_str(), 0755); },
       [](auto& d) { return "create " + d + "/sub"; }},
      {"modify", [](auto& d) { test::write_file(d + "/a.txt", "x"); }, [](auto& d) { append(d + "/a.txt", "more"); },
       [](auto& d) { return "modify " + d + "/a.txt"; }},
      {"chmod", [](auto& d) { test::write_file(d + "/a.txt", "x"); },
       [](auto& d) { ::chmod((d + "/a.txt").c_str(), 0600); }, [](auto& d) { return "modify " + d + "/a.txt"; }},
      {"remove", [](auto& d) { test::write_file(d + "/a.txt", "x"); },
       [](auto& d) { ::unlink((d + "/a.txt").c_str()); }, [](auto& d) { return "remove " + d + "/a.txt"; }},
      {"rename", [](auto& d) { test::write_file(d + "/a.txt", "x"); },
       [](auto& d) { ::rename((d + "/a.txt").c_str(), (d + "/b.txt").c_str()); },
       [](auto& d) { return "rename " + d + "/a.txt " + d + "/b.txt"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Runs before the watch exists, so the events of the preparation are not reported and cannot
    // be mistaken for those of the act.
    c.setup(dir.path());
    Seen seen;
    auto watcher = make_watcher(seen);
    ASSERT_TRUE(watcher->watch(dir.path(), false).ok());
    c.act(dir.path());
    // Only the expected line is required. Others may come with it, since creating a file and
    // writing to it are separate events for inotify.
    EXPECT_TRUE(seen.wait_for(c.expected(dir.path()))) << testing::PrintToString(seen.lines());
  }
}

// Drops a marker in the root and waits for it: whatever was done before it
// and not reported by then was not seen (inotify keeps one queue's order).
void settle(Seen& seen, const std::string& root, int n) {
  // Each call in a test needs its own number: with a repeated one, the line from the earlier
  // marker would end the wait at once.
  std::string marker = root + "/marker" + std::to_string(n);
  test::write_file(marker, "m");
  ASSERT_TRUE(seen.wait_for("create " + marker));
}

TEST(FileWatcher, RecursionFollowsTheFlag) {
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    TempDir dir;
    ::mkdir(dir.file("old").c_str(), 0755);
    Seen seen;
    auto watcher = make_watcher(seen);
    ASSERT_TRUE(watcher->watch(dir.path(), recursive).ok());
    test::write_file(dir.file("old/a"), "x");
    ::mkdir(dir.file("new").c_str(), 0755);
    ASSERT_TRUE(seen.wait_for("create " + dir.file("new")));
    test::write_file(dir.file("new/b"), "x");
    settle(seen, dir.path(), 1);
    // old was there before the watch, so only the flag decides whether a file made inside it is
    // reported.
    EXPECT_EQ(seen.seen("create " + dir.file("old/a")), recursive);
    if (recursive) {
      EXPECT_TRUE(seen.wait_for("create " + dir.file("new/b")));
    } else {
      settle(seen, dir.path(), 2);
      EXPECT_FALSE(seen.seen("create " + dir.file("new/b")));
    }
    // Watches are held per directory, not per file: with recursion the root, old and new make 3,
    // and the files and markers add none.
    EXPECT_EQ(watcher->watch_count(), recursive ? 3u : 1u);
  }
}

TEST(FileWatcher, TreeMovedInIsScannedAndWatched) {
  TempDir dir, outside;
  ::mkdir(outside.file("t").c_str(), 0755);
  ::mkdir(outside.file("t/deep").c_str(), 0755);
  test::write_file(outside.file("t/deep/f"), "x");
  Seen seen;
  auto watcher = make_watcher(seen);
  ASSERT_TRUE(watcher->watch(dir.path(), true).ok());
  // A rename works only within one file system, so this is asserted first; otherwise the waits
  // below would run out for an unrelated reason.
  ASSERT_EQ(::rename(outside.file("t").c_str(), dir.file("t").c_str()), 0);
  // Arrived from outside: one half of a move, then what the scan found.
  EXPECT_TRUE(seen.wait_for("rename " + dir.file("t")));
  // f was made before its tree came under watch, so the kernel has no event for it and only a scan
  // can report it. The file g below then shows that the nested directory is watched as well.
  EXPECT_TRUE(seen.wait_for("create " + dir.file("t/deep/f")));
  test::write_file(dir.file("t/deep/g"), "x");
  EXPECT_TRUE(seen.wait_for("create " + dir.file("t/deep/g")));
}

TEST(FileWatcher, DirectoryRenamesKeepPathsRightAndMovesOutStopWatching) {
  TempDir dir, outside;
  ::mkdir(dir.file("d1").c_str(), 0755);
  ::mkdir(dir.file("d1/in").c_str(), 0755);
  Seen seen;
  auto watcher = make_watcher(seen);
  ASSERT_TRUE(watcher->watch(dir.path(), true).ok());
  ASSERT_EQ(::rename(dir.file("d1").c_str(), dir.file("d2").c_str()), 0);
  EXPECT_TRUE(seen.wait_for("rename " + dir.file("d1") + " " + dir.file("d2")));
  // An inotify event carries a watch number and a name, not a full path, and the watch stays with
  // its directory through a rename. The watcher must correct the stored path of in as well as that
  // of d2, or this would be reported under d1/in.
  test::write_file(dir.file("d2/in/f"), "x");
  EXPECT_TRUE(seen.wait_for("create " + dir.file("d2/in/f")));
  ASSERT_EQ(::rename(dir.file("d2").c_str(), outside.file("gone").c_str()), 0);
  // The target lies outside the watched tree, so the move has no second half and the line holds
  // the old path alone.
  EXPECT_TRUE(seen.wait_for("rename " + dir.file("d2")));
  settle(seen, dir.path(), 1);
  // Before the move there were three watches: the root, d2 and d2/in. The moved directory must
  // take the nested watch with it, leaving the root.
  EXPECT_EQ(watcher->watch_count(), 1u);
  for (const std::string& line : seen.lines()) EXPECT_EQ(line.find("gone"), std::string::npos) << line;
}

TEST(FileWatcher, QueueOverflowGivesOtherWithTheRoot) {
  // The limit can be set per system, so it is read from the kernel; this value serves when the
  // file cannot be opened or parsed.
  int limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  if (limit > 200000) GTEST_SKIP() << "queue limit too large to fill here: " << limit;
  TempDir dir;
  Seen seen;
  auto watcher = make_watcher(seen);
  ASSERT_TRUE(watcher->watch(dir.path(), false).ok());
  seen.set_open(false);
  // This event brings the watcher into the callback, where the closed gate holds it. From then on
  // events pile up in the kernel.
  test::write_file(dir.file("first"), "x");
  // The watcher now blocks in the callback; alternating writes to two
  // files are not merged by the kernel, so they fill its queue.
  int a = ::open(dir.file("a").c_str(), O_WRONLY | O_CREAT, 0644);
  int b = ::open(dir.file("b").c_str(), O_WRONLY | O_CREAT, 0644);
  // Two writes per round give twice the limit, 32768 events for a limit of 16384, so the queue
  // overflows even if some were read before the gate held.
  for (int i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  // The gate has to open before the wait, as no line is added while it is closed. The overflow
  // event names no file, which is why the root is expected as its path.
  seen.set_open(true);
  EXPECT_TRUE(seen.wait_for("other " + dir.path()));
}

TEST(FileWatcher, UnwatchDropsOnlyWhatNoOtherRootNeeds) {
  TempDir dir;
  ::mkdir(dir.file("sub").c_str(), 0755);
  Seen seen;
  auto watcher = make_watcher(seen);
  ASSERT_TRUE(watcher->watch(dir.path(), true).ok());
  ASSERT_TRUE(watcher->watch(dir.file("sub"), false).ok());
  // sub is reached by both roots but holds one watch, so the total is 2 and not 3.
  EXPECT_EQ(watcher->watch_count(), 2u);
  ASSERT_TRUE(watcher->unwatch(dir.path()).ok());
  // sub is a root of its own and stays.
  EXPECT_EQ(watcher->watch_count(), 1u);
  test::write_file(dir.file("sub/x"), "x");
  EXPECT_TRUE(seen.wait_for("create " + dir.file("sub/x")));
  // The trailing slash must not matter: the root was added without it.
  ASSERT_TRUE(watcher->unwatch(dir.file("sub/")).ok());
  EXPECT_EQ(watcher->watch_count(), 0u);
  EXPECT_TRUE(watcher->roots().empty());
  // The path stopped being a root above, so removing it a second time is an error.
  EXPECT_FALSE(watcher->unwatch(dir.path()).ok());
}

TEST(FileWatcher, RefusesWhatIsNoDirectory) {
  TempDir dir;
  test::write_file(dir.file("f"), "x");
  Seen seen;
  auto watcher = make_watcher(seen);
  auto missing = watcher->watch(dir.file("missing"), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  auto file = watcher->watch(dir.file("f"), false);
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find("Not a directory"), std::string::npos) << file.error();
  // Neither failed call may leave anything behind, not a root in the list nor a watch in the
  // kernel.
  EXPECT_TRUE(watcher->roots().empty());
  EXPECT_EQ(watcher->watch_count(), 0u);
}

TEST(FileWatcher, DestroyingItEndsItsThread) {
  // Counted first and compared as a difference, so watcher threads from elsewhere in the process
  // do not disturb the result.
  int before = test::threads_named("qx-fswatch");
  {
    Seen seen;
    auto watcher = make_watcher(seen);
    // Read straight after creation, so the thread must already carry its name when create returns.
    EXPECT_EQ(test::threads_named("qx-fswatch"), before + 1);
  }
  EXPECT_TRUE(test::threads_named_become("qx-fswatch", before)) << test::threads_named("qx-fswatch");
}

}  // namespace
}  // namespace qx
