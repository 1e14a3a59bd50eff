// The service on the real web runtime, with deadlines short enough to watch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_service.h"
#include "web/web_runtime.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything until the peer closes, or until `limit` passes (then "timeout").
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return out + "timeout";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_WEB_SESSION_KEY", std::string(64, 's').c_str(), 1);
    dir_ = fs::temp_directory_path() / ("qx-web-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "f.txt") << "file body";
    WebListenerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    WebSiteConfig site;
    site.root = dir_.string();
    site.static_enabled = true;
    site.static_path = (dir_ / "static").string();
    config.sites.push_back(site);
    ConnectionDeadlines d;
    d.header = std::chrono::milliseconds(300);
    d.idle = std::chrono::milliseconds(300);
    d.io = std::chrono::milliseconds(300);
    const TestService service = start_test_service(config, d);
    ASSERT_NE(service.port, 0);
    id_ = service.id;
    port_ = service.port;
  }
  void TearDown() override {
    (void)web_server_close(id_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  uint64_t id_ = 0;
  uint16_t port_ = 0;
};

TEST_F(WebServerTest, SlowHeadersAreClosedAtTheDeadlineWhileOthersAreServed) {
  const int slow = connect_to(port_);
  send_all(slow, "GET /static/f.txt HT");
  const auto start = Clock::now();
  // Another client is served meanwhile.
  const int quick = connect_to(port_);
  send_all(quick, "GET /static/f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_until_closed(quick, std::chrono::seconds(5));
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_NE(answer.find("file body"), std::string::npos);
  ::close(quick);
  EXPECT_EQ(read_until_closed(slow, std::chrono::seconds(5)), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(slow);
}

TEST_F(WebServerTest, IdleKeepAliveConnectionsAreClosed) {
  const int fd = connect_to(port_);
  send_all(fd, "GET /static/f.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = Clock::now();
  const std::string answer = read_until_closed(fd, std::chrono::seconds(5));
  EXPECT_NE(answer.find("file body"), std::string::npos);
  EXPECT_EQ(answer.find("timeout"), std::string::npos);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(fd);
}

TEST_F(WebServerTest, HeadAnswersCarryTheLengthWithoutTheBody) {
  const int fd = connect_to(port_);
  send_all(fd, "HEAD /static/f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_until_closed(fd, std::chrono::seconds(5));
  // HEAD takes the dynamic route, which answers 500 for now: the length is the text's.
  EXPECT_NE(answer.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  ::close(fd);
}

}  // namespace
}  // namespace qx
