// Children made on the spawning thread: their own process group, the
// runner's death signal, default signals, descriptors and a working
// directory by descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/api/production/native_spawn.h"
#include "process_wait.h"
#include "zip_fixture.h"

namespace qx {
namespace {


struct Ran {
  int code = -2;
  std::string out, err;
};

Ran run(NativeSpawnRequest req) {
  Result<NativeChild> c = spawn_native_process(req);
  EXPECT_TRUE(c.ok()) << c.error();
  Ran r;
  if (!c.ok()) return r;
  NativeChild& child = c.value();
  Result<std::string> out = read_fd(child.stdout_fd.get());
  Result<std::string> err_text = read_fd(child.stderr_fd.get());
  r.out = out.ok() ? out.value() : "read failed";
  r.err = err_text.ok() ? err_text.value() : "read failed";
  r.code = wait_child(child.child).value();
  ::close(child.child.pidfd);
  return r;
}

NativeSpawnRequest sh(std::string script) {
  NativeSpawnRequest r;
  r.program = "sh";
  r.args = {"-c", std::move(script)};
  return r;
}

TEST(NativeSpawn, TheChildStartsCleanInItsOwnGroup) {
  // The runner ignores SIGPIPE and SIGINT here, and the spawning thread
  // blocks every signal; the program must start with none of it. Read by the
  // exec'd program itself (a shell blocks signals of its own around forks).
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  NativeSpawnRequest status;
  status.program = "grep";
  status.args = {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"};
  Ran masks = run(status);
  NativeSpawnRequest fds;
  fds.program = "ls";
  fds.args = {"/proc/self/fd"};
  Ran open_fds = run(fds);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGINT, SIG_DFL);
  EXPECT_EQ(masks.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // The three streams and ls's own directory descriptor, nothing inherited.
  EXPECT_EQ(open_fds.out, "0\n1\n2\n3\n");

  const std::string pgid = std::to_string(::getpgrp());
  Ran r = run(sh("ps -o pgid= -p $$ | tr -d ' '; read x; echo \"[$x]\"; echo err >&2; exit 4"));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_NE(r.out.find("[]"), std::string::npos);  // stdin is the null device
  const std::string group = r.out.substr(0, r.out.find('\n'));
  EXPECT_NE(group, pgid);
  EXPECT_FALSE(group.empty());
}

TEST(NativeSpawn, EnvironmentDirectoryAndLookup) {
  test::TempDir dir;
  NativeSpawnRequest req = sh("pwd; echo \"$QX_SPAWN_TEST\"");
  req.environment = {{"QX_SPAWN_TEST", "a b"}};
  Fd cwd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  req.cwd_fd = cwd.get();
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  EXPECT_EQ(run(req).out, std::string(real) + "\na b\n");

  NativeSpawnRequest missing;
  missing.program = "qx-no-such-program";
  EXPECT_EQ(spawn_native_process(missing).error(), "No such file or directory (os error 2)");
  NativeSpawnRequest not_exec;
  not_exec.program = dir.path();
  EXPECT_EQ(spawn_native_process(not_exec).error(), "Permission denied (os error 13)");
  EXPECT_EQ(test::threads_named("qx-app-spawn"), 1);
}

TEST(NativeSpawn, AGroupKillReachesGrandchildren) {
  Result<NativeChild> c = spawn_native_process(sh("sleep 300 & echo $!; sleep 300"));
  ASSERT_TRUE(c.ok()) << c.error();
  std::string line;
  char ch;
  while (::read(c.value().stdout_fd.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const pid_t grandchild = std::stoi(line);
  kill_process_group(c.value().child.pid);
  EXPECT_EQ(wait_child(c.value().child).value(), -1);
  EXPECT_TRUE(test::ends_soon(grandchild));
  ::close(c.value().child.pidfd);
}

// Inside a helper run of this binary: starts `sleep 300`, prints its pid and
// waits to be killed.
TEST(NativeSpawn, HelperThatDies) {
  if (!::getenv("QX_SPAWN_HELPER")) GTEST_SKIP() << "run by RunnerDeathKillsTheChild";
  Result<NativeChild> c = spawn_native_process(sh("exec sleep 300"));
  if (!c.ok()) _exit(3);
  std::printf("%d\n", c.value().child.pid);
  std::fflush(stdout);
  ::pause();
}

TEST(NativeSpawn, RunnerDeathKillsTheChild) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string filter = "--gtest_filter=NativeSpawn.HelperThatDies";
  std::string env_line = "QX_SPAWN_HELPER=1";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  char* envp[] = {env_line.data(), nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, self.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char ch;
  // gtest's banner comes first; the pid is the first line of digits.
  pid_t child = -1;
  std::string line;
  while (child < 0 && ::read(fds[0], &ch, 1) == 1) {
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) child = std::stoi(line);
    line.clear();
  }
  ::close(fds[0]);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::ends_soon(child));
}

}  // namespace
}  // namespace qx
