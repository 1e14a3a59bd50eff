// The child handle through a process descriptor: kill, wait and poll go by
// the descriptor, and a reaped child is never signalled again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "libs/process/process_spawn.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

struct Started {
  ChildProcess child;
  ~Started() {
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
};

// `sh -c script` with a descriptor of its own.
void start_sh(Started& s, const char* script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.argv = {"/bin/sh", "-c", script};
  c.out = c.err = StdioMode::Null;
  Result<SpawnedChild> spawned = spawn_process(c);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  s.child.pid = spawned.value().pid;
  s.child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.child.pid, 0));
  ASSERT_GE(s.child.pidfd, 0);
}

TEST(ChildProcess, KillThroughTheDescriptorEndsARunningChild) {
  Started s;
  start_sh(s, "exec sleep 300");
  Result<std::optional<int>> running = try_wait_child(s.child);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running.value().has_value());
  ASSERT_TRUE(terminate_child(s.child).ok());
  Result<int> code = wait_child(s.child);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code.value(), -1);
  // Reaped: a second kill neither signals nor fails.
  EXPECT_TRUE(terminate_child(s.child).ok());
}

TEST(ChildProcess, ExitCodesThroughTheDescriptor) {
  const struct {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}};
  for (const auto& c : cases) {
    Started s;
    start_sh(s, c.script);
    std::optional<int> seen;
    for (int i = 0; i < 2000 && !seen; ++i) {
      Result<std::optional<int>> polled = try_wait_child(s.child);
      ASSERT_TRUE(polled.ok()) << polled.error();
      seen = polled.value();
      if (!seen) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen.has_value()) << c.script;
    EXPECT_EQ(*seen, c.code) << c.script;
    // The code stays with the handle; the kernel has no child left.
    EXPECT_EQ(wait_child(s.child).value(), c.code);
    EXPECT_TRUE(terminate_child(s.child).ok());
  }
}

TEST(ChildProcess, AnExitedUnreapedChildIsKilledWithoutError) {
  Started s;
  start_sh(s, "exit 7");
  // Wait until it is a zombie, without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s.child.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(terminate_child(s.child).ok());
  EXPECT_EQ(wait_child(s.child).value(), 7);
}

}  // namespace
}  // namespace qx
