#pragma once
// Serial ports through the kernel's termios2 interface: raw mode at any
// exact rate, exclusive use, reads bounded by the port's time-out.
#include <cstdint>
#include <memory>
#include <string>

#include "libs/device/device_handle.h"

namespace qx {

enum class SerialParity : uint8_t { None, Odd, Even };

struct SerialLine {
  std::string port;
  uint32_t baud_rate = 9600;
  uint8_t data_bits = 8;  // 5..=8
  SerialParity parity = SerialParity::None;
  uint8_t stop_bits = 1;  // 1 or 2
  uint64_t timeout_ms = 1000;
};

// The line flags that open sets, as plain words (the termios2 fields), so a
// test can check them without the kernel's headers.
struct SerialLineFlags {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint32_t ispeed = 0, ospeed = 0;
  uint8_t vmin = 0, vtime = 0;
};
// Raw mode for `line` over the flags the port had.
SerialLineFlags serial_raw_flags(const SerialLineFlags& current, const SerialLine& line);

class SerialPortHandle final : public DeviceHandle {
 public:
  // The operating system's description of the failure, when opening fails.
  static Result<std::unique_ptr<SerialPortHandle>> open(const SerialLine& line);
  ~SerialPortHandle() override;

  Result<std::vector<uint8_t>> read() override;
  Result<size_t> write(std::span<const uint8_t> data) override;
  Result<void> flush() override;
  void close() override;
  bool is_closed() const override { return fd_ < 0; }

 private:
  SerialPortHandle(std::string port, int fd, uint64_t timeout_ms) : port_(std::move(port)), fd_(fd), timeout_ms_(timeout_ms) {}
  std::string closed_message(std::string_view operation) const;

  const std::string port_;
  int fd_;
  const uint64_t timeout_ms_;
};

}  // namespace qx
