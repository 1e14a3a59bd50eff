#include "libs/files/fs_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx {

std::string fs_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> open_file(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return err(fs_error_text(errno));
  }
}

Result<std::string> read_fd(int fd) {
  std::string out;
  if (Result<void> read = read_fd_into(fd, out); !read) return err(std::move(read).error());
  return out;
}

Result<void> read_fd_into(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) st = {};
  return read_fd_into(fd, st, out);
}

Result<void> read_fd_into(int fd, const struct stat& st, std::string& out) {
  // One read of the whole size for a regular file; more for one that grows
  // or reports no size (/proc, pipes). The old bytes are overwritten, not
  // cleared first: a reused buffer is then not zero-filled on every read.
  size_t expected = 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  out.resize(expected);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // Full: the end is found by a small read before the buffer grows, so
      // a file of the size it reported is neither copied nor over-allocated.
      char probe[4096];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(fs_error_text(errno));
      }
      if (n == 0) break;
      out.resize(std::max<size_t>(out.capacity(), have + 65536));
      std::memcpy(out.data() + have, probe, static_cast<size_t>(n));
      have += static_cast<size_t>(n);
      continue;
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fs_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return {};
}

Result<std::string> read_file(const std::string& path) {
  Result<Fd> fd = open_file(path, O_RDONLY);
  if (!fd) return err(std::move(fd).error());
  return read_fd(fd.value().get());
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fs_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Result<std::vector<std::string>, DirFault> directory_names(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return err(DirFault{false, fs_error_text(errno)});
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return err(DirFault{true, fs_error_text(code)});
      return names;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return {};
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

Result<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  // Usually there already: one look instead of a failed mkdir and a look.
  if (std::optional<struct stat> st = stat_path(path); st && S_ISDIR(st->st_mode)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code == EEXIST) {
    if (std::optional<struct stat> st = stat_path(path); st && S_ISDIR(st->st_mode)) return {};
    return err(fs_error_text(EEXIST));
  }
  if (code != ENOENT) return err(fs_error_text(code));
  // Parents first, then this one again (another process may make it meanwhile).
  const std::string parent = parent_directory(path);
  if (parent.empty()) return err(fs_error_text(code));
  if (parent != path) QX_TRY_VOID(create_dir_all(parent));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  code = errno;
  if (code == EEXIST)
    if (std::optional<struct stat> st = stat_path(path); st && S_ISDIR(st->st_mode)) return {};
  return err(fs_error_text(code));
}

}  // namespace qx
