// A TCP server and client on loopback, run by the real runtime: the accept
// loop and the per-connection tasks on the I/O threads, the script side on
// the test's thread, plain sockets as the peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "net/event_dispatch.h"
#include "net/tcp.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A blocking peer socket.
struct Peer {
  int fd = -1;
  // The kernel completes the connection from the listen backlog, so the constructor can return
  // before the accept loop has taken the peer.
  explicit Peer(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};  // never reached when the code works
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void send_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
  // Reads until `n` bytes or the end of the stream.
  std::string receive(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      // 0 is the end of the stream and -1 an error or the timeout; both return what has come so
      // far. The result can also be longer than `n`, since a whole buffer is appended at a time.
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // True only for an orderly end: a timeout or a reset gives -1, and a byte still waiting gives 1
  // and is consumed.
  bool at_end() {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
  void close() {
    ::close(fd);
    // Keeps the destructor from closing the same number again, which may belong to another socket
    // by then.
    fd = -1;
  }
};

// A listening server with its accept loop running. It has no destructor that stops the loop, so
// each test ends it with tcp_server_close. The `closed` flag is shared by the table entry and the
// loop.
struct Server {
  uint64_t id = 0;
  uint16_t port = 0;
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);

  explicit Server(NetConfig config) {
    // Port 0 lets the system pick a free one, which is read back below for the peers to connect
    // to.
    auto acceptor = io_block_on(tcp_listen_bind("127.0.0.1:0"), 10s);
    EXPECT_TRUE(acceptor.ok()) << (acceptor.ok() ? "" : acceptor.error());
    if (!acceptor.ok()) return;
    port = (*acceptor)->local_endpoint().port();
    id = tcp_state().add_server(closed);
    // Registered before the loop starts, because the loop unregisters the service when it ends and
    // must find it counted.
    register_net_service();
    EXPECT_TRUE(io_spawn_on((*acceptor)->get_executor(),
                            tcp_accept_loop(*acceptor, *net_event_sender(), closed, id, config))
                    .ok());
  }
};

// The next event of `server`'s connections (the queue is process-wide:
// events of other tests' servers are skipped, as are Wake events).
NetEvent next_event(const Server& server) {
  // Data and close events carry only a connection id, so the ids seen in connect events are kept
  // between calls, per server. A connection whose connect event was not read through here is
  // treated as foreign.
  static std::map<uint64_t, std::set<uint64_t>> connections;
  std::set<uint64_t>& mine = connections[server.id];
  // One deadline for the whole search, so skipped events do not extend it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<NetEvent> e = next_net_event(end);
    if (!e) continue;
    // A match falls out of the chain to the return; the empty branches below do the same, and only
    // the last else goes on to the next event.
    if (auto* c = std::get_if<TcpConnectEvent>(&*e); c && c->server_id == server.id) mine.insert(c->connection_id);
    else if (auto* d = std::get_if<TcpDataEvent>(&*e); d && mine.count(d->connection_id)) {}
    else if (auto* x = std::get_if<TcpCloseEvent>(&*e); x && mine.count(x->connection_id)) {}
    else if (auto* r = std::get_if<TcpErrorEvent>(&*e);
             r && (r->server_id == server.id || (r->connection_id && mine.count(*r->connection_id)))) {}
    else continue;
    return std::move(*e);
  }
  // ASSERT cannot be used in a function that returns a value. The Wake returned instead fails the
  // caller's index check.
  ADD_FAILURE() << "no event came";
  return WakeEvent{};
}

std::string as_text(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }
// The span only borrows the string. A temporary made from a literal lives until the end of the
// full expression, which is long enough for a blocking write.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TcpServer, EchoesEveryByteInOrderAndReportsThePeersClose) {
  Server server{NetConfig{}};
  Peer peer(server.port);
  NetEvent connect = next_event(server);
  ASSERT_EQ(connect.index(), 0u);
  const auto& c = std::get<TcpConnectEvent>(connect);
  EXPECT_EQ(c.server_id, server.id);
  EXPECT_EQ(c.peer.rfind("127.0.0.1:", 0), 0u);
  // The connection's own task reads the data and turns it into events, so a direct read is
  // refused.
  Result<std::vector<uint8_t>> read = tcp_read_blocking(c.connection_id);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "tcp.read: use on_message to receive data from a server-accepted connection");

  std::string sent;
  // 8192 is not a multiple of 26 (the remainder is 2), so two full pieces in the wrong order would
  // shift the letters and show in the comparison.
  for (int i = 0; i < 20000; ++i) sent.push_back(char('a' + i % 26));
  peer.send_all(sent);
  std::string got;
  int pieces = 0;
  while (got.size() < sent.size()) {
    NetEvent e = next_event(server);
    ASSERT_EQ(e.index(), 1u);
    auto& d = std::get<TcpDataEvent>(e);
    EXPECT_LE(d.data.size(), 8192u);
    ++pieces;
    got += as_text(d.data);
    Result<uint64_t> w = tcp_write_blocking(d.connection_id, d.data);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(*w, d.data.size());
  }
  EXPECT_EQ(got, sent);
  // Two pieces of at most 8192 bytes carry 16384, so 20000 bytes need three or more.
  EXPECT_GE(pieces, 3);
  EXPECT_EQ(peer.receive(sent.size()), sent);

  peer.close();
  NetEvent closed = next_event(server);
  ASSERT_EQ(closed.index(), 2u);
  EXPECT_EQ(std::get<TcpCloseEvent>(closed).connection_id, c.connection_id);
  Result<uint64_t> after = tcp_write_blocking(c.connection_id, span_of("x"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "tcp.write: connection is closed");

  EXPECT_TRUE(tcp_server_close(server.id).ok());
  // The accept loop notices, removes the server and unregisters it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (has_event_services() && std::chrono::steady_clock::now() < end) (void)next_net_event(end);
  EXPECT_FALSE(has_event_services());
}

TEST(TcpServer, AScriptCloseEndsThePeersStreamWithoutACloseEvent) {
  Server server{NetConfig{}};
  Peer peer(server.port);
  NetEvent connect = next_event(server);
  ASSERT_EQ(connect.index(), 0u);
  const uint64_t id = std::get<TcpConnectEvent>(connect).connection_id;
  // The write comes before the close, so the peer must still get all three bytes and only then the
  // end of the stream.
  ASSERT_TRUE(tcp_client_call_method(id, "write", std::vector<Value>{Value::string("bye")}).ok());
  Result<Value> closed = tcp_client_call_method(id, "close", {});
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(tcp_client_call_method(id, "close", {}).ok());  // twice is fine
  EXPECT_EQ(peer.receive(3), "bye");
  EXPECT_TRUE(peer.at_end());
  peer.close();
  EXPECT_TRUE(tcp_server_close(server.id).ok());
  // Only the server's own end follows: no TcpClose for the connection.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (has_event_services() && std::chrono::steady_clock::now() < end) {
    std::optional<NetEvent> e = next_net_event(end);
    // The queue is read directly here, since next_event would fail on a quiet queue and skip the
    // Wake events that are expected.
    ASSERT_TRUE(!e || std::holds_alternative<WakeEvent>(*e)) << "event " << e->index();
  }
}

TEST(TcpServer, TheConnectionLimitDropsTheNextPeer) {
  NetConfig config;
  config.connection_limit = 1;
  Server server{config};
  Peer first(server.port);
  // Waiting for this event makes sure that the first peer holds the only place before the second
  // one connects.
  ASSERT_EQ(next_event(server).index(), 0u);
  Peer second(server.port);
  NetEvent e = next_event(server);
  ASSERT_EQ(e.index(), 3u);
  EXPECT_EQ(std::get<TcpErrorEvent>(e).message, "TCP connection limit of 1 has been reached");
  // The refused peer never got a connection id, so the error is tied to the server's id instead.
  EXPECT_EQ(std::get<TcpErrorEvent>(e).server_id, server.id);
  EXPECT_TRUE(second.at_end());
  EXPECT_TRUE(tcp_server_close(server.id).ok());
}

TEST(TcpServer, AnIdlePeerIsReportedThenClosed) {
  NetConfig config;
  config.idle_ttl_ms = 100;
  Server server{config};
  Peer peer(server.port);
  ASSERT_EQ(next_event(server).index(), 0u);
  // The order matters: the error gives the reason first, then the close event ends the connection
  // for the script.
  NetEvent e = next_event(server);
  ASSERT_EQ(e.index(), 3u);
  EXPECT_EQ(std::get<TcpErrorEvent>(e).message, "tcp: Connection idle for more than 100 milliseconds");
  EXPECT_EQ(next_event(server).index(), 2u);
  EXPECT_TRUE(peer.at_end());
  EXPECT_TRUE(tcp_server_close(server.id).ok());
}

TEST(TcpClient, ReadsWritesAndSeesTheEndOfTheStream) {
  Server server{NetConfig{}};
  auto stream = io_block_on(tcp_connect("127.0.0.1", std::to_string(server.port), "t", std::nullopt), 10s);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Both ends live in this process and in the same table under different ids: `id` is the client
  // end, `accepted` the server's. No task reads the client end, so tcp_read_blocking may.
  Result<uint64_t> id =
      tcp_state().insert(TcpConnectionEntry{*stream, std::nullopt, std::make_shared<std::atomic<bool>>(false)}, 10);
  ASSERT_TRUE(id.ok());
  NetEvent connect = next_event(server);
  ASSERT_EQ(connect.index(), 0u);
  const uint64_t accepted = std::get<TcpConnectEvent>(connect).connection_id;
  ASSERT_TRUE(tcp_write_blocking(*id, span_of("ping")).ok());
  NetEvent data = next_event(server);
  ASSERT_EQ(data.index(), 1u);
  EXPECT_EQ(as_text(std::get<TcpDataEvent>(data).data), "ping");
  ASSERT_TRUE(tcp_write_blocking(accepted, span_of("pong")).ok());
  std::string got;
  while (got.size() < 4) {
    Result<std::vector<uint8_t>> r = tcp_read_blocking(*id);
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty read means the end of the stream; without this check the loop would spin on it.
    ASSERT_FALSE(r->empty());
    got += as_text(*r);
  }
  EXPECT_EQ(got, "pong");
  ASSERT_TRUE(tcp_client_call_method(accepted, "close", {}).ok());
  // The end of the stream is a success with no bytes, and it stays so on a second read. Only
  // closing the connection on this side turns reads into an error.
  for (int i = 0; i < 2; ++i) {
    Result<std::vector<uint8_t>> end = tcp_read_blocking(*id);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->empty());
  }
  ASSERT_TRUE(tcp_client_call_method(*id, "close", {}).ok());
  Result<std::vector<uint8_t>> gone = tcp_read_blocking(*id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "tcp.read: connection is closed");
  EXPECT_TRUE(tcp_server_close(server.id).ok());
}

}  // namespace
}  // namespace qx
