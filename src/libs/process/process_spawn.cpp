/*
 * Turns a ProcessPayload into a running child and follows it to its end. build_process_command
 * settles the program, arguments, environment and stream modes; spawn_process then finds the
 * executable, makes the pipes, starts the child and hands the parent's pipe ends to the caller,
 * who has to close them. wait_child, try_wait_child and terminate_child work on a ChildProcess and
 * share its exit_code: once that is set they make no system call for the child, since the pid of a
 * reaped child may already belong to another process.
 */
#include "libs/process/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "task/env_overrides.h"
#include "value/value.h"

extern char** environ;

namespace qx {
namespace {

// The child's environment in order, with removals marked rather than erased.
class EnvBuilder {
 public:
  // With keep_first, a name that has a value keeps it, so the first of two inherited entries for
  // one name wins, as with getenv. Without it the new value goes into the existing slot, and a
  // name removed earlier comes back at its old place.
  void set(std::string_view name, std::string_view value, bool keep_first) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) {
      if (keep_first && entries_[it->second].second) return;
      entries_[it->second].second = std::string(value);
      return;
    }
    index_.emplace(std::string(name), entries_.size());
    entries_.emplace_back(std::string(name), std::string(value));
  }
  // Only the value goes. The slot stays, because index_ holds positions in entries_ that erasing
  // would shift.
  void remove(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) entries_[it->second].second.reset();
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto& [name, value] : entries_)
      if (value) out.push_back(name + "=" + *value);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct Pipe {
  int read = -1;
  int write = -1;
};

// Leaves -1 behind, so closing an end again, or one that was never opened, does nothing; close_all
// relies on this.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe end that landed on 0..2 (the runtime's own standard streams were
// closed) would be clobbered by the child's dup2 of another stream.
int above_standard(int fd) {
  if (fd > 2) return fd;
  // Takes the lowest free number from 3 up. The old descriptor is closed whether or not that
  // worked, and errno is put back so that make_pipe reports the failure of fcntl, not that of
  // close.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Pipe p{above_standard(fds[0]), above_standard(fds[1])};
  if (p.read < 0 || p.write < 0) {
    const int e = errno;
    close_fd(p.read);
    close_fd(p.write);
    return err(os_error_text(e));
  }
  return p;
}

// The program as the child will exec it: a name without "/" is searched in
// the PATH of the child's own environment, so QX.add_path reaches it
// (posix_spawnp would search the runtime's PATH instead).
}  // namespace

// An empty PATH entry means the current directory: with PATH=/a::/b the name x is tried as /a/x,
// ./x and /b/x. A name with a slash is returned unchecked and left to exec, which resolves a
// relative one after the change to current_dir.
Result<std::string> resolve_program(const ProcessCommand& c) {
  if (c.program.find('/') != std::string::npos) return c.program;
  if (c.program.empty()) return err(os_error_text(ENOENT));
  std::string_view path = "/bin:/usr/bin";  // the C library's default for an unset PATH
  for (const std::string& e : c.envp)
    if (e.compare(0, 5, "PATH=") == 0) path = std::string_view(e).substr(5);
  int failure = ENOENT;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string_view dir =
        path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + c.program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        // The child changes directory before exec: a relative entry means
        // the runtime's directory.
        if (candidate[0] != '/') {
          char cwd[PATH_MAX];
          if (::getcwd(cwd, sizeof cwd)) candidate = std::string(cwd) + "/" + candidate;
        }
        return candidate;
      }
      // A regular file that may not be executed does not end the search, but if no later entry
      // fits, the error is about permission and not about a missing file.
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return err(os_error_text(failure));
}

namespace {

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// waitid on the descriptor: the child's code, nothing when WNOHANG finds it
// running, or the errno.
Result<std::optional<int>> wait_pidfd(int pidfd, int flags) {
  siginfo_t info{};
  for (;;) {
    // With WNOHANG, waitid also succeeds while the child still runs, and a zero si_pid is then the
    // only sign of it, so the field is cleared before the call.
    info.si_pid = 0;
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | flags) == 0) break;
    if (errno != EINTR) return err(os_error_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(info.si_code == CLD_EXITED ? info.si_status : -1);
}

}  // namespace

Result<void> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Later layers win but keep the earlier place. With A=1 and B=2 inherited, an override A=3, a
// removal of B and an own B=4, the result is A=3, B=4. Inherited entries without "=" are dropped.
Result<std::vector<std::string>> child_environment(bool clear,
                                                   const std::vector<std::pair<std::string, std::string>>& own) {
  EnvBuilder env;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos) env.set(entry.substr(0, eq), entry.substr(eq + 1), true);
    }
  }
  if (auto overrides = env_overrides_entries()) {
    for (const auto& [name, value] : *overrides) {
      if (value) {
        QX_TRY_VOID(check_child_env_name(name));
        env.set(name, *value, false);
      } else {
        env.remove(name);
      }
    }
  }
  for (const auto& [name, value] : own) {
    QX_TRY_VOID(check_child_env_name(name));
    env.set(name, value, false);
  }
  return env.take();
}

Result<ProcessCommand> build_process_command(const ProcessPayload& p, bool piped_output) {
  ProcessCommand c;
  c.program = p.program;
  c.argv.reserve(p.args.size() + 1);
  c.argv.push_back(p.program);
  for (const std::string& a : p.args) c.argv.push_back(a);

  QX_TRY(envp, child_environment(p.env_clear, p.env));
  c.envp = std::move(envp);
  c.current_dir = p.current_dir;

  // inherit_stdio is tested first and so wins over null_stdio. A stdin_text gets its pipe only
  // when neither is set.
  if (p.inherit_stdio) {
    c.in = c.out = c.err = StdioMode::Inherit;
  } else if (p.null_stdio) {
    c.in = c.out = c.err = StdioMode::Null;
  } else {
    c.in = p.stdin_text ? StdioMode::Pipe : StdioMode::Null;
    c.out = c.err = piped_output ? StdioMode::Pipe : StdioMode::Inherit;
  }
  return c;
}

Result<SpawnedChild> spawn_process(const ProcessCommand& c) {
  bool nul = has_nul(c.program) || (c.current_dir && has_nul(*c.current_dir));
  for (const std::string& a : c.argv) nul = nul || has_nul(a);
  for (const std::string& e : c.envp) nul = nul || has_nul(e);
  // exec takes C strings, so a text holding a NUL would reach the child cut short. No pipe exists
  // yet, so this return has nothing to close.
  if (nul) return err("nul byte found in provided data");
  QX_TRY(path, resolve_program(c));

  Pipe pipes[3];
  const StdioMode modes[3] = {c.in, c.out, c.err};
  auto close_all = [&] {
    for (Pipe& p : pipes) {
      close_fd(p.read);
      close_fd(p.write);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != StdioMode::Pipe) continue;
    Result<Pipe> made = make_pipe();
    if (!made) {
      close_all();
      return err(std::move(made).error());
    }
    pipes[i] = made.value();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries these actions out in the order they are added, so closing from 3 upwards has
  // to come after the dup2 calls that still need the pipe ends. The copy made by dup2 has no
  // close-on-exec flag and survives exec. An inherited stream needs no action.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == StdioMode::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i].read : pipes[i].write, i);
    }
  }
  // Whatever the runtime holds without close-on-exec (descriptors inherited
  // from its own parent included) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (c.current_dir) posix_spawn_file_actions_addchdir_np(&actions, c.current_dir->c_str());
  // The runtime ignores SIGPIPE; a child starts with the defaults.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (c.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv, envp;
  argv.reserve(c.argv.size() + 1);
  // The pointers borrow the strings of `c`, which outlive the call; posix_spawn does not write
  // through them.
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  envp.reserve(c.envp.size() + 1);
  for (const std::string& e : c.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    close_all();
    return err(os_error_text(rc));
  }
  SpawnedChild child;
  child.pid = pid;
  // The parent drops the child's ends. If it kept a write end of stdout or stderr, its own reader
  // would never see the end of the stream.
  close_fd(pipes[0].read);
  close_fd(pipes[1].write);
  close_fd(pipes[2].write);
  child.stdin_fd = pipes[0].write;
  child.stdout_fd = pipes[1].read;
  child.stderr_fd = pipes[2].read;
  return child;
}

Result<int> wait_child(ChildProcess& child) {
  if (child.exit_code) return *child.exit_code;
  if (child.pidfd >= 0) {
    QX_TRY(code, wait_pidfd(child.pidfd, 0));
    // Without WNOHANG wait_pidfd returns only for an ended child, so the -1 here is just a formal
    // default.
    child.exit_code = code.value_or(-1);
    return *child.exit_code;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) >= 0) break;
    if (errno != EINTR) return err(os_error_text(errno));
  }
  child.exit_code = decode_status(status);
  return *child.exit_code;
}

Result<std::optional<int>> try_wait_child(ChildProcess& child) {
  if (child.exit_code) return std::optional<int>(*child.exit_code);
  if (child.pidfd >= 0) {
    QX_TRY(code, wait_pidfd(child.pidfd, WNOHANG));
    // The successful wait has reaped the child and a second one would fail, so the code must be
    // stored now for later calls.
    if (code) child.exit_code = *code;
    return code;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(os_error_text(errno));
  if (r == 0) return std::optional<int>();
  child.exit_code = decode_status(status);
  return std::optional<int>(*child.exit_code);
}

// Leaves exit_code unset: the killed child still has to be reaped by a wait. ESRCH counts as
// success because the process is already gone.
Result<void> terminate_child(const ChildProcess& child) {
  if (child.exit_code) return {};
  if (child.pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return err("failed to terminate process: " + os_error_text(errno));
    return {};
  }
  if (::kill(child.pid, SIGKILL) != 0 && errno != ESRCH)
    return err("failed to terminate process: " + os_error_text(errno));
  return {};
}

}  // namespace qx
