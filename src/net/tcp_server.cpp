// The TCP table and the tasks of a TCP server: the accept loop, and per
// accepted connection a read task and a write task on the two directions of
// one socket, both on the connection's strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "net/connection_wave.h"
#include "net/event_room.h"
#include "net/tcp.h"

namespace qx {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- the table -------------------------------------------------------------------

TcpState& tcp_state() {
  // Never destroyed: tasks on the I/O threads use it until the process ends.
  static TcpState* state = new TcpState();
  return *state;
}

Result<TcpConnectionEntry> TcpState::connection_for(uint64_t connection_id, std::string_view operation) {
  std::optional<TcpConnectionEntry> entry = find(connection_id);
  if (!entry) return err(closed_error(operation, "connection"));
  return std::move(*entry);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 host needs brackets
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

Result<Value> tcp_server_close(uint64_t server_id) {
  tcp_state().close_server(server_id);
  push_net_event(WakeEvent{});
  return Value::boolean(true);
}

// ---- listening -------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> tcp_listen_bind(std::string bind) {
  return stream_listen_bind("tcp", std::move(bind));
}

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> stream_listen_bind(std::string_view kind, std::string bind) {
  auto executor = co_await asio::this_coro::executor;
  const std::optional<std::pair<std::string, std::string>> parts = split_host_port(bind);
  if (!parts) co_return err(listen_error(kind, bind, asio::error::invalid_argument));
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(parts->first, parts->second, tcp::resolver::passive | tcp::resolver::numeric_service, kTuple);
  if (rec) co_return err(listen_error(kind, bind, rec));
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
    ec = {};
    acceptor->open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(entry.endpoint(), ec);
    if (!ec) acceptor->listen(1024, ec);
    if (!ec) co_return acceptor;
  }
  co_return err(listen_error(kind, bind, ec));
}

void watch_acceptor_closed(const std::shared_ptr<tcp::acceptor>& acceptor, ClosedFlag closed) {
  // Looks at the closed flag every 200 ms and stops the pending accept when
  // it is set; the accept itself is never raced against a timer, which could
  // drop a connection accepted at the same moment.
  asio::co_spawn(
      acceptor->get_executor(),
      [](std::shared_ptr<tcp::acceptor> acceptor, ClosedFlag closed) -> asio::awaitable<void> {
        asio::steady_timer tick(acceptor->get_executor());
        while (!closed->load()) {
          tick.expires_after(std::chrono::milliseconds(200));
          co_await tick.async_wait(kTuple);
        }
        error_code ignored;
        acceptor->cancel(ignored);
      }(acceptor, closed),
      asio::detached);
}

asio::awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& acceptor, const ClosedFlag& closed,
                                                        const std::function<void(const error_code&)>& report,
                                                        const std::function<asio::any_io_executor()>& strand_for) {
  auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
  while (!closed->load()) {
    const asio::any_io_executor strand = strand_for ? strand_for() : asio::make_strand(context);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (closed->load()) break;
    if (!ec) co_return std::move(socket);
    report(ec);
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
  }
  co_return std::nullopt;
}

// ---- an accepted connection -----------------------------------------------------------

namespace {

asio::awaitable<void> tcp_read_loop(std::shared_ptr<tcp::socket> socket, NetEventSender events, uint64_t server_id,
                                    uint64_t connection_id, std::string peer, uint64_t read_size,
                                    std::optional<std::chrono::milliseconds> idle, ClosedFlag closed) {
  using namespace asio::experimental::awaitable_operators;
  const ConnectionWave counted;
  // One buffer for the connection's life; each event carries its own copy.
  std::vector<uint8_t> buffer(read_size == 0 ? 1 : std::min<uint64_t>(read_size, 8192));
  asio::steady_timer idle_timer(socket->get_executor());
  while (!closed->load()) {
    error_code ec;
    size_t n = 0;
    if (idle) {
      idle_timer.expires_after(*idle);
      auto first = co_await (socket->async_read_some(asio::buffer(buffer), kTuple) || idle_timer.async_wait(kTuple));
      if (first.index() == 1) {
        send_net_event(events, TcpErrorEvent{"tcp: Connection idle for more than " + std::to_string(idle->count()) +
                                                 " milliseconds",
                                             server_id, connection_id});
        break;
      }
      std::tie(ec, n) = std::get<0>(first);
    } else {
      std::tie(ec, n) = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      if (!closed->load())
        send_net_event(events, TcpErrorEvent{prefixed_error("tcp.read", ec), server_id, connection_id});
      break;
    }
    // Waits while the event queue holds its byte bound; a connection whose
    // data cannot be delivered is closed.
    // Named and moved: GCC 12 destroys a temporary in a co_await expression twice.
    NetEvent data = TcpDataEvent{connection_id, peer, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
    if (!co_await send_net_data(events, std::move(data), closed)) break;
  }
  const bool was_closed = closed->exchange(true);
  tcp_state().remove(connection_id);
  if (!was_closed) send_net_event(events, TcpCloseEvent{connection_id, std::move(peer)});
}

asio::awaitable<void> tcp_write_loop(std::shared_ptr<TcpWriteChannel> queue, std::shared_ptr<tcp::socket> socket,
                                     ClosedFlag closed, NetEventSender events, uint64_t server_id,
                                     uint64_t connection_id) {
  for (;;) {
    auto [ec, command] = co_await queue->async_receive(kTuple);
    if (ec || command.is_close()) {
      // Close, or no sender left.
      if (!ec) closed->store(true);
      break;
    }
    TcpWriteData& data = *command.data;
    if (closed->load()) {
      data.reply.set_value(err(closed_error("tcp.write", "connection")));
      break;
    }
    // Every byte, not only what one write of the socket takes.
    auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(data.bytes), kTuple);
    if (wec) {
      std::string message = prefixed_error("tcp.write", wec);
      closed->store(true);
      send_net_event(events, TcpErrorEvent{message, server_id, connection_id});
      data.reply.set_value(err(std::move(message)));
      continue;
    }
    data.reply.set_value(static_cast<uint64_t>(written));
  }
  // The peer sees the end of the stream; the read task keeps its direction.
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, NetEventSender events,
                                      ClosedFlag closed, uint64_t server_id, NetConfig config) {
  watch_acceptor_closed(acceptor, closed);
  const std::optional<std::chrono::milliseconds> idle =
      config.idle_ttl_ms == 0 ? std::nullopt : std::optional(std::chrono::milliseconds(config.idle_ttl_ms));
  const auto report = [&](const error_code& ec) {
    send_net_event(events, TcpErrorEvent{prefixed_error("tcp.accept", ec), server_id, std::nullopt});
  };
  while (std::optional<tcp::socket> accepted = co_await accept_next(*acceptor, closed, report)) {
    tcp::socket stream = std::move(*accepted);
    const asio::any_io_executor strand = stream.get_executor();
    error_code pec;
    const tcp::endpoint remote = stream.remote_endpoint(pec);
    std::string peer = pec ? std::string("unknown") : endpoint_text(remote);
    auto socket = std::make_shared<tcp::socket>(std::move(stream));
    auto queue = std::make_shared<TcpWriteChannel>(strand, config.write_queue);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<TcpWriteSender> sender(std::in_place, queue);
    Result<uint64_t> id = tcp_state().insert(TcpConnectionEntry{*sender, std::nullopt, flag}, config.connection_limit);
    if (!id) {
      send_net_event(events, TcpErrorEvent{std::move(id).error(), server_id, std::nullopt});
      continue;  // dropping the socket closes the connection
    }
    sender.reset();  // the table's copy is the queue's one long-lived sender
    if (!send_net_event(events, TcpConnectEvent{server_id, *id, peer})) {
      tcp_state().remove(*id);
      send_net_event(events, TcpErrorEvent{event_queue_full_error("tcp.accept"), server_id, std::nullopt});
      continue;
    }
    // On the connection's strand, so the two tasks never touch the socket at once.
    if (Result<void> w = io_spawn_on(strand, tcp_write_loop(queue, socket, flag, events, server_id, *id)); !w) {
      tcp_state().remove(*id);
      send_net_event(events, TcpErrorEvent{"tcp.accept: failed to start client write task: " + w.error(), server_id,
                                           std::nullopt});
      continue;
    }
    if (Result<void> r = io_spawn_on(strand, tcp_read_loop(socket, events, server_id, *id, std::move(peer),
                                                           config.message_limit, idle, flag));
        !r) {
      tcp_state().remove(*id);
      send_net_event(events, TcpErrorEvent{"tcp.accept: failed to start client read task: " + r.error(), server_id,
                                           std::nullopt});
    }
  }
  tcp_state().remove_server(server_id);
  unregister_net_service();
}

}  // namespace qx
