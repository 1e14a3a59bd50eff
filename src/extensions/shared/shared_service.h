#pragma once
// A shared WebAssembly extension: a fixed set of worker threads
// ("qx-ext-{name}-{i}"), each with one instance of the module and one bounded
// queue. Callers hand a call to a worker and wait for its reply at most
// `call_timeout_ms`; a call that waits longer sets the worker's flag, which
// stops the guest at its next interrupt check, and the worker rebuilds its
// instance. Objects a call returns stay in the worker that made them; the
// script sees host ids that route method calls back to that worker.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extensions/wasm_runner.h"

namespace qx {

struct SharedCallOutcome {
  uint32_t worker = 0;
  std::vector<uint8_t> bytes;
  uint64_t instance = 0;  // which of the worker's instances answered, from 1
};

struct SharedObjectRoute {
  uint64_t guest_handle = 0;
  uint64_t generation = 0;
  uint32_t worker = 0;
  uint32_t type_id = 0;
  uint64_t instance = 0;  // the worker's instance that holds the object
};

struct SharedServiceCounters {
  std::atomic<uint64_t> inflight{0};
  std::atomic<uint64_t> waiting{0};
};

class SharedService {
 public:
  // Starts the workers of a runner loaded for shared mode.
  static Result<std::shared_ptr<SharedService>> start(std::shared_ptr<const WasmRunner> runner);
  ~SharedService();
  SharedService(const SharedService&) = delete;
  SharedService& operator=(const SharedService&) = delete;

  Result<SharedCallOutcome> submit_call(std::optional<uint32_t> target, uint32_t call_id, std::string_view call_name,
                                        std::vector<uint8_t> args);
  // The value the script receives for a decoded result of `worker`'s
  // `instance`.
  Result<Value> register_object(uint32_t worker, std::string_view call_name, std::string_view returns, Value value,
                                uint64_t instance = 0);
  // The route of a receiver's host id, checked against the method's type. A
  // route into an instance the worker has since replaced is freed here.
  Result<SharedObjectRoute> resolve_route(const ExtensionObjectHandle& receiver, uint32_t method_type_id);
  // After a dispose, whether it succeeded or not; failures are ignored.
  void release_route(uint64_t host_id);
  void shutdown();

  const std::string& name() const noexcept { return name_; }
  const WasmRunner& runner() const noexcept { return *runner_; }
  const SharedServiceCounters& counters() const noexcept { return *counters_; }
  size_t routes() const;
  bool routed(uint64_t host_id) const;
  std::weak_ptr<SharedService> weak() const { return self_; }

  struct Worker;
  struct Job;

 private:
  explicit SharedService(std::shared_ptr<const WasmRunner> runner);
  void interrupt_stranded();
  // Under the routing lock: drops the routes into replaced instances.
  void sweep_stale_routes();
  using RouteMap = std::unordered_map<uint64_t, SharedObjectRoute>;
  RouteMap::iterator erase_route(RouteMap::iterator it);
  uint64_t current_instance(uint32_t worker) const;

  std::weak_ptr<SharedService> self_;
  std::string name_;
  std::shared_ptr<const WasmRunner> runner_;
  uint32_t workers_ = 0;
  uint32_t queue_limit_ = 0;
  uint64_t call_timeout_ms_ = 0;
  uint32_t max_inflight_calls_ = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> timeout_flags_;
  std::shared_ptr<SharedServiceCounters> counters_;
  std::mutex queue_lock_;
  std::optional<std::vector<std::shared_ptr<Worker>>> queue_senders_;
  std::mutex handles_lock_;
  std::vector<std::thread> worker_handles_;
  std::vector<std::shared_ptr<Worker>> all_workers_;  // fixed after start: the shutdown's interrupts read them
  mutable std::mutex routing_lock_;
  std::vector<uint32_t> worker_object_counts_;
  RouteMap routes_;
  uint64_t next_host_id_ = 1;
  uint64_t next_generation_ = 1;
  uint32_t max_objects_ = 0;
  uint32_t max_worker_objects_ = 0;
  std::atomic<uint64_t> next_worker_{0};
  std::atomic<bool> shutdown_{false};
};

}  // namespace qx
