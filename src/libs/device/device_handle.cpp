/*
 * Tracks the devices opened on each thread through weak tokens and numbers them across the
 * process. Each record owns its token, so an expired token tells the registry that the record is
 * gone.
 */
#include "libs/device/device_handle.h"

#include <atomic>

namespace qx {
namespace {
thread_local std::vector<std::weak_ptr<OpenDevice*>> t_opened;
// Shared by all threads, unlike the list; relaxed order is enough because only uniqueness matters.
std::atomic<uint64_t> g_next_id{1};
}  // namespace

OpenDevice::OpenDevice(std::string p, std::string type, std::unique_ptr<DeviceHandle> h, uint64_t i, uint32_t baud)
    : port(std::move(p)),
      device_type(std::move(type)),
      handle(std::move(h)),
      id(i),
      baud_rate(baud),
      token_(std::make_shared<OpenDevice*>(this)) {}

void OpenDeviceRegistry::add(OpenDevice& device) { t_opened.push_back(device.token_); }

std::vector<Rc<OpenDevice>> OpenDeviceRegistry::live() {
  std::vector<Rc<OpenDevice>> out;
  // One pass both drops expired entries and collects the live ones in order of opening.
  std::erase_if(t_opened, [&](const std::weak_ptr<OpenDevice*>& entry) {
    std::shared_ptr<OpenDevice*> token = entry.lock();
    if (!token) return true;
    // A record whose last reference just went may wait in the release queue.
    if ((*token)->ref_count() > 0) out.emplace_back(*token);
    return false;
  });
  return out;
}

uint64_t next_device_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace qx
