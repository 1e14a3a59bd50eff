#include "app/api/production/native_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "value/os_error.h"

namespace qx {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// clone3's argument block, version 0 (64 bytes).
struct CloneArgs {
  uint64_t flags = 0;
  uint64_t pidfd = 0;
  uint64_t child_tid = 0;
  uint64_t parent_tid = 0;
  uint64_t exit_signal = 0;
  uint64_t stack = 0;
  uint64_t stack_size = 0;
  uint64_t tls = 0;
};

// The kernel's sigaction record (rt_sigaction), not the C library's.
struct KernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  uint64_t mask = 0;
};

// What the child needs, prepared before the clone: it may only read this.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int null_fd, out_fd, err_fd, cwd_fd, report_fd;
  pid_t parent;
};

// The child between clone3 and execve. Raw system calls only: it is a copy
// of a threaded process whose other threads may hold any lock, sanitizers'
// included.
[[noreturn]] __attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void
run_child(const ChildPlan& p) {
  long failed = 0;
  if (::syscall(SYS_setpgid, 0, 0) != 0) goto fail;
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
  // The runner may already be gone: then nobody would kill this child.
  if (::syscall(SYS_getppid) != p.parent) ::syscall(SYS_exit_group, 127);
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction dfl;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  {
    uint64_t empty = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty) != 0) goto fail;
  }
  if (::syscall(SYS_dup3, p.null_fd, 0, 0) < 0) goto fail;
  if (::syscall(SYS_dup3, p.out_fd, 1, 0) < 0) goto fail;
  if (::syscall(SYS_dup3, p.err_fd, 2, 0) < 0) goto fail;
  if (p.cwd_fd >= 0 && ::syscall(SYS_fchdir, p.cwd_fd) != 0) goto fail;
  // Nothing but the three streams reaches the program (the report pipe
  // closes with the exec, telling the parent that it went through).
  ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::syscall(SYS_execve, p.path, p.argv, p.envp);
fail:
  failed = errno;
  {
    const int code = static_cast<int>(failed);
    ::syscall(SYS_write, p.report_fd, &code, sizeof code);
  }
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A pipe end or descriptor moved above 0..2, so the child's dup3 of one
// stream cannot clobber another.
int above_standard(int fd) {
  if (fd > 2 || fd < 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd r(above_standard(fds[0])), w(above_standard(fds[1]));
  if (!r || !w) return err(os_error_text(errno));
  return std::make_pair(std::move(r), std::move(w));
}

Result<NativeChild> spawn_here(const NativeSpawnRequest& req) {
  ProcessCommand command;
  command.program = req.program;
  QX_TRY(envp_text, child_environment(false, req.environment));
  command.envp = std::move(envp_text);
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(req.program);
  for (const std::string& a : req.args) nul = nul || has_nul(a);
  for (const std::string& e : command.envp) nul = nul || has_nul(e);
  if (nul) return err(std::string("nul byte found in provided data"));
  QX_TRY(path, resolve_program(command));

  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const std::string& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : command.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd null_fd(above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!null_fd) return err(os_error_text(errno));
  QX_TRY(out, make_pipe());
  QX_TRY(errs, make_pipe());
  QX_TRY(report, make_pipe());

  ChildPlan plan{path.c_str(),          argv.data(), envp.data(), null_fd.get(), out.second.get(),
                 errs.second.get(),     req.cwd_fd,  report.second.get(), ::getpid()};
  int pidfd = -1;
  CloneArgs args;
  args.flags = CLONE_PIDFD | CLONE_VFORK;
  args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) run_child(plan);
  if (pid < 0) return err(os_error_text(errno));
  // With CLONE_VFORK the child has exec'd or died by now.
  report.second = Fd();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report.first.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  NativeChild child;
  child.child.pid = static_cast<pid_t>(pid);
  child.child.pidfd = pidfd;
  if (n == static_cast<ssize_t>(sizeof code)) {
    (void)wait_child(child.child);
    ::close(pidfd);
    return err(os_error_text(code));
  }
  child.stdout_fd = std::move(out.first);
  child.stderr_fd = std::move(errs.first);
  return child;
}

// The spawning thread: started once, never ends.
class SpawnThread {
 public:
  static SpawnThread& get() {
    static SpawnThread* thread = new SpawnThread();  // lives as long as the process
    return *thread;
  }

  Result<NativeChild> run(const NativeSpawnRequest& req) {
    std::packaged_task<Result<NativeChild>()> job([&req] { return spawn_here(req); });
    std::future<Result<NativeChild>> done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  SpawnThread() {
    // Process signals go to other threads: this one only waits and clones
    // (so every child starts from a full mask that it clears itself).
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t([this] { loop(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_setname_np(t.native_handle(), "qx-app-spawn");
    t.detach();
  }

  void loop() {
    for (;;) {
      std::packaged_task<Result<NativeChild>()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<NativeChild>()>> jobs_;
};

}  // namespace

Result<NativeChild> spawn_native_process(const NativeSpawnRequest& request) {
  return SpawnThread::get().run(request);
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace qx
