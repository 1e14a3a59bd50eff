/*
 * Keeps uploads in temporary directories and deletes them when their owner lets go or a stop
 * signal arrives. UploadTempDir::create enters each new directory in a process-wide registry,
 * new_file adds files to it, and the destructor takes it out again. On a stop signal the handler
 * writes the signal's number to a pipe; a waiting thread clears the registered directories and
 * raises the signal again. One mutex orders creation, removal and the stop flag. copy_upload
 * stands apart and uses none of this state.
 */
#include "web/upload_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace qx {

namespace {

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The run's upload directories, so that a stop by signal removes them: the
// signal handler only wakes a thread, which removes them and then ends the
// process by the same signal.
struct LiveUploads {
  // Guards `dirs`, `stopping` and the files_ list of the registered directories. `wake` is left
  // out, since a signal handler must not take a lock.
  std::mutex mutex;
  // Not owners: the destructor erases its own pointer under the mutex before the object goes.
  std::unordered_set<UploadTempDir*> dirs;
  bool stopping = false;
  int wake = -1;  // the handler's end of the pipe
};

LiveUploads& live_uploads() {
  // Never destroyed: the stop thread may use it while the process exits.
  static LiveUploads* live = new LiveUploads();
  return *live;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Takes no lock and allocates nothing, as a signal handler must. errno is put back so that the
// interrupted code does not see it change.
void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(live_uploads().wake, &byte, 1);
  errno = saved;
}

void remove_live_uploads_then_stop(int read_end) {
  unsigned char byte = 0;
  ssize_t n;
  do n = ::read(read_end, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) return;
  LiveUploads& live = live_uploads();
  {
    // Waits for a create or new_file in progress, whose result is then already recorded. With
    // `stopping` set under the same lock, nothing new appears after the sweep.
    std::lock_guard lock(live.mutex);
    live.stopping = true;
    for (UploadTempDir* dir : live.dirs) dir->remove_files();
  }
  const int sig = byte;
  // With the default action back in place the signal ends the process, and the parent sees a death
  // by that signal, not a normal exit.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::kill(::getpid(), sig);
}

// Once, before the first directory: signals that would end the run without
// cleaning up get the handler; one that is ignored or handled by someone
// else stays so.
void watch_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The pipe end and its reader come before the handlers; a signal handled earlier would be
    // written to descriptor -1 and lost.
    live_uploads().wake = fds[1];
    std::thread(remove_live_uploads_then_stop, fds[0]).detach();
    for (int sig : kStopSignals) {
      struct sigaction old {};
      // SA_SIGINFO is tested first because such a handler sits in sa_sigaction, not in sa_handler.
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = on_stop_signal;
      sigemptyset(&act.sa_mask);
      // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR in code
      // that knows nothing of this handler.
      act.sa_flags = SA_RESTART;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

}  // namespace

Result<std::string> random_name_128() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so it is called until all 16
  // are there.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("no random bytes: " + system_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::shared_ptr<UploadTempDir>> UploadTempDir::create() {
  watch_stop_signals();
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  if (base.back() != '/') base += '/';
  // Only a name already taken is tried again, with four attempts in all (0 to 3).
  for (int attempt = 0;; ++attempt) {
    QX_TRY(name, random_name_128());
    const std::string path = base + "qx-upload-" + name;
    LiveUploads& live = live_uploads();
    // Held from the `stopping` test through mkdir to the insert; otherwise the stop thread could
    // sweep in between and miss the new directory.
    std::lock_guard lock(live.mutex);
    if (live.stopping) return err(std::string("cannot create a temporary directory: the run is stopping"));
    // mkdir never follows or reuses what is there, so the directory is ours.
    if (::mkdir(path.c_str(), 0700) == 0) {
      std::shared_ptr<UploadTempDir> dir(new UploadTempDir(path));
      live.dirs.insert(dir.get());
      return dir;
    }
    if (errno != EEXIST || attempt >= 3)
      return err("cannot create a temporary directory in `" + base + "`: " + system_error_text(errno));
  }
}

UploadTempDir::~UploadTempDir() {
  LiveUploads& live = live_uploads();
  std::lock_guard lock(live.mutex);
  live.dirs.erase(this);
  remove_files();
}

// Takes no lock, as both callers hold the mutex already and it is not recursive. Clearing the list
// lets the destructor call this again after the stop thread did. rmdir removes only an empty
// directory.
void UploadTempDir::remove_files() {
  for (const std::string& name : files_) ::unlink((path_ + "/" + name).c_str());
  files_.clear();
  ::rmdir(path_.c_str());
}

Result<UploadTempDir::File> UploadTempDir::new_file() {
  QX_TRY(name, random_name_128());
  File f;
  f.path = path_ + "/" + name;
  LiveUploads& live = live_uploads();
  std::lock_guard lock(live.mutex);
  if (live.stopping) return err(std::string("cannot create a temporary file: the run is stopping"));
  // O_EXCL turns an existing name into an error instead of reusing the file. The name is recorded
  // under the same lock, so a sweep finds it.
  f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd < 0) return err("cannot create a temporary file: " + system_error_text(errno));
  f.name = std::move(name);
  files_.push_back(f.name);
  return f;
}

Result<void> copy_upload(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err(system_error_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return err(system_error_text(e));
  }
  int failure = 0;
  bool ranged = true;
  for (;;) {
    if (ranged) {
      // Null offsets advance the descriptors' own positions, so a switch to read and write carries
      // on where the kernel's copy stopped.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
        ranged = false;
        continue;
      }
      failure = errno;
      break;
    }
    char buf[128 * 1024];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += w;
    }
    // The break above leaves only the write loop; this one ends the copy.
    if (failure) break;
  }
  ::close(in);
  // close can report a write error that was held back, so it counts too, unless an earlier failure
  // is already noted.
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) return err(system_error_text(failure));
  return {};
}

}  // namespace qx
