#pragma once
// The files module's blocking POSIX calls. Every descriptor is opened with
// O_CLOEXEC, so no child process inherits one. Failures are the system's
// text in the form "{strerror} (os error {errno})"; callers put the
// operation's own words in front.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

std::string fs_error_text(int code);

// Closes on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; mode 0666 (before the umask) when it creates.
Result<Fd> open_file(const std::string& path, int flags);
// The whole content of an open file, or of the file at a path.
Result<std::string> read_fd(int fd);
// The same into `out`, whose buffer is reused.
Result<void> read_fd_into(int fd, std::string& out);
// As above for a descriptor whose fstat(2) the caller has just made.
Result<void> read_fd_into(int fd, const struct stat& st, std::string& out);
Result<std::string> read_file(const std::string& path);
// Writes all of `data`, retrying short writes and EINTR.
Result<void> write_all(int fd, std::string_view data);
// stat(2) (follows links) / lstat(2); nothing when the call fails, errno kept.
std::optional<struct stat> stat_path(const std::string& path);
std::optional<struct stat> lstat_path(const std::string& path);
// The names in a directory ("." and ".." left out), in the order readdir
// gives them. `entry` tells a failure while reading from one while opening.
struct DirFault {
  bool entry = false;
  std::string text;
};
Result<std::vector<std::string>, DirFault> directory_names(const std::string& path);

// The path without its last component ("" for a bare name, "/" under the root).
std::string parent_directory(std::string_view path);
// The directory and every missing parent; an existing directory is fine.
Result<void> create_dir_all(const std::string& path);

}  // namespace qx
