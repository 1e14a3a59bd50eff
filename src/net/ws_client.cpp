// WebSocket clients (net.connect with type ws) and the methods of WsSocket
// values, which stand for client and server-accepted connections alike.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>

#include "bytecode/chunk.h"
#include "url/url.h"
#include "vm/bytes_codec.h"
#include "vm/vm.h"

#include "net/lanes.h"
#include "net/ws.h"

namespace qx {

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// With this token a failed await hands back its error code as the first tuple element instead of
// throwing, so each step below must test its own code before going on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The parts of a URL that a connection needs. The host keeps its brackets because the Host header
// wants them; only the resolver gets the bare address.
struct WsTarget {
  std::string host;  // as the URL writes it (an IPv6 address in brackets)
  uint16_t port = 80;
  std::string path_and_query;
};

// Checks the scheme before host and port, so a wrong scheme is the error reported even when the
// host is missing too. An empty path with the query `x=1` becomes `/?x=1`, since a request target
// must start with a slash.
Result<WsTarget> ws_target(const std::string& text) {
  Result<UrlRecord> url = parse_url(text);
  if (!url) return err("net.connect(ws): invalid URL `" + text + "`: " + url.error());
  if (url->scheme != "ws")
    return err("net.connect(ws): URL scheme `" + url->scheme + "` is not supported; only `ws` is currently available");
  if (!url->host || url->host->empty()) return err("net.connect(ws): URL `" + text + "` is missing host");
  // A port written in the URL wins over the scheme's default.
  const std::optional<uint16_t> port = url->port ? url->port : url->default_port();
  if (!port) return err("net.connect(ws): URL `" + text + "` missing port");
  WsTarget target{*url->host, *port, url->path.empty() ? std::string("/") : url->path};
  if (url->query) target.path_and_query += "?" + *url->query;
  return target;
}

// `[::1]` has five characters, so substr(1, 3) gives `::1`. The size check keeps a lone `[` from
// matching. The result is a view into the argument, which must outlive it.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// Takes the text by value: the coroutine's frame then owns it across every suspension, and
// `failed` can hold it by reference.
asio::awaitable<Result<std::shared_ptr<WsSession>>> ws_connect(std::string url_text) {
  Result<WsTarget> parsed = ws_target(url_text);
  if (!parsed) co_return err(std::move(parsed).error());
  const WsTarget target = std::move(parsed).value();
  auto failed = [&](const boost::system::error_code& ec) {
    return err("net.connect(ws): Handshake failed with `" + url_text + "`: " + ec.message());
  };
  // On a lane, as accepted connections are.
  const asio::any_io_executor strand = next_lane_strand();
  tcp::resolver resolver(strand);
  // The port is already in figures, so numeric_service rules out a lookup by service name.
  auto [rec, endpoints] = co_await resolver.async_resolve(std::string(unbracketed(target.host)),
                                                          std::to_string(target.port), tcp::resolver::numeric_service,
                                                          kTuple);
  if (rec) co_return failed(rec);
  // The session is built before there is a connection, and `stream` refers to the TCP layer inside
  // it, so connect and handshake work on the very object that is returned.
  auto session = std::make_shared<WsSession>(WsStream(beast::tcp_stream(strand)));
  beast::tcp_stream& stream = beast::get_lowest_layer(session->ws);
  // The first address that accepts.
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) co_return failed(cec);
  // Small messages go out at once instead of being held back to be merged with later ones.
  stream.socket().set_option(tcp::no_delay(true));
  // Must be set before the handshake starts, which is the only phase Beast times here. Resolving
  // and the TCP connect are bounded by the caller's wait; idleness is left to the session's own
  // timer.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWsHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  session->ws.set_option(limits);
  // The request holds what the protocol needs and nothing of ours.
  session->ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  // The port is written even when it is the default, giving a Host such as `[::1]:80`.
  auto [hec] = co_await session->ws.async_handshake(target.host + ":" + std::to_string(target.port),
                                                    target.path_and_query, kTuple);
  if (hec) co_return failed(hec);
  co_return session;
}

Result<Value> ws_connect_config(const Value& config) {
  QX_TRY(url_text, object_field_string(config, "url", "net.connect() missing `url` field"));
  QX_TRY(settings, net_config_snapshot());
  // Parsed here as well as in ws_connect: a bad URL fails before the script thread blocks, and the
  // result supplies the peer text below.
  QX_TRY(target, ws_target(url_text));
  QX_TRY(events, net_event_sender());
  const std::chrono::milliseconds limit = io_default_timeout();
  QX_TRY(session, io_block_on(ws_connect(url_text), std::chrono::nanoseconds(limit)));
  // Bounds the queue by number of commands; the bytes are counted separately by the sender.
  auto queue = std::make_shared<WsWriteChannel>(session->ws.get_executor(), settings.write_queue);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  WsWriteSender writer(queue);
  // The table entry holds one copy of the sender and the tasks get the other. If the limit is
  // reached, returning here drops the new session with its socket.
  QX_TRY(id, ws_state().insert(WsConnectionEntry{writer, closed}, settings.connection_limit));
  // Until its read task ends, an open client keeps the script's event loop running.
  register_net_service();
  std::optional<std::chrono::milliseconds> idle;
  // Zero means no idle limit.
  if (settings.idle_ttl_ms != 0) idle = std::chrono::milliseconds(settings.idle_ttl_ms);
  Result<void> started = ws_start_connection_tasks(WsConnectionStart{
      std::nullopt, id, session, queue, std::move(writer), closed, target.host + ":" + std::to_string(target.port),
      events, settings.message_limit, idle, true});
  // Undoes the two steps above, or the entry would hold a place under the limit and the service
  // count would keep the event loop running.
  if (!started) {
    ws_state().remove(id);
    unregister_net_service();
    return err(std::move(started).error());
  }
  return Value::net_handle(Kind::WsSocket, url_text, id);
}

// ---- the methods of WsSocket values --------------------------------------------------------

namespace {

using WsMethod = Result<Value, VmError> (*)(const LibraryCall& call, uint64_t id);

// on_message, on_close and on_error: the connection's own callback record.
Result<Value, VmError> set_callback(const LibraryCall& call, uint64_t id, std::optional<Value> NetCallbacks::*field) {
  // An empty program for calls that carry none, made once and shared.
  static const Rc<Chunk> no_program = Chunk::create();
  if (call.vm.runs_only_when_called)
    return err(call.error(call.vm.not_after_call_message("ws." + std::string(call.name) + "()")));
  std::optional<Value> callback;
  if (!call.args.empty()) callback = Vm::normalize_callback(call.program ? *call.program : *no_program, call.args[0]);
  if (!callback) return err(call.error("ws." + std::string(call.name) + "() requires a function argument"));
  // The first setter called for a connection creates its record; the others fill in the same one.
  NetCallbacks& record = call.vm.ws_socket_callbacks[id];
  record.*field = std::move(callback);
  // Only on_message touches this flag, and setting it again without a second argument turns it
  // back to false.
  if (field == &NetCallbacks::on_message) record.binary = call.args.size() > 1 && call.args[1].is_truthy();
  // Returning the socket lets calls be chained.
  return call.receiver;
}

Result<Value, VmError> on_message(const LibraryCall& call, uint64_t id) {
  return set_callback(call, id, &NetCallbacks::on_message);
}
Result<Value, VmError> on_close(const LibraryCall& call, uint64_t id) {
  return set_callback(call, id, &NetCallbacks::on_close);
}
Result<Value, VmError> on_error(const LibraryCall& call, uint64_t id) {
  return set_callback(call, id, &NetCallbacks::on_error);
}

// Bytes and byte arrays go as binary messages, everything else as its text.
Result<Value, VmError> send(const LibraryCall& call, uint64_t id) {
  Result<void> sent;
  if (call.args.empty()) {
    // No argument sends an empty text message, not an error.
    sent = ws_send_text(id, std::string());
  } else if (const Value& data = call.args[0]; data.is(Kind::Bytes) || data.is(Kind::Array)) {
    Result<ByteView> bytes = value_to_bytes(data, "ws.send");
    if (!bytes) return err(call.error(std::move(bytes).error()));
    const std::span<const uint8_t> view = bytes->bytes();
    // Copied by length, so zero bytes inside the data survive.
    sent = ws_send_binary(id, std::string(reinterpret_cast<const char*>(view.data()), view.size()));
  } else {
    sent = ws_send_text(id, data.to_string());
  }
  if (!sent) return err(call.error(std::move(sent).error()));
  return Value::boolean(true);
}

// Taking the entry out means that only the first close finds it; later ones still return true. The
// flag is set before the default-made command, whose kind is Close, is queued.
Result<Value, VmError> close(const LibraryCall&, uint64_t id) {
  if (std::optional<WsConnectionEntry> entry = ws_state().take(id)) {
    entry->closed->store(true);
    // A full or closed queue is ignored: the write task also closes when its last sender goes.
    (void)entry->writer.channel().try_send(boost::system::error_code(), WsWriteCommand{});
  }
  push_net_event(WakeEvent{});
  return Value::boolean(true);
}

// `write` is another name for `send`.
constexpr std::pair<std::string_view, WsMethod> kWsSocketMethods[] = {
    {"on_message", on_message}, {"on_close", on_close}, {"on_error", on_error},
    {"send", send},             {"write", send},        {"close", close},
};

}  // namespace

// The method table is built on the first call and reused. The handle supplies just an id, so each
// method looks up the connection's state itself.
Result<Value, VmError> ws_socket_call_method(const LibraryCall& call) {
  static const LibraryMethodTable<WsMethod> table(kWsSocketMethods);
  if (const WsMethod method = table.find(call.name)) return method(call, call.receiver.as_net_handle().id);
  return err(call.no_method("ws socket"));
}

}  // namespace qx
