#pragma once
// TCP: the process-wide table of servers and connections, the tasks that
// serve a TCP server on the I/O runtime (accept loop, and a read task and a
// write task per accepted connection), and the client connections that
// script code reads and writes synchronously.
#include <atomic>
#include <chrono>
#include <cstdint>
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

namespace qx {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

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

// A sending end of an accepted connection's write queue. The queue closes
// when the last copy is gone, which ends the write task.
class TcpWriteSender {
 public:
  explicit TcpWriteSender(std::shared_ptr<TcpWriteChannel> channel)
      : token_(std::make_shared<Token>(std::move(channel))) {}
  TcpWriteChannel& channel() const { return *token_->channel; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<TcpWriteChannel> c) : channel(std::move(c)) {}
    ~Token() { channel->close(); }
    std::shared_ptr<TcpWriteChannel> channel;
  };
  std::shared_ptr<Token> token_;
};

struct TcpConnectionEntry {
  std::variant<std::shared_ptr<TcpClientStream>, TcpWriteSender> handle;
  std::optional<std::chrono::milliseconds> timeout;  // client connections only
  ClosedFlag closed;
  bool accepted() const noexcept { return handle.index() == 1; }
};

class TcpState {
 public:
  // Connection id, or "TCP connection limit of {} has been reached".
  Result<uint64_t> insert(TcpConnectionEntry entry, uint64_t limit);
  void remove(uint64_t connection_id);
  // The entry taken out of the table (close), if it was there.
  std::optional<TcpConnectionEntry> take(uint64_t connection_id);
  // A copy of the entry, or "{operation}: connection is closed".
  Result<TcpConnectionEntry> connection_for(uint64_t connection_id, std::string_view operation);
  uint64_t add_server(ClosedFlag closed);
  void remove_server(uint64_t server_id);
  // Sets the server's closed flag; false when it is gone already.
  bool close_server(uint64_t server_id);
  size_t connection_count();

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, ClosedFlag> servers_;
  std::unordered_map<uint64_t, TcpConnectionEntry> connections_;
  uint64_t next_server_id_ = 1;
  uint64_t next_connection_id_ = 1;
};

TcpState& tcp_state();

// "host:port", an IPv6 host in brackets.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
// Splits "host:port" (host possibly bracketed); nothing when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

// ---- server side --------------------------------------------------------------
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::acceptor>>> tcp_listen_bind(std::string bind);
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

}  // namespace qx
