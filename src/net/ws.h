#pragma once
// WebSocket: the process-wide table of servers and connections, the read and
// write tasks that drive every connection (server-accepted or opened by a
// script), the server's accept and handshake tasks, the client connect, and
// the methods of WsSocket values. The protocol itself is Boost.Beast's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "io/runtime.h"
#include "net/config.h"
#include "net/connection_wave.h"
#include "net/events.h"
#include "net/socket_table.h"
#include "net/tcp.h"
#include "net/write_sender.h"
#include "vm/library.h"

namespace qx {

namespace beast = boost::beast;
using WsStream = beast::websocket::stream<beast::tcp_stream>;

// The opening handshake of either side must finish within this.
inline constexpr std::chrono::seconds kWsHandshakeLimit{30};
// After our close frame, the peer's reply is awaited this long before the
// connection is dropped, so a silent peer cannot keep a client (and the
// script's event loop) alive.
inline constexpr std::chrono::seconds kWsClosingLimit{5};

struct WsWriteCommand {
  enum class Kind : uint8_t { Text = 0, Binary = 1, Pong = 2, Close = 3 };
  Kind kind = Kind::Close;
  std::string payload;  // the message's bytes; empty for Close
  QueuedBytes counted;  // a script's message: its bytes, counted against the queue
};
using WsWriteChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, WsWriteCommand)>;
using WsWriteSender = WriteSender<WsWriteChannel>;

struct WsConnectionEntry {
  WsWriteSender writer;
  ClosedFlag closed;
};

// Shaped as the TCP table; its own ids and limit count.
class WsState : public SocketTable<WsConnectionEntry> {
 public:
  WsState() : SocketTable("WebSocket") {}
};

WsState& ws_state();

// ---- a connection ------------------------------------------------------------------
// What the two tasks of one connection share. Everything here is touched only
// on the stream's strand.
struct WsSession {
  explicit WsSession(WsStream s);
  // First, so that it counts the connection gone after all the rest.
  ConnectionWave wave;
  WsStream ws;
  // Restarted by every frame received, control frames included.
  std::chrono::steady_clock::time_point last_frame;
  asio::steady_timer idle_timer;
  bool idle_expired = false;
  bool read_done = false;
  // Set by the write task as it ends; `write_end` is cancelled then, so a
  // read task waiting for that end wakes at once.
  bool write_done = false;
  asio::steady_timer write_end;
};

// "ws.send" for both: the message is queued, never waited for.
Result<void> ws_send_text(uint64_t connection_id, std::string text);
Result<void> ws_send_binary(uint64_t connection_id, std::string bytes);
void push_ws_oversize_error(const NetEventSender& events, std::optional<uint64_t> server_id, uint64_t connection_id,
                            uint64_t length, uint64_t limit);

// How reading one message ended.
struct WsReadOutcome {
  boost::system::error_code ec;
  bool oversize = false;  // stopped at limit + 1 bytes, which `buffer` holds
};
// Reads the next whole message into `buffer` (cleared first), holding at
// most limit + 1 bytes of it.
asio::awaitable<WsReadOutcome> ws_read_message(WsStream& ws, beast::flat_buffer& buffer, uint64_t limit);

struct WsConnectionStart {
  std::optional<uint64_t> server_id;  // absent for a client connection
  uint64_t connection_id;
  std::shared_ptr<WsSession> session;
  std::shared_ptr<WsWriteChannel> queue;
  WsWriteSender writer;
  ClosedFlag closed;
  std::string peer;
  NetEventSender events;
  uint64_t message_limit;
  std::optional<std::chrono::milliseconds> idle;
  bool registered;  // a client connection: one network service until both tasks end
  // How long our close frame waits for the peer's reply, and how long a
  // client's read task, once ended, waits for the write task before the
  // connection is dropped.
  std::chrono::milliseconds closing_limit = kWsClosingLimit;
};
// Starts the write task, then the read task, on the stream's strand; the
// failure text says which one the runtime refused.
Result<void> ws_start_connection_tasks(WsConnectionStart start);

// ---- servers -------------------------------------------------------------------------
// The server half of the opening handshake, bounded by `limit`: reads the
// upgrade request, answers a path other than `route` with 404, else accepts.
// The error is the text that follows "ws.accept: Handshake failed: ".
asio::awaitable<Result<void>> ws_accept_handshake(WsStream& ws, std::string route, std::chrono::milliseconds limit);
// net.listen with type ws.
Result<Value> ws_listen(const Value& config);
// `close` of a WsServer value.
Result<Value> ws_server_close(uint64_t server_id);

// ---- clients and the script side -------------------------------------------------------
// The client half: TCP to the first address that accepts, then the opening
// handshake for the URL's path and query with "host:port" as Host.
asio::awaitable<Result<std::shared_ptr<WsSession>>> ws_connect(std::string url_text);
// net.connect with type ws.
Result<Value> ws_connect_config(const Value& config);
Result<Value, VmError> ws_socket_call_method(const LibraryCall& call);

}  // namespace qx
