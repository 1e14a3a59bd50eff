// The WebSocket table, the script's send path and the server handshake's
// time limit, on the real runtime. Whole connections against Python peers
// are in tests/net/run-ws-tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ws.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

struct QueuedEntry {
  std::shared_ptr<WsWriteChannel> queue;
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = 0;
  // A connection without tasks: what is queued stays in the queue.
  explicit QueuedEntry(size_t capacity) {
    queue = std::make_shared<WsWriteChannel>((*io_runtime())->context().get_executor(), capacity);
    Result<uint64_t> inserted = ws_state().insert(WsConnectionEntry{WsWriteSender(queue), closed}, 1000);
    EXPECT_TRUE(inserted.ok());
    id = inserted.ok() ? *inserted : 0;
  }
  ~QueuedEntry() { ws_state().remove(id); }
  size_t queued() { return queue->is_open() && queue->ready() ? 1 : 0; }
};

std::string error_of(const Result<void>& r) { return r.ok() ? std::string("ok") : r.error(); }

TEST(WsState, LimitCountsConnectionsOnlyAndIdsAreSeparateSeries) {
  WsState table;
  auto entry = [] {
    return WsConnectionEntry{
        WsWriteSender(std::make_shared<WsWriteChannel>((*io_runtime())->context().get_executor(), 1)),
        std::make_shared<std::atomic<bool>>(false)};
  };
  EXPECT_EQ(table.add_server(std::make_shared<std::atomic<bool>>(false)), 1u);
  ASSERT_EQ(*table.insert(entry(), 2), 1u);
  ASSERT_EQ(*table.insert(entry(), 2), 2u);
  Result<uint64_t> third = table.insert(entry(), 2);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "WebSocket connection limit of 2 has been reached");
  table.remove(1);
  // A freed place is taken again, under a new id.
  EXPECT_EQ(*table.insert(entry(), 2), 3u);
  EXPECT_EQ(table.add_server(std::make_shared<std::atomic<bool>>(false)), 2u);
  EXPECT_TRUE(table.close_server(2));
  table.remove_server(2);
  EXPECT_FALSE(table.close_server(2));
}

TEST(WsSend, LimitQueueAndClosedAnswers) {
  const uint64_t limit = *net_message_limit();
  QueuedEntry c(1);
  // One byte over the limit is refused before anything is queued.
  EXPECT_EQ(error_of(ws_send_text(c.id, std::string(limit + 1, 'x'))),
            "ws.send: message size of " + std::to_string(limit + 1) + " bytes exceeds the " + std::to_string(limit) +
                "-byte limit");
  EXPECT_EQ(c.queued(), 0u);
  EXPECT_EQ(error_of(ws_send_binary(c.id, std::string(limit, 'x'))), "ok");
  EXPECT_EQ(error_of(ws_send_text(c.id, "more")), "ws.send: write queue is full");
  c.closed->store(true);
  EXPECT_EQ(error_of(ws_send_text(c.id, "x")), "ws.send: socket is closed");

  QueuedEntry ended(4);
  ended.queue->close();  // the write task has gone
  EXPECT_EQ(error_of(ws_send_text(ended.id, "x")), "ws.send: socket is closed");
  EXPECT_EQ(error_of(ws_send_text(UINT64_MAX, "x")), "ws.send: socket is closed");
}

// A loopback pair: the accepted end as a WebSocket stream, the other a plain socket.
struct Pair {
  int peer = -1;
  std::shared_ptr<WsSession> session;
  // `peer_buffer`: the peer's receive buffer in bytes, 0 for the system's.
  explicit Pair(int peer_buffer = 0) {
    asio::io_context& context = (*io_runtime())->context();
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer_buffer > 0) {
      EXPECT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peer_buffer, sizeof peer_buffer), 0);
    }
    // No read of the peer's waits for ever.
    const timeval limit{5, 0};
    EXPECT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    asio::ip::tcp::socket accepted(asio::make_strand(context));
    acceptor.accept(accepted);
    session = std::make_shared<WsSession>(WsStream(beast::tcp_stream(std::move(accepted))));
  }
  ~Pair() { ::close(peer); }
  void send(std::string_view s) { ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // `n` bytes from the peer's side; fewer when the connection ends or the read times out.
  std::string receive(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      const ssize_t k = ::recv(peer, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, size_t(k));
    }
    return got;
  }
  // The upgrade of "/ws" done, the 101 answer taken off the peer's side.
  void upgrade() {
    send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    Result<void> r = handshake(5s);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const std::string more = receive(1);
      ASSERT_EQ(more.size(), 1u) << answer;
      answer += more;
    }
  }
  Result<void> handshake(std::chrono::milliseconds limit) {
    auto run = [](std::shared_ptr<WsSession> s, std::chrono::milliseconds limit) -> asio::awaitable<Result<Unit>> {
      // On the socket's strand, as the server runs it: the stream's timer
      // handler runs there too.
      auto on_strand = [](std::shared_ptr<WsSession> s, std::chrono::milliseconds limit) -> asio::awaitable<Result<void>> {
        co_return co_await ws_accept_handshake(s->ws, "/ws", limit);
      };
      Result<void> r = co_await asio::co_spawn(s->ws.get_executor(), on_strand(s, limit), asio::use_awaitable);
      if (!r) co_return err(std::move(r).error());
      co_return Unit{};
    };
    Result<Unit> r = io_block_on(run(session, limit), std::chrono::nanoseconds(10s));
    if (!r) return err(std::move(r).error());
    return {};
  }
};

TEST(WsHandshake, AnUnfinishedRequestIsDroppedAtTheLimit) {
  Pair p;
  p.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
  const auto start = std::chrono::steady_clock::now();
  Result<void> r = p.handshake(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the opening handshake exceeded 300 milliseconds");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  char c;
  EXPECT_EQ(::recv(p.peer, &c, 1, 0), 0) << "the connection stays open";
}

TEST(WsHandshake, AcceptsTheRouteWithAnyQuery) {
  Pair p;
  p.send(
      "GET /ws?a=/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  Result<void> r = p.handshake(5s);
  ASSERT_TRUE(r.ok()) << r.error();
  char buf[512];
  const ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string answer(buf, size_t(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  // RFC 6455's example key and its accept value.
  EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
}

// The session's two tasks started as for a client connection (one network
// service), its queue kept by the test.
struct ClientTasks {
  std::shared_ptr<WsWriteChannel> queue;
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = 0;
  void start(Pair& p, uint64_t message_limit, std::chrono::milliseconds closing_limit,
             const std::function<void(ClientTasks&)>& before_start) {
    queue = std::make_shared<WsWriteChannel>(p.session->ws.get_executor(), 4);
    WsWriteSender writer(queue);
    Result<uint64_t> inserted = ws_state().insert(WsConnectionEntry{writer, closed}, 1000);
    ASSERT_TRUE(inserted.ok());
    id = *inserted;
    Result<NetEventSender> events = net_event_sender();
    ASSERT_TRUE(events.ok());
    before_start(*this);
    register_net_service();
    WsConnectionStart start{std::nullopt, id, p.session, queue, std::move(writer), closed, "peer", *events,
                            message_limit, std::nullopt, true};
    start.closing_limit = closing_limit;
    ASSERT_TRUE(ws_start_connection_tasks(std::move(start)).ok());
  }
  // What the script's close does.
  void close() {
    ws_state().remove(id);
    closed->store(true);
    EXPECT_TRUE(queue->try_send(boost::system::error_code(), WsWriteCommand{}));
  }
};

// Polls the count of network services until it is zero; how long that took.
std::optional<std::chrono::steady_clock::duration> services_end_within(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (has_network_services()) {
    if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::steady_clock::now() - start;
}

// A masked client frame with a payload of under 126 bytes.
std::string client_frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += char(0x80 | opcode);
  f += char(0x80 | payload.size());
  f += std::string(4, '\0');  // the zero mask leaves the payload as it is
  f += payload;
  return f;
}

TEST(WsClientService, HeldUntilTheWriteTaskHasEnded) {
  ASSERT_FALSE(has_network_services()) << "the test counts services from none";
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.upgrade());
  // Closed by the script before the read task first looks: it goes straight
  // to its closing step while the close frame is still to be sent.
  ClientTasks c;
  ASSERT_NO_FATAL_FAILURE(c.start(p, 1024, 10s, [](ClientTasks& t) { t.close(); }));
  EXPECT_EQ(p.receive(2), std::string("\x88\x00", 2)) << "a close frame without status code";
  // Both tasks have run as far as they can on the strand: the read task's
  // closing step is done, the write task awaits the peer's reply.
  std::promise<void> drained;
  asio::post(p.session->ws.get_executor(), [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(has_network_services()) << "released before the close handshake ended";
  // The reply, and the end of the peer's side, which the server side awaits.
  p.send(client_frame(0x8, ""));
  ::shutdown(p.peer, SHUT_WR);
  const auto took = services_end_within(5s);
  ASSERT_TRUE(took.has_value()) << "the service was never released";
  EXPECT_EQ(p.receive(1), "") << "the connection ends";
}

TEST(WsClientService, ReleasedAtTheClosingLimitWhenTheWriteCannotFinish) {
  ASSERT_FALSE(has_network_services()) << "the test counts services from none";
  Pair p(4096);  // a peer that reads nothing from here on
  ASSERT_NO_FATAL_FAILURE(p.upgrade());
  ClientTasks c;
  ASSERT_NO_FATAL_FAILURE(c.start(p, 4, 300ms, [](ClientTasks&) {}));
  EXPECT_TRUE(c.queue->try_send(boost::system::error_code(),
                                WsWriteCommand{WsWriteCommand::Kind::Binary, std::string(16 << 20, 'x'), {}}));
  // The write is under way once the first bytes arrive.
  char byte;
  ASSERT_EQ(::recv(p.peer, &byte, 1, MSG_PEEK), 1);
  // A message over the limit ends the read task while the write is stuck.
  p.send(client_frame(0x1, "too long"));
  const auto took = services_end_within(5s);
  ASSERT_TRUE(took.has_value()) << "a stuck write kept the service for ever";
  EXPECT_GE(*took, 200ms) << "the write task was not waited for";
}

}  // namespace
}  // namespace qx
