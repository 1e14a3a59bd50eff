// WebSocket intake is outside input: the bytes a client sends to a server,
// the upgrade request and then frames. Each input is written into a loopback
// connection whose other end runs the server handshake on the route "/ws"
// and reads messages under a 1024-byte limit until the stream ends, checking
// that no message beyond the limit is ever held.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "net/ws.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr uint64_t kLimit = 1024;
// Far below a loopback socket's buffer, so writing the input never blocks.
constexpr size_t kMaxInput = 64 * 1024;

asio::awaitable<void> serve(tcp::socket socket) {
  qx::WsStream ws(qx::beast::tcp_stream(std::move(socket)));
  qx::Result<void> accepted = co_await qx::ws_accept_handshake(ws, "/ws", std::chrono::seconds(2));
  if (!accepted) co_return;
  ws.read_message_max(0);
  qx::beast::flat_buffer buffer;
  for (;;) {
    const qx::WsReadOutcome r = co_await qx::ws_read_message(ws, buffer, kLimit);
    if (r.oversize) {
      if (buffer.size() != kLimit + 1) qx::fuzz::fail("an oversized message is not held at limit + 1 bytes");
      co_return;
    }
    if (r.ec) co_return;
    if (buffer.size() > kLimit) qx::fuzz::fail("a message beyond the limit was delivered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context context;
  static tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(acceptor.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    qx::fuzz::fail("no loopback connection");
  tcp::socket server(context);
  acceptor.accept(server);
  size = std::min(size, kMaxInput);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::send(client, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::shutdown(client, SHUT_WR);
  asio::co_spawn(context, serve(std::move(server)), asio::detached);
  context.run();
  context.restart();
  // Closed with a reset: a run makes tens of thousands of connections, and
  // their TIME_WAIT entries would use up the loopback's ephemeral ports.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  return 0;
}
