// UDP sockets: the table, binding and connecting, the receive loop of a
// bound socket, and sending.
#include "net/udp.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/event_room.h"

namespace qx {

namespace {

using asio::ip::udp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// A socket on a strand of its own, in non-blocking mode: the receive loop
// and sends try the system call first and wait for readiness only when it
// would block.
UdpSocketRef new_socket(const asio::any_io_executor& executor) {
  return std::make_shared<udp::socket>(asio::make_strand(executor));
}

}  // namespace

// ---- the table -------------------------------------------------------------------

UdpState& udp_state() {
  // Never destroyed: the receive loops on the I/O threads use it until the process ends.
  static UdpState* state = new UdpState();
  return *state;
}

Result<uint64_t> UdpState::insert(UdpSocketRef socket, std::optional<std::string> peer, ClosedFlag closed,
                                  uint64_t limit) {
  std::lock_guard lock(mutex_);
  if (sockets_.size() >= limit) return err("UDP socket limit of " + std::to_string(limit) + " has been reached");
  const uint64_t id = next_id_;
  sockets_.insert_or_assign(id, UdpSocketEntry{std::move(peer), std::move(socket), std::move(closed)});
  if (next_id_ != UINT64_MAX) ++next_id_;
  return id;
}

void UdpState::remove(uint64_t socket_id) { take(socket_id); }

std::optional<UdpSocketEntry> UdpState::find(uint64_t socket_id) {
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(socket_id);
  if (it == sockets_.end()) return std::nullopt;
  return it->second;
}

std::optional<UdpSocketEntry> UdpState::take(uint64_t socket_id) {
  std::optional<UdpSocketEntry> out;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(socket_id);
    if (it == sockets_.end()) return out;
    out.emplace(std::move(it->second));
    sockets_.erase(it);
  }
  return out;
}

size_t UdpState::size() {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return endpoint_text(asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

// ---- binding and connecting ---------------------------------------------------------

asio::awaitable<Result<UdpSocketRef>> udp_bind(std::string bind) {
  auto executor = co_await asio::this_coro::executor;
  const std::optional<std::pair<std::string, std::string>> parts = split_host_port(bind);
  if (!parts) co_return err(listen_error("udp", bind, asio::error::invalid_argument));
  udp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(parts->first, parts->second, udp::resolver::passive, kTuple);
  if (rec) co_return err(listen_error("udp", bind, rec));
  if (endpoints.empty())
    co_return err("net.listen(udp): Listening on `" + bind + "` failed: could not resolve to any address");
  error_code ec;
  for (const auto& entry : endpoints) {
    UdpSocketRef socket = new_socket(executor);
    ec = {};
    // No SO_REUSEADDR: for UDP it would let a second socket share the port.
    socket->open(entry.endpoint().protocol(), ec);
    if (!ec) socket->bind(entry.endpoint(), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) co_return socket;
  }
  co_return err(listen_error("udp", bind, ec));
}

asio::awaitable<Result<UdpSocketRef>> udp_connect(std::string host, std::string port, std::string target) {
  auto executor = co_await asio::this_coro::executor;
  UdpSocketRef socket = new_socket(executor);
  error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return err(prefixed_error("net.connect(udp): create socket", ec));
  udp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return err(connect_error("udp", target, rec));
  if (endpoints.empty())
    co_return err("net.connect(udp): failed to connect to `" + target + "`: could not resolve to any address");
  for (const auto& entry : endpoints) {
    ec = {};
    socket->connect(entry.endpoint(), ec);
    if (!ec) co_return socket;
  }
  co_return err(connect_error("udp", target, ec));
}

// ---- the receive loop ---------------------------------------------------------------

asio::awaitable<void> udp_recv_loop(UdpSocketRef socket, ClosedFlag closed, uint64_t socket_id, NetEventSender events,
                                    uint64_t buffer_size) {
  using namespace asio::experimental::awaitable_operators;
  // One buffer for the socket's life; a longer datagram is cut to it by the
  // system. Each event carries its own copy of only the bytes received.
  std::vector<uint8_t> buffer(buffer_size == 0 ? 1 : std::min(buffer_size, kUdpMaxPayload));
  asio::steady_timer timer(socket->get_executor());
  // Datagrams taken since the loop last let the strand go.
  unsigned streak = 0;
  while (!closed->load()) {
    udp::endpoint from;
    error_code ec;
    const size_t n = socket->receive_from(asio::buffer(buffer), from, 0, ec);
    if (!ec) {
      // A queue full by count loses the datagram (counted as rejected). One
      // that holds its byte bound stops the reading: datagrams then wait in
      // the system's buffer, which drops what does not fit, as UDP may.
      // Named and moved: GCC 12 destroys a temporary in a co_await expression twice.
      NetEvent datagram = UdpDataEvent{socket_id, endpoint_text(from), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
      (void)co_await send_net_data(events, std::move(datagram), closed);
      // Under a flood the socket is always readable: a send waiting for the
      // strand gets its turn every so often.
      if (++streak == 64) {
        streak = 0;
        co_await asio::post(socket->get_executor(), asio::use_awaitable);
      }
      continue;
    }
    streak = 0;
    if (would_block(ec)) {
      // At most 200 ms, so that a close is noticed.
      timer.expires_after(std::chrono::milliseconds(200));
      (void)co_await (socket->async_wait(udp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
      continue;
    }
    (void)send_net_event(events, UdpErrorEvent{socket_id, prefixed_error("udp.recv", ec)});
    timer.expires_after(std::chrono::milliseconds(50));
    (void)co_await timer.async_wait(kTuple);
  }
  udp_state().remove(socket_id);
  unregister_net_service();
}

// ---- sending ------------------------------------------------------------------------

namespace {

std::optional<uint16_t> numeric_port(std::string_view text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The first address of "host:port"; an address in figures is taken as it is,
// without a trip through the resolver's thread.
asio::awaitable<Result<udp::endpoint>> resolve_destination(const std::string& destination) {
  const std::optional<std::pair<std::string, std::string>> parts = split_host_port(destination);
  if (!parts) co_return err(prefixed_error("udp.send", asio::error::invalid_argument));
  error_code aec;
  const asio::ip::address address = asio::ip::make_address(parts->first, aec);
  if (std::optional<uint16_t> port = numeric_port(parts->second); !aec && port) co_return udp::endpoint(address, *port);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(parts->first, parts->second, kTuple);
  if (rec) co_return err(prefixed_error("udp.send", rec));
  if (results.empty()) co_return err("udp.send: no addresses to send data to");
  co_return results.begin()->endpoint();
}

// Runs on the socket's strand: one system call, repeated only after waiting
// for room when the socket would block.
asio::awaitable<Result<uint64_t>> send_on_strand(UdpSocketRef socket, std::vector<uint8_t> data,
                                                 std::optional<udp::endpoint> to) {
  for (;;) {
    error_code ec;
    const size_t n = to ? socket->send_to(asio::buffer(data), *to, 0, ec) : socket->send(asio::buffer(data), 0, ec);
    if (!ec) co_return static_cast<uint64_t>(n);
    if (!would_block(ec)) co_return err(prefixed_error("udp.send", ec));
    auto [wec] = co_await socket->async_wait(udp::socket::wait_write, kTuple);
    if (wec) co_return err(prefixed_error("udp.send", wec));
  }
}

}  // namespace

asio::awaitable<Result<uint64_t>> udp_send(std::vector<uint8_t> data, std::optional<std::string> destination,
                                           std::optional<std::string> peer, UdpSocketRef socket) {
  std::optional<udp::endpoint> to;
  if (destination) {
    Result<udp::endpoint> resolved = co_await resolve_destination(*destination);
    if (!resolved) co_return err(std::move(resolved).error());
    to = *resolved;
  } else if (!peer) {
    co_return err("udp.send: destination address is required");
  }
  const asio::any_io_executor strand = socket->get_executor();
  // Wrapped in an optional: co_spawn wants a default-constructible result.
  std::optional<Result<uint64_t>> sent = co_await asio::co_spawn(
      strand, io_detail::as_optional(send_on_strand(std::move(socket), std::move(data), to)), asio::use_awaitable);
  co_return std::move(*sent);
}

}  // namespace qx
