// The driver thread under concurrent requests and abandoned waits, against a
// minimal loopback HTTP/1.1 peer run by the test itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/runtime.h"
#include "libs/reqwest/http_request.h"

namespace qx {
namespace {

// Answers every request with "ok" on a kept-alive connection; a request for
// /hang gets no answer, and the peer notes when its client goes away.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    // The pooled client keeps its connections open: end them from this side.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> hang_closed{0};
  std::atomic<int> accepted{0};

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted.fetch_add(1);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool hang = in.find(" /hang ") != std::string::npos;
        in.erase(0, end + 4);
        if (hang) {
          while (::read(fd, buf, sizeof buf) > 0) {
          }
          hang_closed.fetch_add(1);
          break;
        }
        static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Touched by the acceptor only until it is joined.
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

Result<HttpResponseData> get(const std::string& url, uint64_t timeout_ms) {
  ReqwestBuilder b;
  b.url = url;
  return io_block_on(reqwest_send(b, timeout_ms), std::chrono::milliseconds(timeout_ms));
}

TEST(HttpDriver, ConcurrentRequestsShareThePooledConnections) {
  LoopbackPeer peer;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        Result<HttpResponseData> r = get(peer.url("/x"), 10000);
        if (r && r->status == 200 && r->body == "ok") good.fetch_add(1);
        else ADD_FAILURE() << (r ? std::to_string(r->status) : r.error());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  // Kept-alive connections are reused: far fewer than one per request. On a
  // loaded machine a request may start while its thread's last connection is
  // still on its way back to the pool and open another, so the bound is loose.
  EXPECT_LE(peer.accepted.load(), 50);
}

TEST(HttpDriver, AnAbandonedWaitTakesItsTransferOff) {
  LoopbackPeer peer;
  // The first request starts the driver and the TLS library, which can take
  // longer than the wait's limit on a loaded machine; the hung request must
  // have reached the peer before the limit passes.
  ASSERT_TRUE(get(peer.url("/x"), 10000));
  const auto start = std::chrono::steady_clock::now();
  // The wait's limit passes long before curl's own (given as 60 s here).
  ReqwestBuilder b;
  b.url = peer.url("/hang");
  Result<HttpResponseData> r = io_block_on(reqwest_send(b, 60000), std::chrono::milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Asynchronous I/O task execution exceeded 500 milliseconds");
  // The driver drops the transfer, which closes its connection.
  for (int i = 0; i < 100 && peer.hang_closed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.hang_closed.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // And the driver goes on serving.
  Result<HttpResponseData> next = get(peer.url("/x"), 10000);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace qx
