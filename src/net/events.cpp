/*
 * Hands events from socket tasks to one reader through a deque bounded by event count and by
 * payload bytes, and counts the services that keep the event loop alive. Bytes are charged when an
 * event enters, or earlier as a reservation for a sender that had to wait. They come off when the
 * reader takes the event or a reserved push is refused; the freed room then goes to the waiters in
 * arrival order, and their wakes run after the lock is dropped. Queue and service state are made
 * on first use, with atomic pointers beside them for callers that must not create them.
 */
#include "net/events.h"

#include <algorithm>
#include <utility>

#include "net/config.h"
#include "net/connection_wave.h"
#include "net/web_hooks.h"
#include "task/spin_wait.h"

namespace qx {

// The same size is charged on entry and taken off on exit, so an event's data must not change
// length in between.
uint64_t event_payload_bytes(const NetEvent& event) {
  if (const auto* e = std::get_if<TcpDataEvent>(&event)) return e->data.size();
  if (const auto* e = std::get_if<UdpDataEvent>(&event)) return e->data.size();
  if (const auto* e = std::get_if<WsMessageEvent>(&event)) return e->data.size();
  return 0;
}

bool NetEventQueue::fits_locked(uint64_t n) const {
  const uint64_t held = bytes_.load(std::memory_order_relaxed);
  // An empty queue takes a payload of any size, or one above the bound could never pass. The min
  // stops the subtraction wrapping once try_push has gone past the bound: with a bound of 100,
  // held 90 leaves room for 10, and held 120 leaves 0.
  return held == 0 || n <= byte_capacity - std::min(held, byte_capacity);
}

// The caller holds `mutex_` and has already charged the payload bytes; only the deque and the
// counters change here.
void NetEventQueue::push_locked(NetEvent event) {
  events_.push_back(std::move(event));
  waiting_.fetch_add(1, std::memory_order_release);
  // Counted under the lock, so the reader never sees `queued` below what it took.
  queued.fetch_add(1);
  sent.fetch_add(1);
}

bool NetEventQueue::try_push(NetEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() >= capacity) {
      rejected.fetch_add(1);
      return false;
    }
    const uint64_t n = event_payload_bytes(event);
    if (n > 0) {
      bytes_.store(bytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
      crest_ = std::max(crest_, bytes_.load(std::memory_order_relaxed));
    }
    push_locked(std::move(event));
  }
  // Notified after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  ready_.notify_one();
  return true;
}

NetEventQueue::Offer NetEventQueue::offer_within(NetEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() >= capacity) {
      rejected.fetch_add(1);
      return Offer::Refused;
    }
    const uint64_t n = event_payload_bytes(event);
    // Waiters go first even when this payload would fit; otherwise a stream of small events could
    // keep a large one waiting forever.
    if (!room_waiters_.empty() || !fits_locked(n)) return Offer::NoRoom;
    bytes_.store(bytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    crest_ = std::max(crest_, bytes_.load(std::memory_order_relaxed));
    push_locked(std::move(event));
  }
  ready_.notify_one();
  return Offer::Queued;
}

bool NetEventQueue::wait_for_room(const std::shared_ptr<NetRoomWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  // Checked again under the lock: the reader may have freed room since offer_within said NoRoom,
  // and a waiter queued behind an already drained queue would have no later release to wake it.
  if (room_waiters_.empty() && fits_locked(waiter->bytes)) {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + waiter->bytes, std::memory_order_relaxed);
    crest_ = std::max(crest_, bytes_.load(std::memory_order_relaxed));
    waiter->granted = true;
    return true;
  }
  room_waiters_.push_back(waiter);
  return false;
}

// Grant and removal are decided under one lock, so the waiter either holds its bytes or has left
// the line.
bool NetEventQueue::abandon_room(const std::shared_ptr<NetRoomWaiter>& waiter) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) return true;
    // With a bound of 16, 10 held and waiters for 8 and 4, the 4 is stuck behind the 8; once the 8
    // leaves, the release of 0 bytes below grants the 4.
    std::erase(room_waiters_, waiter);
    // The ones behind it may fit now.
    wakes = release_locked(0);
  }
  for (auto& wake : wakes) wake();
  return false;
}

bool NetEventQueue::push_reserved(NetEvent event) {
  std::vector<std::function<void()>> wakes;
  bool queued_now = false;
  {
    std::lock_guard lock(mutex_);
    // Only bytes were reserved, not a place in the deque, so the count has to be checked now.
    queued_now = events_.size() < capacity;
    if (queued_now) {
      push_locked(std::move(event));
    } else {
      rejected.fetch_add(1);
      // The event was not moved on this branch, so its size still equals the reservation being
      // returned.
      wakes = release_locked(event_payload_bytes(event));
    }
  }
  for (auto& wake : wakes) wake();
  if (queued_now) ready_.notify_one();
  return queued_now;
}

// Needs `mutex_` held and `n` no larger than the bytes held, or the subtraction wraps. It stops at
// the first waiter that does not fit: bound 16, held 16, `n` 4, waiters for 3, 2 and 1 grants the
// 3 and leaves both others waiting.
std::vector<std::function<void()>> NetEventQueue::release_locked(uint64_t n) {
  bytes_.store(bytes_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  std::vector<std::function<void()>> wakes;
  while (!room_waiters_.empty() && fits_locked(room_waiters_.front()->bytes)) {
    NetRoomWaiter& w = *room_waiters_.front();
    bytes_.store(bytes_.load(std::memory_order_relaxed) + w.bytes, std::memory_order_relaxed);
    crest_ = std::max(crest_, bytes_.load(std::memory_order_relaxed));
    w.granted = true;
    // Moved out before the pop, which may drop the last reference to the waiter.
    wakes.push_back(std::move(w.wake));
    room_waiters_.pop_front();
  }
  return wakes;
}

std::optional<NetEvent> NetEventQueue::recv_until(std::chrono::steady_clock::time_point deadline) {
  // The next event of a busy connection often comes within microseconds:
  // watching for it first spares a sleep and the sender's wake-up call.
  if (waiting_.load(std::memory_order_acquire) == 0)
    spin_briefly([this] { return waiting_.load(std::memory_order_acquire) != 0; });
  // The spin is only a hint; the predicate under the lock decides whether there is an event.
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !events_.empty(); };
  // The largest deadline stands for none (it would overflow the wait).
  if (deadline == std::chrono::steady_clock::time_point::max()) ready_.wait(lock, ready);
  else if (!ready_.wait_until(lock, deadline, ready)) return std::nullopt;
  NetEvent event = std::move(events_.front());
  events_.pop_front();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  const uint64_t n = event_payload_bytes(event);
  if (n == 0) return event;
  std::vector<std::function<void()>> wakes = release_locked(n);
  // A burst that has been read: what it held is the heap's to give back.
  uint64_t burst = 0;
  // Only a queue with no bytes queued or reserved ends a burst. Payloads of 3 MB and 1 MB read one
  // after the other give 0, then 4 MB.
  if (bytes_.load(std::memory_order_relaxed) == 0) burst = std::exchange(crest_, 0);
  lock.unlock();
  for (auto& wake : wakes) wake();
  release_heap_after(burst);
  return event;
}

namespace {
std::atomic<NetEventQueue*> g_created_queue{nullptr};
}  // namespace

Result<NetEventQueue*> net_event_queue() {
  // Never destroyed, nor the Result that holds it: socket tasks may still send while the process exits.
  static const Result<NetEventQueue*>* queue = new Result<NetEventQueue*>([]() -> Result<NetEventQueue*> {
    // The static keeps whichever result comes first, so a settings error is returned to every
    // later caller too.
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
  keep_thread_heaps_small();
  NetRuntimeState& s = net_runtime_state();
  std::lock_guard lock(s.mutex);
  // Stays at the maximum, since wrapping to 0 would report that no service runs.
  if (s.event_services != UINT64_MAX) ++s.event_services;
}

void unregister_net_service() {
  {
    NetRuntimeState& s = net_runtime_state();
    std::lock_guard lock(s.mutex);
    if (s.event_services > 0) --s.event_services;
  }
  // Sent after the count is lowered; a wake sent earlier could let the loop see the old count and
  // go back to waiting.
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
