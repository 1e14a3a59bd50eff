#pragma once
// TCP: the process-wide table of servers and connections, the tasks that
// serve a TCP server on the I/O runtime (accept loop, and a read task and a
// write task per accepted connection), and the client connections that
// script code reads and writes synchronously.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/runtime.h"
#include "net/config.h"
#include "net/events.h"
#include "net/socket_table.h"
#include "net/write_sender.h"

namespace qx {

// A client connection's stream; `operation` keeps one read, write or close
// at a time (each runs whole inside one synchronous wait).
struct TcpClientStream {
  explicit TcpClientStream(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  std::mutex operation;
  asio::ip::tcp::socket socket;
  // Set by the read that met the end of the stream: later reads answer at
  // once (after an empty read the socket's reactor waits for a readiness
  // change that never comes).
  std::atomic<bool> at_end{false};
};

struct TcpWriteData {
  std::vector<uint8_t> bytes;
  QueuedBytes counted;  // `bytes`, counted against the queue
  // The outcome: bytes written, or a message; dropped unanswered when the
  // write task ends first.
  std::promise<Result<uint64_t>> reply;
};
// Data, or Close when `data` is null.
struct TcpWriteCommand {
  std::unique_ptr<TcpWriteData> data;
  bool is_close() const noexcept { return !data; }
};
using TcpWriteChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, TcpWriteCommand)>;

using TcpWriteSender = WriteSender<TcpWriteChannel>;

struct TcpConnectionEntry {
  std::variant<std::shared_ptr<TcpClientStream>, TcpWriteSender> handle;
  std::optional<std::chrono::milliseconds> timeout;  // client connections only
  ClosedFlag closed;
  bool accepted() const noexcept { return handle.index() == 1; }
};

class TcpState : public SocketTable<TcpConnectionEntry> {
 public:
  TcpState() : SocketTable("TCP") {}
  // A copy of the entry, or "{operation}: connection is closed".
  Result<TcpConnectionEntry> connection_for(uint64_t connection_id, std::string_view operation);
};

TcpState& tcp_state();

// "host:port", an IPv6 host in brackets.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
// Splits "host:port" (host possibly bracketed); nothing when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

// ---- server side --------------------------------------------------------------
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::acceptor>>> tcp_listen_bind(std::string bind);
// A listener on `bind` (each resolved address in turn), on a strand of its
// own; failures name `kind` ("tcp", "ws") in the listen-error text.
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::acceptor>>> stream_listen_bind(std::string_view kind,
                                                                                     std::string bind);
// Cancels the acceptor's pending accept once `closed` is set (checked every 200 ms).
void watch_acceptor_closed(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor, ClosedFlag closed);
// The next connection, accepted onto a strand of its own (so its tasks never
// touch it at once): from `strand_for` when given, else on the acceptor's
// context; none once `closed` is set. An accept error goes to `report`, and
// the next try comes 50 ms later.
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next(
    asio::ip::tcp::acceptor& acceptor, const ClosedFlag& closed,
    const std::function<void(const boost::system::error_code&)>& report,
    const std::function<asio::any_io_executor()>& strand_for = {});
asio::awaitable<void> tcp_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, NetEventSender events,
                                      ClosedFlag closed, uint64_t server_id, NetConfig config);
// `close` of a TcpServer value.
Result<Value> tcp_server_close(uint64_t server_id);

// ---- client side ----------------------------------------------------------------
asio::awaitable<Result<std::shared_ptr<TcpClientStream>>> tcp_connect(std::string host, std::string port,
                                                                      std::string target,
                                                                      std::optional<std::chrono::milliseconds> limit);
Result<std::vector<uint8_t>> tcp_read_blocking(uint64_t connection_id);
Result<uint64_t> tcp_write_blocking(uint64_t connection_id, std::span<const uint8_t> bytes);
Result<Value> tcp_client_call_method(uint64_t connection_id, std::string_view method, std::span<const Value> args);
// What `close` does, when the last copy of a net.connect value goes; nothing
// once the connection is closed.
void release_tcp_client(uint64_t connection_id) noexcept;

}  // namespace qx
