#include "net/events.h"

#include "net/config.h"
#include "net/web_hooks.h"
#include "task/spin_wait.h"

namespace qx {

bool NetEventQueue::try_push(NetEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() >= capacity) {
      rejected.fetch_add(1);
      return false;
    }
    events_.push_back(std::move(event));
    waiting_.fetch_add(1, std::memory_order_release);
    // Counted under the lock, so the reader never sees `queued` below what it took.
    queued.fetch_add(1);
    sent.fetch_add(1);
  }
  ready_.notify_one();
  return true;
}

std::optional<NetEvent> NetEventQueue::recv_until(std::chrono::steady_clock::time_point deadline) {
  // The next event of a busy connection often comes within microseconds:
  // watching for it first spares a sleep and the sender's wake-up call.
  if (waiting_.load(std::memory_order_acquire) == 0)
    spin_briefly([this] { return waiting_.load(std::memory_order_acquire) != 0; });
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !events_.empty(); };
  // The largest deadline stands for none (it would overflow the wait).
  if (deadline == std::chrono::steady_clock::time_point::max()) ready_.wait(lock, ready);
  else if (!ready_.wait_until(lock, deadline, ready)) return std::nullopt;
  NetEvent event = std::move(events_.front());
  events_.pop_front();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return event;
}

namespace {
std::atomic<NetEventQueue*> g_created_queue{nullptr};
}  // namespace

Result<NetEventQueue*> net_event_queue() {
  // Never destroyed, nor the Result that holds it: socket tasks may still send while the process exits.
  static const Result<NetEventQueue*>* queue = new Result<NetEventQueue*>([]() -> Result<NetEventQueue*> {
    const Result<NetConfig>& config = net_config();
    if (!config) return err(config.error());
    auto* made = new NetEventQueue(config->event_queue);
    g_created_queue.store(made);
    return made;
  }());
  return *queue;
}

NetEventQueue* net_event_queue_if_created() noexcept { return g_created_queue.load(); }

Result<NetEventSender> net_event_sender() {
  QX_TRY(queue, net_event_queue());
  return NetEventSender{queue};
}

bool send_net_event(const NetEventSender& sender, NetEvent event) {
  return sender.queue && sender.queue->try_push(std::move(event));
}

bool push_net_event(NetEvent event) {
  Result<NetEventQueue*> queue = net_event_queue();
  return queue && (*queue)->try_push(std::move(event));
}

// ---- running services ------------------------------------------------------------

namespace {

// The network runtime's shared state: for now only the count of event
// services (web sites add their runtime and service handles).
struct NetRuntimeState {
  std::mutex mutex;
  uint64_t event_services = 0;
};

std::atomic<NetRuntimeState*> g_created_state{nullptr};

NetRuntimeState& net_runtime_state() {
  static NetRuntimeState* state = [] {
    auto* made = new NetRuntimeState();
    g_created_state.store(made);
    return made;
  }();
  return *state;
}

}  // namespace

void register_net_service() {
  NetRuntimeState& s = net_runtime_state();
  std::lock_guard lock(s.mutex);
  if (s.event_services != UINT64_MAX) ++s.event_services;
}

void unregister_net_service() {
  {
    NetRuntimeState& s = net_runtime_state();
    std::lock_guard lock(s.mutex);
    if (s.event_services > 0) --s.event_services;
  }
  push_net_event(WakeEvent{});
}

std::optional<uint64_t> net_event_services_if_created() {
  NetRuntimeState* s = g_created_state.load();
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mutex);
  return s->event_services;
}

bool has_event_services() {
  NetRuntimeState& s = net_runtime_state();
  std::lock_guard lock(s.mutex);
  return s.event_services > 0;
}

namespace {
WebServiceHooks g_web_hooks;
}  // namespace

void set_web_service_hooks(const WebServiceHooks& hooks) { g_web_hooks = hooks; }
const WebServiceHooks& web_service_hooks() { return g_web_hooks; }

bool has_network_services() {
  return has_event_services() || (g_web_hooks.has_services && g_web_hooks.has_services());
}

Result<void> run_network_runner() {
  if (!g_web_hooks.run_runner) return {};
  return g_web_hooks.run_runner();
}

}  // namespace qx
