#pragma once
// The one bounded queue through which socket tasks on the I/O runtime report
// to the script thread, and the count of services that keep the script's
// event loop alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

class NetEventQueue {
 public:
  explicit NetEventQueue(uint64_t capacity) : capacity(capacity) {}

  // Never waits: false (and `rejected` + 1) when the queue is full.
  bool try_push(NetEvent event);
  // The next event, waiting until `deadline`; the caller holds `receiver`
  // and lowers `queued` for an event it took.
  std::optional<NetEvent> recv_until(std::chrono::steady_clock::time_point deadline);

  // Held by the one reader (the script event loop) while it waits.
  std::mutex receiver;
  const uint64_t capacity;
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> rejected{0};

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<NetEvent> events_;
  std::atomic<uint64_t> waiting_{0};  // events_.size(), for a reader watching without the lock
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
