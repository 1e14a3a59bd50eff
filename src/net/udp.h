#pragma once
// UDP: the process-wide table of sockets, the receive loop of a bound socket
// (its datagrams reach the script as events), sends from the script thread
// and the methods of UdpSocket values. A connected socket (net.connect) only
// sends: it has no receive loop and is not a network service.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/tcp.h"

namespace qx {

// Every socket lives on a strand of the runtime: the receive loop and any
// send in flight take turns on it.
using UdpSocketRef = std::shared_ptr<asio::ip::udp::socket>;

struct UdpSocketEntry {
  std::optional<std::string> peer;  // the target of a connected socket
  UdpSocketRef socket;
  ClosedFlag closed;
};

class UdpState {
 public:
  // Socket id, or "UDP socket limit of {} has been reached".
  Result<uint64_t> insert(UdpSocketRef socket, std::optional<std::string> peer, ClosedFlag closed, uint64_t limit);
  void remove(uint64_t socket_id);
  // A copy of the entry, if the id is still open.
  std::optional<UdpSocketEntry> find(uint64_t socket_id);
  // The entry taken out of the table (close), if it was there.
  std::optional<UdpSocketEntry> take(uint64_t socket_id);
  size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, UdpSocketEntry> sockets_;
  uint64_t next_id_ = 1;
};

UdpState& udp_state();

// Largest payload of one datagram over IPv4, the cap of the receive buffer.
inline constexpr uint64_t kUdpMaxPayload = 65507;

// A datagram sender's address: "ip:port", an IPv6 address in brackets.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

// The socket bound to the first resolved address of "host:port" that takes
// it, or "net.listen(udp): Listening on `{}` failed: {}".
asio::awaitable<Result<UdpSocketRef>> udp_bind(std::string bind);
// A socket bound to "0.0.0.0:0" and connected to the first resolved address
// of the target that takes it (so IPv4 targets only).
asio::awaitable<Result<UdpSocketRef>> udp_connect(std::string host, std::string port, std::string target);
// Reports each datagram of a bound socket until its closed flag is seen;
// then removes the socket and unregisters its service.
asio::awaitable<void> udp_recv_loop(UdpSocketRef socket, ClosedFlag closed, uint64_t socket_id, NetEventSender events,
                                    uint64_t buffer_size);
// One datagram to `destination` ("host:port"), or to the connected peer
// when there is none; the bytes sent.
asio::awaitable<Result<uint64_t>> udp_send(std::vector<uint8_t> data, std::optional<std::string> destination,
                                           std::optional<std::string> peer, UdpSocketRef socket);

// net.listen and net.connect with type udp.
Result<Value> udp_listen(const Value& config);
Result<Value> udp_connect_config(const Value& config);

Result<Value> udp_socket_call_method(uint64_t socket_id, std::string_view method, std::span<const Value> args);

}  // namespace qx
