/*
 * Finds and extracts a payload appended to an executable, working backwards from the end of the
 * file. One function only compares the closing magic; the other reads the trailer, takes the
 * payload length from it and then reads that many bytes just before the trailer. Each opens the
 * file itself, so neither depends on the other having run.
 */
#include "bundle/trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx {

namespace {

// Reads exactly n bytes at `at`; errno-based error otherwise.
AppResult<void> pread_all(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(AppError::os(errno));
    }
    // Zero bytes means end of file, for instance when the file shrank after fstat; without this
    // return the loop would never end.
    if (got == 0) return err(AppError::io("Bundle file ended before its trailer said"));
    p += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool has_appended_bundle(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kBundleMagicSize)) return false;
  char tail[kBundleMagicSize];
  const ssize_t n = ::pread(fd.get(), tail, kBundleMagicSize, st.st_size - static_cast<off_t>(kBundleMagicSize));
  return n == static_cast<ssize_t>(kBundleMagicSize) && std::memcmp(tail, kBundleMagic, kBundleMagicSize) == 0;
}

AppResult<std::optional<std::vector<uint8_t>>> read_appended_bundle(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(AppError::os(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(AppError::os(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= kBundleTrailerSize - 1) return std::optional<std::vector<uint8_t>>();
  uint8_t trailer[kBundleTrailerSize];
  QX_TRY_VOID(pread_all(fd.get(), trailer, sizeof trailer, size - kBundleTrailerSize));
  if (std::memcmp(trailer + 8, kBundleMagic, kBundleMagicSize) != 0) return std::optional<std::vector<uint8_t>>();
  uint64_t n = 0;
  // Little-endian, so the highest byte goes in first: 2C 01 followed by six zero bytes gives
  // 0x012C, 300.
  for (int i = 7; i >= 0; --i) n = (n << 8) | trailer[i];
  // Checked before the allocation and the offset below: with 1000 bytes and n = 100 the payload
  // starts at 1000 - 24 - 100 = 876, while n above 976 would wrap.
  if (n > size - kBundleTrailerSize)
    return err(AppError::bundle("Invalid Bundle size: " + std::to_string(n) + " bytes; file size: " +
                                std::to_string(size) + " bytes"));
  std::vector<uint8_t> payload(static_cast<size_t>(n));
  QX_TRY_VOID(pread_all(fd.get(), payload.data(), payload.size(), size - kBundleTrailerSize - n));
  return std::optional<std::vector<uint8_t>>(std::move(payload));
}

}  // namespace qx
