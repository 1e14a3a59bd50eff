// UDP sockets on loopback, run by the real runtime: the receive loop on the
// I/O threads, sends and closes from the test's thread as a script would
// make them, plain sockets as the peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/event_dispatch.h"
#include "net/udp.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A blocking datagram socket bound to a loopback address.
struct Peer {
  int fd = -1;
  int family;
  uint16_t port = 0;
  // Binds to port 0 and reads the chosen port back. The parameter hides the member of the same
  // name, but address() uses the member, which is already set when the body runs.
  explicit Peer(int family = AF_INET) : family(family) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a = address(0);
    // The size of the whole storage is passed for both families; Linux accepts a length greater
    // than the family needs.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    timeval tv{20, 0};  // never reached when the code works
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd); }
  sockaddr_storage address(uint16_t p) const {
    sockaddr_storage s{};
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(s);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(p);
      a.sin6_addr = in6addr_loopback;
    }
    return s;
  }
  // The same form in which the receive loop reports a sender and in which send takes a
  // destination, with brackets around an IPv6 address.
  std::string text() const { return (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port); }
  void send_to(uint16_t p, const std::string& data) {
    sockaddr_storage a = address(p);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(data.size()));
  }
  // The next datagram, or nothing within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = 20s) {
    // Split into seconds and microseconds: 200 ms becomes 0 and 200000. A wait of 0 would switch
    // the timeout off and block without limit.
    timeval tv{time_t(wait.count() / 1000), suseconds_t(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the payload of any ordinary UDP datagram, so nothing is cut on this side.
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Unlike on a stream, 0 is not an end but an empty datagram, which is returned as an empty
    // string.
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
};

// A bound UDP socket entered in the process-wide table. There is no destructor that removes it, so
// a test closes or removes it by its id.
struct Bound {
  uint64_t id = 0;
  uint16_t port = 0;
  UdpSocketRef socket;
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);
  // With `buffer`, the receive loop runs as net.listen starts it.
  explicit Bound(std::string bind = "127.0.0.1:0", std::optional<uint64_t> buffer = std::nullopt) {
    Result<UdpSocketRef> s = io_block_on(udp_bind(bind), 10s);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    if (!s.ok()) return;
    socket = *s;
    port = socket->local_endpoint().port();
    // The loop reports its events under this id, so the insert comes before the spawn.
    id = *udp_state().insert(socket, std::nullopt, closed, 4096);
    // Without a loop no service is registered either, so such a socket does not hold up
    // wait_for_loops_to_end, and what is sent to it stays unread.
    if (!buffer) return;
    register_net_service();
    EXPECT_TRUE(io_spawn_on(socket->get_executor(),
                            udp_recv_loop(socket, closed, id, *net_event_sender(), *buffer))
                    .ok());
  }
};

// Goes through the method call that a script would use, so the checks of argument count and method
// name are covered too.
Result<Value> call(uint64_t id, std::string_view method, std::vector<Value> args = {}) {
  return udp_socket_call_method(id, method, args);
}

// Folds both outcomes into one text to compare: a result of 5 becomes "<ok 5>", an error stays as
// it is.
std::string error_of(const Result<Value>& r) { return r.ok() ? "<ok " + r->to_string() + ">" : r.error(); }

// The next event of socket `id` (the queue is process-wide: other events are skipped).
std::optional<NetEvent> next_event(uint64_t id, std::chrono::milliseconds wait = 20s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<NetEvent> e = next_net_event(end);
    if (!e) continue;
    // Error events are returned as well as data, so a caller checks the index before using
    // std::get.
    if (auto* d = std::get_if<UdpDataEvent>(&*e); d && d->socket_id == id) return e;
    if (auto* x = std::get_if<UdpErrorEvent>(&*e); x && x->socket_id == id) return e;
  }
  // Not a failure in itself: some tests expect that nothing comes.
  return std::nullopt;
}

// Drains the queue until every receive loop has ended.
void wait_for_loops_to_end() {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (has_event_services() && std::chrono::steady_clock::now() < end) (void)next_net_event(end);
  // Fails when the 20 seconds ran out with a service still registered.
  EXPECT_FALSE(has_event_services());
}

TEST(UdpState, IdsCountUpAndTheLimitCountsOpenSockets) {
  UdpState& state = udp_state();
  // The table is shared by the process, so the limit is set from its present size: two more fit
  // and a third is refused.
  const uint64_t limit = state.size() + 2;
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  // A null socket will do, since only the table's bookkeeping is used here.
  Result<uint64_t> a = state.insert(nullptr, std::nullopt, flag(), limit);
  Result<uint64_t> b = state.insert(nullptr, std::string("127.0.0.1:9"), flag(), limit);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GE(*a, 1u);
  EXPECT_EQ(*b, *a + 1);
  Result<uint64_t> refused = state.insert(nullptr, std::nullopt, flag(), limit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "UDP socket limit of " + std::to_string(limit) + " has been reached");
  EXPECT_EQ(state.find(*b)->peer, "127.0.0.1:9");
  state.remove(*a);
  state.remove(*a);  // a missing id is ignored
  // With a = 1 and b = 2, the refused insert takes nothing and removing 1 frees a place but not
  // its number, so this one gets 3.
  Result<uint64_t> c = state.insert(nullptr, std::nullopt, flag(), limit);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, *b + 1) << "a refused insert takes no id, a removed one is not given again";
  state.remove(*b);
  state.remove(*c);
}

TEST(UdpSend, ChecksTheSocketBeforeTheSizeAndNeedsADestinationWhenBound) {
  Bound bound;
  Peer peer;
  const Value to = Value::string(peer.text());
  // One byte over the limit of 1048576.
  const Value too_big = Value::string(std::string(1048577, 'x'));
  struct Case {
    std::vector<Value> args;
    std::string outcome;  // the error, or "<ok N>"
  };
  // These run in order on one open socket. A null message counts as an empty one, and an address
  // without a port is refused as invalid.
  const Case open_cases[] = {
      {{Value::string("x")}, "udp.send: destination address is required"},
      {{Value::string("x"), Value::string("")}, "udp.send: destination address is required"},
      {{too_big, to}, "udp.send: message size of 1048577 bytes exceeds the 1048576-byte limit"},
      {{Value::string("hello"), to}, "<ok 5>"},
      {{Value::null(), to}, "<ok 0>"},
      {{Value::string("x"), Value::string("127.0.0.1")}, "udp.send: invalid address or parameters (Invalid argument (os error 22))"},
  };
  for (const Case& c : open_cases) EXPECT_EQ(error_of(call(bound.id, "send", c.args)), c.outcome);
  EXPECT_EQ(peer.receive(), "hello");
  // The datagram of the null message: sending 0 bytes still sends something.
  EXPECT_EQ(peer.receive(), "");
  EXPECT_EQ(peer.receive(200ms), std::nullopt) << "a refused send sent something";

  // Closing pushes one Wake, only while the socket is still there.
  NetEventQueue* queue = *net_event_queue();
  // The queue is shared, so the Wake is counted as a difference from this value.
  const uint64_t sent_before = queue->sent.load();
  EXPECT_EQ(error_of(call(bound.id, "close")), "<ok true>");
  EXPECT_TRUE(bound.closed->load());
  EXPECT_EQ(queue->sent.load(), sent_before + 1);
  EXPECT_EQ(error_of(call(bound.id, "close")), "<ok true>");
  EXPECT_EQ(queue->sent.load(), sent_before + 1);
  // The size error and the missing arguments must not show here: once the socket is closed, that
  // answer comes before the other checks.
  for (const std::vector<Value>& args : {std::vector<Value>{too_big, to}, std::vector<Value>{Value::string("x"), to},
                                         std::vector<Value>{}})
    EXPECT_EQ(error_of(call(bound.id, "send", args)), "udp.send: socket is closed");
  // An id that is not in the table gets the same answers as a closed socket.
  EXPECT_EQ(error_of(call(987654321, "send", {Value::string("x"), to})), "udp.send: socket is closed");
  EXPECT_EQ(error_of(call(987654321, "close")), "<ok true>");
  EXPECT_EQ(error_of(call(bound.id, "bind", {to})), "udp socket has no method `bind`");
  EXPECT_EQ(peer.receive(200ms), std::nullopt);
}

TEST(UdpRecvLoop, ReportsEachDatagramWithItsSenderAndCutsToTheBuffer) {
  struct Case {
    int family;
    uint64_t buffer;
    size_t sent;
    // The number of bytes the event should hold: the smaller of `sent` and the buffer, where the
    // buffer is kept between 1 and 65507.
    size_t delivered;
  };
  // With a buffer of 100, a datagram of 150 bytes arrives as its first 100 and the rest is lost,
  // while one of exactly 100 is whole. An empty datagram is still reported, with no data.
  const Case cases[] = {
      {AF_INET, 100, 150, 100},
      {AF_INET, 100, 100, 100},
      {AF_INET, 0, 5, 1},  // a 0 limit still reads one byte
      {AF_INET, 1048576, 0, 0},
      // Past the largest IPv4 payload the buffer stays at 65507 bytes; only
      // IPv6 can carry a datagram that shows it.
      {AF_INET6, 1048576, 65527, 65507},
  };
  for (const Case& c : cases) {
    Bound bound(c.family == AF_INET ? "127.0.0.1:0" : "[::1]:0", c.buffer);
    Peer peer(c.family);
    std::string data(c.sent, '\0');
    // Neighbouring bytes differ by 7 (3, 10, 17 and so on), so a shifted or wrongly cut payload
    // does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    peer.send_to(bound.port, data);
    std::optional<NetEvent> e = next_event(bound.id);
    // Index 4 is UdpDataEvent; an error event for the same socket would stop the test here.
    ASSERT_TRUE(e && e->index() == 4) << "buffer " << c.buffer;
    const auto& d = std::get<UdpDataEvent>(*e);
    EXPECT_EQ(d.peer, peer.text());
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), data.substr(0, c.delivered)) << "buffer " << c.buffer;
    // The loop answers the sender through the same socket while it waits.
    EXPECT_EQ(error_of(call(bound.id, "send", {Value::string("back"), Value::string(d.peer)})), "<ok 4>");
    EXPECT_EQ(peer.receive(), "back");
    EXPECT_EQ(error_of(call(bound.id, "close")), "<ok true>");
  }
  // Each case closed its own socket, so all five loops have to end before the next test counts
  // services.
  wait_for_loops_to_end();
}

TEST(UdpRecvLoop, AClosedSocketReportsNothingMoreAndItsLoopEnds) {
  Bound bound("127.0.0.1:0", 65536);
  Peer peer;
  // Taken before the close, so the time measured includes both the close and the loop's own wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call(bound.id, "close")), "<ok true>");
  wait_for_loops_to_end();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the loop outlived its 200 ms wait by far";
  // The send succeeds even when nothing holds the port any more, since an unconnected UDP socket
  // is not told of it.
  peer.send_to(bound.port, "late");
  EXPECT_EQ(next_event(bound.id, 300ms), std::nullopt);
}

TEST(UdpConnect, SendsToItsTargetAndReceivesNothing) {
  Peer target;
  Result<UdpSocketRef> s = io_block_on(udp_connect("127.0.0.1", std::to_string(target.port), "t"), 10s);
  ASSERT_TRUE(s.ok()) << s.error();
  const uint16_t local = (*s)->local_endpoint().port();
  const std::string peer_text = "127.0.0.1:" + std::to_string(target.port);
  // The peer text stored with the entry is what lets send work without a destination.
  const uint64_t id = *udp_state().insert(*s, peer_text, std::make_shared<std::atomic<bool>>(false), 4096);
  EXPECT_EQ(error_of(call(id, "send", {Value::string("ping")})), "<ok 4>");
  // With no arguments at all, a connected socket sends an empty datagram, where a bound one asks
  // for a destination.
  EXPECT_EQ(error_of(call(id, "send")), "<ok 0>");
  EXPECT_EQ(target.receive(), "ping");
  EXPECT_EQ(target.receive(), "");
  // Nothing reads a connected socket: a bound one's datagram comes, its own never does.
  Bound marker("127.0.0.1:0", 100);
  // Sent from the very address the socket is connected to, so the kernel's peer filter would let
  // it through; it stays unheard because no loop reads this socket.
  target.send_to(local, "unseen");
  target.send_to(marker.port, "marker");
  std::optional<NetEvent> e = next_event(marker.id);
  ASSERT_TRUE(e && e->index() == 4);
  EXPECT_EQ(next_event(id, 300ms), std::nullopt);
  EXPECT_EQ(error_of(call(id, "close")), "<ok true>");
  EXPECT_EQ(error_of(call(marker.id, "close")), "<ok true>");
  // Only the marker's loop is waited for; the connected socket registered no service.
  wait_for_loops_to_end();

  Peer v6(AF_INET6);
  // The third argument is the text that the error message names; the connection itself goes to the
  // first two.
  Result<UdpSocketRef> refused = io_block_on(udp_connect("::1", std::to_string(v6.port), "::1:9"), 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("net.connect(udp): failed to connect to `::1:9`: ", 0), 0u) << refused.error();
}

TEST(UdpBind, ATakenPortIsRefusedWithTheListenMessage) {
  // Holds the port until the end of the test, through the reference kept in `first`.
  Bound first;
  Result<UdpSocketRef> second = io_block_on(udp_bind("127.0.0.1:" + std::to_string(first.port)), 10s);
  ASSERT_FALSE(second.ok());
  // Only the start of the message is compared, because the system's own text follows in the
  // parentheses.
  EXPECT_EQ(second.error().rfind("net.listen(udp): Listening on `127.0.0.1:" + std::to_string(first.port) +
                                     "` failed: address is already in use (",
                                 0),
            0u)
      << second.error();
  // No loop runs and no service was registered, so taking the entry out of the table is enough.
  udp_state().remove(first.id);
}

}  // namespace
}  // namespace qx
