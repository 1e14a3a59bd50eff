// What script code does with TCP connections: client connections opened by
// net.connect, read and written through synchronous waits; writes to
// server-accepted connections handed to their write task; the methods of
// TcpClient values.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp.h"
#include "value/utf8.h"
#include "vm/bytes_codec.h"

namespace qx {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the coroutines below can turn it into a message in their `Result`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Resolve, connect and wrap in sequence, with no time limit of its own; `tcp_connect` adds the
// limit by racing this coroutine against a timer.
asio::awaitable<Result<std::shared_ptr<TcpClientStream>>> connect_untimed(std::string host, std::string port,
                                                                          std::string target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // `numeric_service` means the port must be a number: "80" resolves, while a service name such as
  // "http" is an error.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kTuple);
  if (rec) co_return err(connect_error("tcp", target, rec));
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts, so `cec` is set only when none of them
  // did.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return err(connect_error("tcp", target, cec));
  error_code ignored;
  // Sends small writes at once rather than letting them be held back for coalescing. The
  // connection works without the option, so a failure to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<TcpClientStream>(std::move(socket));
}

asio::awaitable<Result<std::vector<uint8_t>>> tcp_read(std::shared_ptr<TcpClientStream> stream, uint64_t read_size) {
  if (stream->at_end.load()) co_return std::vector<uint8_t>();
  // At least one byte, since a read into an empty buffer would complete without receiving
  // anything, and at most 8192: a limit of 100 gives 100, a limit of 100000 gives 8192.
  std::vector<uint8_t> buffer(read_size == 0 ? 1 : std::min<uint64_t>(read_size, 8192));
  auto [ec, n] = co_await stream->socket.async_read_some(asio::buffer(buffer), kTuple);
  if (ec == asio::error::eof) {
    // The end of the stream is a successful empty result, not an error.
    stream->at_end.store(true);
    co_return std::vector<uint8_t>();
  }
  if (ec) co_return err(prefixed_error("tcp.read", ec));
  buffer.resize(n);
  co_return buffer;
}

// Takes `bytes` by value so that the coroutine frame owns the memory for as long as the write is
// pending.
asio::awaitable<Result<uint64_t>> tcp_write(std::shared_ptr<TcpClientStream> stream, std::vector<uint8_t> bytes) {
  // Every byte, not only what one write of the socket takes.
  auto [ec, n] = co_await asio::async_write(stream->socket, asio::buffer(bytes), kTuple);
  if (ec) co_return err(prefixed_error("tcp.write", ec));
  co_return static_cast<uint64_t>(n);
}

asio::awaitable<Result<Unit>> tcp_close(std::shared_ptr<TcpClientStream> stream) {
  error_code ec;
  // Ends only the sending direction; the socket itself closes when the last `shared_ptr` to the
  // stream goes. A peer that is already gone shows up as `not_connected`, which counts as closed.
  stream->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return err(prefixed_error("tcp.close", ec));
  co_return Unit{};
}

std::optional<std::chrono::nanoseconds> as_limit(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::nanoseconds(*timeout);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TcpClientStream>>> tcp_connect(std::string host, std::string port,
                                                                      std::string target,
                                                                      std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await connect_untimed(std::move(host), std::move(port), std::move(target));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  // Whichever side finishes first cancels the other. A refused connection is also a finish, so its
  // own error is returned at once instead of after the whole limit. The strings are copied, not
  // moved, because `target` is needed again for the time-out message.
  auto first = co_await (io_detail::as_optional(connect_untimed(host, port, target)) || timer.async_wait(kTuple));
  if (first.index() == 0 && std::get<0>(first)) co_return std::move(*std::get<0>(first));
  co_return err("net.connect(tcp): Connection `" + target + "` timed out, waited " + std::to_string(limit->count()) +
                " milliseconds");
}

Result<std::vector<uint8_t>> tcp_read_blocking(uint64_t connection_id) {
  QX_TRY(entry, tcp_state().connection_for(connection_id, "tcp.read"));
  if (entry.closed->load()) return err(closed_error("tcp.read", "connection"));
  // The data of an accepted connection is consumed by its read task, so a second reader here would
  // take bytes away from the message events.
  if (entry.accepted()) return err("tcp.read: use on_message to receive data from a server-accepted connection");
  QX_TRY(read_size, net_message_limit());
  // `entry` is a copy that shares ownership of the stream, so the stream outlives a removal from
  // the table during the wait.
  auto& stream = std::get<0>(entry.handle);
  std::lock_guard one_at_a_time(stream->operation);
  return io_block_on(tcp_read(stream, read_size), as_limit(entry.timeout));
}

Result<uint64_t> tcp_write_blocking(uint64_t connection_id, std::span<const uint8_t> bytes) {
  QX_TRY(limit, net_message_limit());
  // Checked before the table lookup, so an oversized write gets this error even on a closed
  // connection. A write of exactly `limit` bytes passes.
  if (bytes.size() > limit) return err(message_too_large_error("tcp.write", bytes.size(), limit));
  QX_TRY(entry, tcp_state().connection_for(connection_id, "tcp.write"));
  if (entry.closed->load()) return err(closed_error("tcp.write", "connection"));
  if (!entry.accepted()) {
    auto& stream = std::get<0>(entry.handle);
    std::lock_guard one_at_a_time(stream->operation);
    return io_block_on(tcp_write(stream, std::vector<uint8_t>(bytes.begin(), bytes.end())), as_limit(entry.timeout));
  }
  TcpWriteSender& sender = std::get<1>(entry.handle);
  // Writes left queued by earlier time-outs count too.
  std::optional<QueuedBytes> counted = sender.reserve(bytes.size(), write_queue_byte_cap(limit));
  // No reservation means either a closed channel or too many bytes queued; the channel's state
  // decides which error the script sees.
  if (!counted) {
    if (!sender.channel().is_open()) return err(closed_error("tcp.write", "connection"));
    return err(write_queue_full_error("tcp.write"));
  }
  TcpWriteCommand command{std::make_unique<TcpWriteData>()};
  // The reservation travels with the bytes, so a command left behind by a time-out stays counted
  // while it is queued.
  command.data->counted = std::move(*counted);
  command.data->bytes.assign(bytes.begin(), bytes.end());
  // The future must be taken before `try_send` moves the command, and the promise with it, away.
  std::future<Result<uint64_t>> answer = command.data->reply.get_future();
  if (!sender.channel().try_send(error_code(), std::move(command))) {
    if (!sender.channel().is_open()) return err(closed_error("tcp.write", "connection"));
    return err(write_queue_full_error("tcp.write"));
  }
  // Accepted connections are stored without a timeout of their own, so the I/O default applies.
  const std::chrono::milliseconds wait = io_default_timeout();
  // Waited for here, not through the runtime; the command stays queued on a
  // time-out and may still be written later.
  if (answer.wait_for(wait) != std::future_status::ready)
    return err("tcp.write: operation timed out after " + std::to_string(wait.count()) + " milliseconds");
  // `get` passes on the write task's own result, including its error text. It throws only when the
  // promise was destroyed unanswered.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The write task ended without answering.
    return err(closed_error("tcp.write", "connection"));
  }
}

namespace {

// False when the connection was closed already.
bool close_connection(uint64_t connection_id) {
  // Taken out under the table's lock, shut down after it: a slow shutdown
  // must not stall the accept loops.
  std::optional<TcpConnectionEntry> entry = tcp_state().take(connection_id);
  // `take` hands the entry to one caller only, so repeated or concurrent closes shut the
  // connection down once.
  if (!entry) return false;
  // Set before the shutdown: the read task of an accepted connection finds the flag already true
  // when it ends and then sends no close event.
  entry->closed->store(true);
  if (entry->accepted()) {
    // A full or closed queue is ignored: the task ends when its last sender goes.
    (void)std::get<1>(entry->handle).channel().try_send(error_code(), TcpWriteCommand{});
  } else {
    auto& stream = std::get<0>(entry->handle);
    // Waits for a read or write in progress on this stream to finish before shutting down.
    std::lock_guard one_at_a_time(stream->operation);
    (void)io_block_on(tcp_close(stream), std::chrono::nanoseconds(io_default_timeout()));
  }
  return true;
}

// Answers true and pushes the wake event even when the connection was closed already, unlike
// `release_tcp_client`, which pushes it only after a real close.
Value tcp_close_method(uint64_t connection_id) {
  close_connection(connection_id);
  push_net_event(WakeEvent{});
  return Value::boolean(true);
}

}  // namespace

void release_tcp_client(uint64_t connection_id) noexcept {
  try {
    if (close_connection(connection_id)) push_net_event(WakeEvent{});
  } catch (...) {
    // Only an allocation can fail here; the process's end closes the socket then.
  }
}

// `send` is an alias of `write` and reports its errors as "tcp.write". Arguments after the first
// are ignored.
Result<Value> tcp_client_call_method(uint64_t connection_id, std::string_view method, std::span<const Value> args) {
  if (method == "write" || method == "send") {
    ByteView bytes;  // no argument: nothing
    if (!args.empty()) {
      QX_TRY(converted, value_to_bytes(args[0], "tcp.write"));
      bytes = std::move(converted);
    }
    QX_TRY(written, tcp_write_blocking(connection_id, bytes.bytes()));
    return Value::integer(static_cast<int64_t>(written));
  }
  if (method == "read") {
    QX_TRY(bytes, tcp_read_blocking(connection_id));
    // Text is decoded per read, with no state carried to the next one; binary data belongs in
    // `read_bytes`, which skips the decoding.
    return Value::string(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  if (method == "read_bytes") {
    QX_TRY(bytes, tcp_read_blocking(connection_id));
    return bytes_to_value(std::move(bytes));
  }
  if (method == "close") return tcp_close_method(connection_id);
  return err("tcp client has no method `" + std::string(method) + "`");
}

}  // namespace qx
