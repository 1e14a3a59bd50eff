#include "net/lanes.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "io/runtime.h"
#include "task/settings.h"

namespace qx {

namespace {

constexpr uint64_t kMaxLanes = 2;

struct Lane {
  // One thread runs it: the hint keeps a handler's follow-ups on that thread.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  // The poller's descriptors are made with the lane, not by its first connection.
  Lane() { asio::steady_timer warm(context); }
};

class Lanes {
 public:
  Lanes() {
    Result<IoConfig> config = io_config();
    // Every message's callback runs on the one script thread: two lanes keep
    // up with it, and more only add threads whose hand-offs wait for a core.
    const uint64_t n = config ? std::clamp<uint64_t>(config->workers, 1, kMaxLanes) : 1;
    lanes_.reserve(static_cast<size_t>(n));
    try {
      for (uint64_t i = 0; i < n; ++i) {
        auto lane = std::make_unique<Lane>();
        Lane* raw = lane.get();
        // Nothing on a lane blocks, so no helper ever runs it beside its
        // thread (as one does for the shared runtime's waiting workers).
        std::thread([raw] {
          set_current_thread_name("qx-io");
          for (;;) {
            try {
              raw->context.run();
              return;
            } catch (...) {
              // A handler that threw must not take the lane with it.
            }
          }
        }).detach();
        lanes_.push_back(std::move(lane));
      }
    } catch (const std::system_error&) {
      // The lanes that started serve; none: the shared runtime does.
    }
  }
  // Null when no lane could start.
  asio::io_context* next() {
    if (lanes_.empty()) return nullptr;
    return &lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->context;
  }

 private:
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> next_{0};
};

}  // namespace

asio::any_io_executor next_lane_strand() {
  // Never destroyed: connections on the lanes run until the process ends.
  static Lanes* lanes = new Lanes();
  // One thread runs each lane: its context is the connection's (implicit) strand.
  if (asio::io_context* context = lanes->next()) return context->get_executor();
  Result<IoRuntime*> runtime = io_runtime();
  if (runtime) return asio::make_strand((*runtime)->context().get_executor());
  return {};
}

}  // namespace qx
