// The WebSocket table and the two tasks of every connection: the read task
// turns whole messages into events and owns the closing step; the write task
// drains the connection's bounded queue. Both run on the stream's strand.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/event_room.h"
#include "net/ws.h"

namespace qx {

namespace {

namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The read buffer a connection keeps between messages.
constexpr size_t kKeptReadBuffer = 64 * 1024;

}  // namespace

// ---- the table -------------------------------------------------------------------

WsState& ws_state() {
  // Never destroyed: tasks on the I/O threads use it until the process ends.
  static WsState* state = new WsState();
  return *state;
}

// ---- sending from the script ----------------------------------------------------------

namespace {

Result<void> ws_send(uint64_t connection_id, WsWriteCommand command) {
  QX_TRY(limit, net_message_limit());
  if (command.payload.size() > limit) return err(message_too_large_error("ws.send", command.payload.size(), limit));
  const std::optional<WsConnectionEntry> entry = ws_state().find(connection_id);
  if (!entry || entry->closed->load()) return err(closed_error("ws.send", "socket"));
  WsWriteChannel& queue = entry->writer.channel();
  std::optional<QueuedBytes> counted = entry->writer.reserve(command.payload.size(), write_queue_byte_cap(limit));
  if (!counted) return err(queue.is_open() ? write_queue_full_error("ws.send") : closed_error("ws.send", "socket"));
  command.counted = std::move(*counted);
  if (queue.try_send(error_code(), std::move(command))) return {};
  if (!queue.is_open()) return err(closed_error("ws.send", "socket"));
  return err(write_queue_full_error("ws.send"));
}

}  // namespace

Result<void> ws_send_text(uint64_t connection_id, std::string text) {
  return ws_send(connection_id, WsWriteCommand{WsWriteCommand::Kind::Text, std::move(text), {}});
}

Result<void> ws_send_binary(uint64_t connection_id, std::string bytes) {
  return ws_send(connection_id, WsWriteCommand{WsWriteCommand::Kind::Binary, std::move(bytes), {}});
}

void push_ws_oversize_error(const NetEventSender& events, std::optional<uint64_t> server_id, uint64_t connection_id,
                            uint64_t length, uint64_t limit) {
  send_net_event(events, WsErrorEvent{message_too_large_error("ws.read", length, limit), server_id, connection_id});
}

// ---- reading ------------------------------------------------------------------------------

WsSession::WsSession(WsStream s)
    : ws(std::move(s)), last_frame(Clock::now()), idle_timer(ws.get_executor()), write_end(ws.get_executor()) {}

asio::awaitable<WsReadOutcome> ws_read_message(WsStream& ws, beast::flat_buffer& buffer, uint64_t limit) {
  buffer.clear();
  for (;;) {
    // Never more than one byte past the limit, whatever the peer announces:
    // the limit bounds what a peer can make us hold.
    const size_t room = static_cast<size_t>(limit + 1 - buffer.size());
    auto [ec, n] = co_await ws.async_read_some(buffer, room, kTuple);
    // Refused at a frame header that announced more than the limit: the
    // protocol has already sent its close with status 1009.
    if (ec == websocket::error::message_too_big) co_return WsReadOutcome{{}, true};
    if (ec) co_return WsReadOutcome{ec, false};
    if (buffer.size() > limit) co_return WsReadOutcome{{}, true};
    if (ws.is_message_done()) co_return WsReadOutcome{};
  }
}

namespace {

// Errors that only say the connection has ended.
bool is_end_of_connection(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::error::operation_aborted || ec == asio::error::not_connected;
}

// Our own idle limit (the protocol's own timer is off): every frame read
// moves `last_frame`; once it is `idle` old, the pending read is cancelled
// and the read task reports the idle limit.
asio::awaitable<void> watch_idle(std::shared_ptr<WsSession> session, std::chrono::milliseconds idle) {
  for (;;) {
    session->idle_timer.expires_at(session->last_frame + idle);
    co_await session->idle_timer.async_wait(kTuple);
    if (session->read_done) co_return;
    if (Clock::now() >= session->last_frame + idle) {
      session->idle_expired = true;
      beast::get_lowest_layer(session->ws).cancel();
      co_return;
    }
  }
}

asio::awaitable<void> ws_read_loop(WsConnectionStart p) {
  WsSession& s = *p.session;
  s.last_frame = Clock::now();
  // Pings are answered by the protocol implementation itself (with their
  // payload); here every control frame only counts as a sign of life.
  s.ws.control_callback([&s](websocket::frame_type, beast::string_view) { s.last_frame = Clock::now(); });
  if (p.idle) asio::co_spawn(s.ws.get_executor(), watch_idle(p.session, *p.idle), asio::detached);
  // One buffer for the connection's life; each event carries its own copy.
  beast::flat_buffer buffer;
  while (!p.closed->load()) {
    const WsReadOutcome r = co_await ws_read_message(s.ws, buffer, p.message_limit);
    s.last_frame = Clock::now();
    if (s.idle_expired) {
      send_net_event(p.events, WsErrorEvent{"ws: Connection idle for more than " + std::to_string(p.idle->count()) +
                                                " milliseconds",
                                            p.server_id, p.connection_id});
      break;
    }
    if (r.ec) {
      if (!is_end_of_connection(r.ec) && !p.closed->load())
        send_net_event(p.events, WsErrorEvent{"ws.read: " + r.ec.message(), p.server_id, p.connection_id});
      break;
    }
    if (r.oversize) {
      // A message refused at its header was never received: it is at least one byte over.
      const uint64_t length = std::max<uint64_t>(buffer.size(), p.message_limit + 1);
      push_ws_oversize_error(p.events, p.server_id, p.connection_id, length, p.message_limit);
      break;
    }
    const auto* data = static_cast<const uint8_t*>(buffer.cdata().data());
    // Named and moved: GCC 12 destroys a temporary in a co_await expression twice.
    NetEvent message = WsMessageEvent{p.connection_id, p.peer, std::vector<uint8_t>(data, data + buffer.size())};
    // A large message's buffer is not kept for the connection's life.
    if (buffer.capacity() > kKeptReadBuffer) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
    // Waits while the event queue holds its byte bound; a message that
    // cannot be delivered ends the connection.
    if (!co_await send_net_data(p.events, std::move(message), p.closed)) break;
  }
  // The closing step, in this order: whoever sets the flag first reports the
  // close, so WsClose comes at most once and never after the script's close.
  s.read_done = true;
  s.idle_timer.cancel();
  const bool was_closed = p.closed->exchange(true);
  ws_state().remove(p.connection_id);
  (void)p.writer.channel().try_send(error_code(), WsWriteCommand{});
  if (!was_closed) send_net_event(p.events, WsCloseEvent{p.connection_id, std::move(p.peer)});
  if (!p.registered) co_return;
  // The service keeps the script alive until the close frame has gone out:
  // released earlier, the script could exit while the frame is still queued.
  // A write that cannot finish (a peer that stopped reading) is given the
  // closing limit, then the connection is dropped under it.
  if (!s.write_done) {
    s.write_end.expires_after(p.closing_limit);
    (void)co_await s.write_end.async_wait(kTuple);
    if (!s.write_done) {
      error_code ignored;
      beast::get_lowest_layer(s.ws).socket().close(ignored);
    }
  }
  unregister_net_service();
}

// ---- writing ------------------------------------------------------------------------------

asio::awaitable<void> ws_write_loop(std::optional<uint64_t> server_id, uint64_t connection_id,
                                    std::shared_ptr<WsSession> session, std::shared_ptr<WsWriteChannel> queue,
                                    ClosedFlag closed, NetEventSender events, uint64_t message_limit) {
  WsStream& ws = session->ws;
  for (;;) {
    // A closed queue (every sender gone) ends the connection like Close:
    // closing the queue drops what it still held, a queued Close included.
    auto [qec, command] = co_await queue->async_receive(kTuple);
    if (qec || command.kind == WsWriteCommand::Kind::Close) {
      closed->store(true);
      // A close frame without status code; the peer's reply is awaited for
      // at most the closing limit (the stream's handshake time-out).
      if (!session->idle_expired && ws.is_open()) co_await ws.async_close(websocket::close_code::none, kTuple);
      break;
    }
    if (closed->load()) continue;  // dropped; the Close behind it still comes
    error_code ec;
    if (command.kind == WsWriteCommand::Kind::Pong) {
      std::tie(ec) = co_await ws.async_pong(websocket::ping_data(command.payload.substr(0, 125)), kTuple);
    } else {
      ws.text(command.kind == WsWriteCommand::Kind::Text);
      // While a message goes out, a frame over the limit is left to the read
      // task's own check: refused at its header, the protocol would hold its
      // close until this write ends, for ever if the peer stopped reading.
      ws.read_message_max(0);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(command.payload), kTuple);
      ws.read_message_max(message_limit);
    }
    if (ec) {
      // A stream the peer or the read task has already ended is the read
      // task's to report.
      if (session->idle_expired || session->read_done || is_end_of_connection(ec)) break;
      closed->store(true);
      send_net_event(events, WsErrorEvent{"ws.write: " + ec.message(), server_id, connection_id});
      break;
    }
  }
  // Later offers find the queue closed.
  queue->close();
  session->write_done = true;
  session->write_end.cancel();
}

}  // namespace

Result<void> ws_start_connection_tasks(WsConnectionStart start) {
  WsStream& ws = start.session->ws;
  // The opening handshake is done: from here the protocol's own timer only
  // bounds the closing handshake. No idle limit or keep-alive pings of its
  // own; the read task keeps the idle limit.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = start.closing_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.auto_fragment(false);
  // A frame whose header announces more than the message limit is refused
  // there, with a close of status 1009, before any of its payload is waited
  // for (a peer could announce up to 2^63 bytes and send them slowly).
  ws.read_message_max(start.message_limit);
  const asio::any_io_executor strand = ws.get_executor();
  if (Result<void> w = io_spawn_on(strand, ws_write_loop(start.server_id, start.connection_id, start.session,
                                                         start.queue, start.closed, start.events,
                                                         start.message_limit));
      !w)
    return err("ws.socket: failed to start the write task: " + w.error());
  if (Result<void> r = io_spawn_on(strand, ws_read_loop(std::move(start))); !r)
    return err("ws.socket: failed to start the read task: " + r.error());
  return {};
}

}  // namespace qx
