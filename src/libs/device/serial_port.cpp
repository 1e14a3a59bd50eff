// The kernel's own termios2 structure, not the C library's termios: only it
// carries an exact input and output rate (BOTHER), so this file must not see
// <termios.h>, whose definitions collide with it.
#include "libs/device/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "value/os_error.h"

namespace qx {
namespace {

constexpr std::string_view kNotCharacterDevice = "not a character device";

SerialLineFlags from_kernel(const termios2& t) {
  SerialLineFlags f;
  f.iflag = t.c_iflag;
  f.oflag = t.c_oflag;
  f.cflag = t.c_cflag;
  f.lflag = t.c_lflag;
  f.ispeed = t.c_ispeed;
  f.ospeed = t.c_ospeed;
  f.vmin = t.c_cc[VMIN];
  f.vtime = t.c_cc[VTIME];
  return f;
}

void to_kernel(const SerialLineFlags& f, termios2& t) {
  t.c_iflag = f.iflag;
  t.c_oflag = f.oflag;
  t.c_cflag = f.cflag;
  t.c_lflag = f.lflag;
  t.c_ispeed = f.ispeed;
  t.c_ospeed = f.ospeed;
  t.c_cc[VMIN] = f.vmin;
  t.c_cc[VTIME] = f.vtime;
}

int ioctl_retry(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

SerialLineFlags serial_raw_flags(const SerialLineFlags& current, const SerialLine& line) {
  SerialLineFlags f = current;
  f.iflag &= ~static_cast<uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  f.oflag &= ~static_cast<uint32_t>(OPOST);
  f.lflag &= ~static_cast<uint32_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // HUPCL is not touched: whether closing drops DTR stays the system's choice.
  f.cflag &= ~static_cast<uint32_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  static constexpr uint32_t kSizes[] = {CS5, CS6, CS7, CS8};
  f.cflag |= CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT) | kSizes[std::clamp<int>(line.data_bits, 5, 8) - 5];
  if (line.parity != SerialParity::None) f.cflag |= PARENB;
  if (line.parity == SerialParity::Odd) f.cflag |= PARODD;
  if (line.stop_bits == 2) f.cflag |= CSTOPB;
  f.ispeed = line.baud_rate;
  f.ospeed = line.baud_rate;
  // A read returns what has arrived; the wait is the poll's, bounded by the time-out.
  f.vmin = 0;
  f.vtime = 0;
  return f;
}

Result<std::unique_ptr<SerialPortHandle>> SerialPortHandle::open(const SerialLine& line) {
  // Only a character device is opened (links followed: /dev/serial/by-id
  // names are links). Anything else, a missing path included, gets the same
  // answer, so the port cannot probe or open the file system's files.
  struct stat st {};
  if (::stat(line.port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return err(std::string(kNotCharacterDevice));
  // Non-blocking only for the open itself: a modem line without carrier would block it.
  const int fd = ::open(line.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  auto fail = [fd](int error) -> Result<std::unique_ptr<SerialPortHandle>> {
    ::close(fd);
    return err(os_error_text(error));
  };
  // The path may have been swapped for another file since the look.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return err(std::string(kNotCharacterDevice));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(errno);
  if (ioctl_retry(fd, TIOCEXCL, nullptr) < 0) return fail(errno);
  termios2 t{};
  if (ioctl_retry(fd, TCGETS2, &t) < 0) return fail(errno);
  to_kernel(serial_raw_flags(from_kernel(t), line), t);
  if (ioctl_retry(fd, TCSETS2, &t) < 0) return fail(errno);
  return std::unique_ptr<SerialPortHandle>(new SerialPortHandle(line.port, fd, line.timeout_ms));
}

SerialPortHandle::~SerialPortHandle() { close(); }

std::string SerialPortHandle::closed_message(std::string_view operation) const {
  return "serial." + std::string(operation) + ": serial port `" + port_ + "` is already closed";
}

Result<std::vector<uint8_t>> SerialPortHandle::read() {
  if (fd_ < 0) return err(closed_message("read"));
  auto fail = [this](const std::string& why) -> Result<std::vector<uint8_t>> {
    return err("serial.read: failed to read from `" + port_ + "`: " + why);
  };
  int waiting = 0;
  size_t size = 1024;
  if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) size = std::min<size_t>(static_cast<size_t>(waiting), 65536);

  using Clock = std::chrono::steady_clock;
  // Beyond some 290 years the deadline would overflow; such a wait is endless anyway.
  const auto wait = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms_, uint64_t{1} << 43));
  const Clock::time_point deadline = Clock::now() + wait;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::vector<uint8_t>();
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return fail(os_error_text(errno));
  }
  if (p.revents & POLLIN) {
    std::vector<uint8_t> data(size);
    ssize_t n;
    do n = ::read(fd_, data.data(), size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error_text(errno));
    // Readable yet nothing to read: the other end is gone.
    if (n == 0) return fail("the port hung up");
    data.resize(static_cast<size_t>(n));
    return data;
  }
  // An unplugged adapter must not look like a quiet line.
  if (p.revents & POLLHUP) return fail("the port hung up");
  if (p.revents & POLLNVAL) return fail(os_error_text(EBADF));
  return fail("the port reported an error");
}

Result<size_t> SerialPortHandle::write(std::span<const uint8_t> data) {
  if (fd_ < 0) return err(closed_message("write"));
  ssize_t n;
  do n = ::write(fd_, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return err("serial.write: failed to write to `" + port_ + "`: " + os_error_text(errno));
  return static_cast<size_t>(n);
}

Result<void> SerialPortHandle::flush() {
  if (fd_ < 0) return err(closed_message("flush"));
  // What tcdrain does: wait until the output has been sent.
  int r;
  do r = ::ioctl(fd_, TCSBRK, 1);
  while (r < 0 && errno == EINTR);
  if (r < 0) return err("serial.flush: failed to flush `" + port_ + "`: " + os_error_text(errno));
  return {};
}

void SerialPortHandle::close() {
  if (fd_ < 0) return;
  // The exclusive flag outlives our descriptor on a tty someone else keeps open (a pty slave).
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace qx
