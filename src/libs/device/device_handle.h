#pragma once
// What an opened device is to the device module: the operations every device
// type offers, the record a Device value shares, and this thread's list of
// the records it opened.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "value/rc.h"
#include "value/result.h"

namespace qx {

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // A time-out gives no bytes, not an error.
  virtual Result<std::vector<uint8_t>> read() = 0;
  // The count the device accepted, which may be short.
  virtual Result<size_t> write(std::span<const uint8_t> data) = 0;
  virtual Result<void> flush() = 0;
  // Releasing a released handle does nothing.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
};

// Shared by every copy of a Device value; single-thread like the value.
class OpenDevice final : public RcObject {
 public:
  OpenDevice(std::string port, std::string device_type, std::unique_ptr<DeviceHandle> handle, uint64_t id,
             uint32_t baud_rate);
  const std::string port;
  const std::string device_type;
  const std::unique_ptr<DeviceHandle> handle;
  const uint64_t id;
  const uint32_t baud_rate;

 private:
  friend class OpenDeviceRegistry;
  // The registry holds weak references to this token, never the record.
  std::shared_ptr<OpenDevice*> token_;
};

// The records opened on the calling thread, in order of opening.
class OpenDeviceRegistry {
 public:
  static void add(OpenDevice& device);
  // The live records; entries of records that are gone are dropped.
  static std::vector<Rc<OpenDevice>> live();
};

// The next device id, from 1; taken only by a successful open.
uint64_t next_device_id();

}  // namespace qx
