// WebSocket servers: net.listen with type ws, the accept loop, and per
// accepted connection a short task that performs the opening handshake on
// the server's route, registers the connection and starts its two tasks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/lanes.h"
#include "net/listen_service.h"
#include "net/ws.h"

namespace qx {

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An upgrade request is a few hundred bytes; this bounds what a client that
// never finishes its request makes us hold.
constexpr uint32_t kUpgradeRequestLimit = 16384;

asio::awaitable<void> refuse_route(beast::tcp_stream& stream, unsigned version) {
  http::response<http::string_body> res{http::status::not_found, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = "WebSocket route does not exist";
  res.prepare_payload();
  (void)co_await http::async_write(stream, res, kTuple);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<std::chrono::milliseconds> idle_limit(const NetConfig& config) {
  if (config.idle_ttl_ms == 0) return std::nullopt;
  return std::chrono::milliseconds(config.idle_ttl_ms);
}

void report(const NetEventSender& events, std::string message, uint64_t server_id,
            std::optional<uint64_t> connection_id = std::nullopt) {
  send_net_event(events, WsErrorEvent{std::move(message), server_id, connection_id});
}

}  // namespace

asio::awaitable<Result<void>> ws_accept_handshake(WsStream& ws, std::string route, std::chrono::milliseconds limit) {
  beast::tcp_stream& stream = beast::get_lowest_layer(ws);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stream.expires_after(limit);
  beast::flat_buffer buffer(kUpgradeRequestLimit);
  // An upgrade request has no body: one that announces a body is refused.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kUpgradeRequestLimit);
  auto [rec, ignored_size] = co_await http::async_read(stream, buffer, parser, kTuple);
  // The stream's deadline ends the read as a cancellation; say what it was.
  if (rec && std::chrono::steady_clock::now() >= deadline)
    co_return err("the opening handshake exceeded " + std::to_string(limit.count()) + " milliseconds");
  if (rec) co_return err(rec.message());
  const std::string_view target = parser.get().target();
  // The path alone, byte for byte; the query and everything else is not looked at.
  if (target.substr(0, target.find('?')) != route) {
    co_await refuse_route(stream, parser.get().version());
    co_return err("WebSocket route does not exist");
  }
  stream.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout =
      std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // The answer carries what the protocol needs and no product name.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [aec] = co_await ws.async_accept(parser.release(), kTuple);
  if (aec) co_return err(aec.message());
  co_return Result<void>();
}

namespace {

asio::awaitable<void> ws_start_socket_tasks(tcp::socket socket, std::string peer, std::string route,
                                            NetEventSender events, NetConfig config, uint64_t server_id) {
  auto session = std::make_shared<WsSession>(WsStream(beast::tcp_stream(std::move(socket))));
  Result<void> handshake = co_await ws_accept_handshake(session->ws, std::move(route), kWsHandshakeLimit);
  if (!handshake) {
    report(events, "ws.accept: Handshake failed: " + handshake.error(), server_id);
    co_return;
  }
  auto queue = std::make_shared<WsWriteChannel>(session->ws.get_executor(), config.write_queue);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  WsWriteSender writer(queue);
  Result<uint64_t> id = ws_state().insert(WsConnectionEntry{writer, closed}, config.connection_limit);
  if (!id) {
    report(events, std::move(id).error(), server_id);
    co_return;  // dropped without a close frame
  }
  if (!send_net_event(events, WsConnectEvent{server_id, *id, peer})) {
    ws_state().remove(*id);
    report(events, event_queue_full_error("ws.connect"), server_id);
    co_return;
  }
  // Started only now, so the script sees WsConnect before any message.
  Result<void> started = ws_start_connection_tasks(WsConnectionStart{server_id, *id, session, queue, std::move(writer),
                                                                     closed, std::move(peer), events,
                                                                     config.message_limit, idle_limit(config), false});
  if (!started) {
    ws_state().remove(*id);
    report(events, std::move(started).error(), server_id, *id);
  }
}

asio::awaitable<void> ws_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, uint64_t server_id, ClosedFlag closed,
                                     NetEventSender events, std::string route, NetConfig config) {
  watch_acceptor_closed(acceptor, closed);
  const auto report_accept = [&](const error_code& ec) { report(events, prefixed_error("ws.accept", ec), server_id); };
  while (std::optional<tcp::socket> accepted = co_await accept_next(*acceptor, closed, report_accept, next_lane_strand)) {
    tcp::socket socket = std::move(*accepted);
    const asio::any_io_executor strand = socket.get_executor();
    error_code pec;
    const tcp::endpoint remote = socket.remote_endpoint(pec);
    std::string peer = pec ? std::string("unknown") : endpoint_text(remote);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (Result<void> r =
            io_spawn_on(strand, ws_start_socket_tasks(std::move(socket), std::move(peer), route, events, config, server_id));
        !r)
      report(events, "ws.accept: failed to start connection task: " + r.error(), server_id);
  }
  ws_state().remove_server(server_id);
  unregister_net_service();
}

}  // namespace

Result<Value> ws_listen(const Value& config) {
  QX_TRY(bind, object_field_string(config, "bind", "net.listen() missing `bind` field"));
  const std::string route = object_field_string_or(config, "route", "/ws");
  QX_TRY(settings, net_config_snapshot());
  QX_TRY(acceptor, io_block_on(stream_listen_bind("ws", bind), std::chrono::nanoseconds(io_default_timeout())));
  error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  const std::string text = ec ? bind : endpoint_text(local);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const uint64_t id = ws_state().add_server(closed);
  // On the acceptor's strand, where its close watcher runs too.
  QX_TRY_VOID(start_listen_service(
      "ws", bind, acceptor->get_executor(), [&] { ws_state().remove_server(id); },
      [&](const NetEventSender& events) { return ws_accept_loop(acceptor, id, closed, events, route, settings); }));
  return Value::net_handle(Kind::WsServer, text, id);
}

Result<Value> ws_server_close(uint64_t server_id) {
  ws_state().close_server(server_id);
  push_net_event(WakeEvent{});
  return Value::boolean(true);
}

}  // namespace qx
