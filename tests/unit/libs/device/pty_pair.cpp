/*
 * Creates a raw pseudo-terminal pair and moves bytes through its master end for the serial tests.
 * The slave descriptor stays open for the life of the object, while the master may be closed early
 * to imitate a hang-up.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qx::testing {

PtyPair::PtyPair() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  slave_path_ = name;
  // Both ends raw from the start, so nothing sent before the port is opened
  // is echoed or held for a line.
  for (int fd : {master_, slave_}) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
}

PtyPair::~PtyPair() {
  close_master();
  if (slave_ >= 0) ::close(slave_);
}

void PtyPair::write_master(std::string_view data) {
  while (!data.empty()) {
    // write may take part of the data, so the loop goes on with the rest.
    const ssize_t n = ::write(master_, data.data(), data.size());
    if (n <= 0) throw std::runtime_error("write to the pty master failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string PtyPair::read_master(size_t want, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < want) {
    // Recomputed each round, so that the timeout bounds the whole call and not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void PtyPair::close_master() {
  if (master_ >= 0) ::close(master_);
  // Lets the destructor call this again after a test has closed the master.
  master_ = -1;
}

}  // namespace qx::testing
