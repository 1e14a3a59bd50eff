#include "web/upload_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qx {

namespace {

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<std::string> random_name_128() {
  unsigned char bytes[16];
  size_t got = 0;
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
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  if (base.back() != '/') base += '/';
  for (int attempt = 0;; ++attempt) {
    QX_TRY(name, random_name_128());
    const std::string path = base + "qx-upload-" + name;
    // mkdir never follows or reuses what is there, so the directory is ours.
    if (::mkdir(path.c_str(), 0700) == 0) return std::shared_ptr<UploadTempDir>(new UploadTempDir(path));
    if (errno != EEXIST || attempt >= 3)
      return err("cannot create a temporary directory in `" + base + "`: " + system_error_text(errno));
  }
}

UploadTempDir::~UploadTempDir() {
  for (const std::string& name : files_) ::unlink((path_ + "/" + name).c_str());
  ::rmdir(path_.c_str());
}

Result<UploadTempDir::File> UploadTempDir::new_file() {
  QX_TRY(name, random_name_128());
  File f;
  f.path = path_ + "/" + name;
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
    if (failure) break;
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) return err(system_error_text(failure));
  return {};
}

}  // namespace qx
