#pragma once
// Finding the serial ports of the machine: the ttys the device manager knows,
// classified by the devices they hang off. The enumeration goes through
// libudev, loaded on first use so that start-up never pays for it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "value/result.h"

namespace qx {

struct ScannedSerialPort {
  std::string port;
  std::string name;
  std::string kind;  // "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::string> serial_number, manufacturer, product;
  std::optional<uint16_t> vid, pid;
};

// What the enumeration learnt of one tty, for the classification.
struct TtyRecord {
  std::string devnode;
  bool has_parent = false;
  std::string parent_driver;
  // The subsystems of the parent chain, nearest first.
  std::vector<std::string> subsystems;
  // The USB device above the tty, when there is one.
  bool has_usb_device = false;
  uint16_t vid = 0, pid = 0;
  std::optional<std::string> serial_number, manufacturer, product;
  // The port type the driver reports (TIOCGSERIAL), when it could be asked.
  std::optional<int> serial_type;
};

// The port a tty record stands for; nothing for ttys that are no serial port
// (no parent device, or a phantom 8250 port that has no hardware behind it).
std::optional<ScannedSerialPort> classify_serial_port(const TtyRecord& tty);

// Every serial port, in the order of the enumeration; failures are described.
Result<std::vector<ScannedSerialPort>> scan_serial_ports();

}  // namespace qx
