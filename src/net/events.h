#pragma once
// The one bounded queue through which socket tasks on the I/O runtime report
// to the script thread, and the count of services that keep the script's
// event loop alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "value/result.h"

namespace qx {

struct TcpConnectEvent {
  uint64_t server_id;
  uint64_t connection_id;
  std::string peer;
};
struct TcpDataEvent {
  uint64_t connection_id;
  std::string peer;
  std::vector<uint8_t> data;
};
struct TcpCloseEvent {
  uint64_t connection_id;
  std::string peer;
};
struct TcpErrorEvent {
  std::string message;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> connection_id;
};
struct UdpDataEvent {
  uint64_t socket_id;
  std::string peer;
  std::vector<uint8_t> data;
};
struct UdpErrorEvent {
  uint64_t socket_id;
  std::string message;
};
struct WsConnectEvent {
  uint64_t server_id;
  uint64_t connection_id;
  std::string peer;
};
struct WsMessageEvent {
  uint64_t connection_id;
  std::string peer;
  std::vector<uint8_t> data;
};
struct WsCloseEvent {
  uint64_t connection_id;
  std::string peer;
};
struct WsErrorEvent {
  std::string message;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> connection_id;
};
// Carries nothing: ends the event loop's wait so it looks at its services again.
struct WakeEvent {};

// The variant's index is the event's tag (0 TcpConnect ... 10 Wake).
using NetEvent = std::variant<TcpConnectEvent, TcpDataEvent, TcpCloseEvent, TcpErrorEvent, UdpDataEvent,
                              UdpErrorEvent, WsConnectEvent, WsMessageEvent, WsCloseEvent, WsErrorEvent, WakeEvent>;

// The payload bytes (of TcpData, UdpData and WsMessage) the queue holds at
// most: 4096 events of a megabyte each once held 4 GB. A sender whose data
// would pass it waits for room (`send_net_data`), its reads paused; one
// payload larger than the bound passes alone.
inline constexpr uint64_t kEventQueueBytes = 16 << 20;

// The payload bytes of an event (0 for the variants without data).
uint64_t event_payload_bytes(const NetEvent& event);

// A sender waiting for payload room; `wake` runs, on the reader's thread
// and outside the queue's lock, once its bytes were reserved for it.
struct NetRoomWaiter {
  uint64_t bytes = 0;
  std::function<void()> wake;
  bool granted = false;  // under the queue's lock
};

class NetEventQueue {
 public:
  explicit NetEventQueue(uint64_t capacity, uint64_t byte_capacity = kEventQueueBytes)
      : capacity(capacity), byte_capacity(byte_capacity) {}

  // Never waits: false (and `rejected` + 1) when the queue is full. Its
  // payload counts against the byte bound without waiting for room.
  bool try_push(NetEvent event);
  enum class Offer { Queued, Refused, NoRoom };
  // As `try_push` for an event that must fit the byte bound: NoRoom leaves
  // `event` as it was (and counts nothing) when its payload does not fit
  // or senders wait for room before it.
  Offer offer_within(NetEvent& event);
  // Reserves the waiter's bytes now (true) or queues it behind the others.
  bool wait_for_room(const std::shared_ptr<NetRoomWaiter>& waiter);
  // Gives up a wait: true when the room was granted meanwhile (the caller
  // then holds it and must push or release it).
  bool abandon_room(const std::shared_ptr<NetRoomWaiter>& waiter);
  // Queues an event whose payload room is reserved; false, with the room
  // given back, when the queue is full by count.
  bool push_reserved(NetEvent event);
  // The next event, waiting until `deadline`; the caller holds `receiver`
  // and lowers `queued` for an event it took.
  std::optional<NetEvent> recv_until(std::chrono::steady_clock::time_point deadline);
  // Payload bytes queued or reserved now.
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // Held by the one reader (the script event loop) while it waits.
  std::mutex receiver;
  const uint64_t capacity;
  const uint64_t byte_capacity;
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> rejected{0};

 private:
  bool fits_locked(uint64_t n) const;
  void push_locked(NetEvent event);
  // Takes `n` bytes off and reserves room for the waiters it now fits, in
  // order; returns their wakes, run after the lock.
  std::vector<std::function<void()>> release_locked(uint64_t n);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<NetEvent> events_;
  std::deque<std::shared_ptr<NetRoomWaiter>> room_waiters_;
  std::atomic<uint64_t> waiting_{0};  // events_.size(), for a reader watching without the lock
  std::atomic<uint64_t> bytes_{0};    // written under the lock
  // The most the queue held since it was last empty of payload.
  uint64_t crest_ = 0;
};

// The sending end handed to every socket task.
struct NetEventSender {
  NetEventQueue* queue = nullptr;
};

// The queue, made with the configured capacity on first use, or the settings' error.
Result<NetEventQueue*> net_event_queue();
Result<NetEventSender> net_event_sender();
bool send_net_event(const NetEventSender& sender, NetEvent event);
bool push_net_event(NetEvent event);
// The queue when it has been made; never makes it.
NetEventQueue* net_event_queue_if_created() noexcept;

// ---- running services ------------------------------------------------------------
// TCP, UDP and WebSocket listeners and connections that report through the
// queue count as event services while their tasks run.
void register_net_service();
// Counts one down (not below 0) and wakes the event loop.
void unregister_net_service();
bool has_event_services();
// The event-service count once the shared state exists (the first service
// registered); nothing before. Never creates the state.
std::optional<uint64_t> net_event_services_if_created();
bool has_network_services();
// The final wait of a script run for its web sites; returns at once when
// none is pending.
Result<void> run_network_runner();

}  // namespace qx
