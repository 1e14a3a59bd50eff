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
#include <thread>

#include "test_service.h"
#include "web/static_files.h"
#include "web/web_runtime.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The caller owns the returned descriptor and must close it. A failed connect is only recorded,
// because a fatal assertion cannot be used in a function that returns a value.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// One send may take only part of the data, so the sent prefix is dropped and the rest tried again.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test program.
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
  // One deadline covers the whole read, so a peer that sends a few bytes at a time cannot stretch
  // the limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The marker is added to whatever has arrived, so a comparison with "" fails both on stray
    // bytes and on a connection left open.
    if (left <= 0) return out + "timeout";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both end the read
    // with what came before.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each test gets a service of its own, serving a directory named after the process. SetUp() runs
// after construction is complete, so its call to deadlines() reaches a derived fixture's override.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_WEB_SESSION_KEY", std::string(64, 's').c_str(), 1);
    dir_ = fs::temp_directory_path() / ("qx-web-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "static");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the service starts.
    std::ofstream(dir_ / "static" / "f.txt") << "file body";
    WebListenerConfig config;
    config.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; the one it chose comes back in service.port.
    config.port = 0;
    WebSiteConfig site;
    site.root = dir_.string();
    site.static_enabled = true;
    site.static_path = (dir_ / "static").string();
    config.sites.push_back(site);
    const TestService service = start_test_service(config, deadlines());
    // A failed start gives port 0. The fatal failure skips the test body, but TearDown() still
    // runs, then with id_ at 0.
    ASSERT_NE(service.port, 0);
    id_ = service.id;
    port_ = service.port;
  }
  void TearDown() override {
    (void)web_server_close(id_);
    // The service is closed before its files go. Only one test makes the "-other" directory;
    // remove_all does not fail on a path that is absent.
    fs::remove_all(dir_);
    fs::remove_all(dir_.string() + "-other");
  }
  // Limits of 300 ms lie far below the 3 s the tests allow for a close, which leaves room for a
  // slow machine.
  virtual ConnectionDeadlines deadlines() const {
    ConnectionDeadlines d;
    d.header = std::chrono::milliseconds(300);
    d.idle = std::chrono::milliseconds(300);
    d.io = std::chrono::milliseconds(300);
    return d;
  }
  // One request on a connection of its own: the whole answer.
  std::string fetch(std::string_view path) const {
    const int fd = connect_to(port_);
    // "Connection: close" makes the end of the connection mark the end of the answer, so the read
    // need not wait for the idle limit.
    send_all(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = read_until_closed(fd, std::chrono::seconds(5));
    ::close(fd);
    return answer;
  }
  fs::path dir_;
  uint64_t id_ = 0;
  uint16_t port_ = 0;
};

TEST_F(WebServerTest, SlowHeadersAreClosedAtTheDeadlineWhileOthersAreServed) {
  const int slow = connect_to(port_);
  // The request line breaks off inside the protocol name, so the headers never become complete and
  // only the header deadline can end the wait.
  send_all(slow, "GET /static/f.txt HT");
  const auto start = Clock::now();
  // Another client is served meanwhile.
  const int quick = connect_to(port_);
  send_all(quick, "GET /static/f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_until_closed(quick, std::chrono::seconds(5));
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_NE(answer.find("file body"), std::string::npos);
  ::close(quick);
  // An empty result means the server closed without sending a byte, not even an error answer, and
  // did so before the 5 s limit.
  EXPECT_EQ(read_until_closed(slow, std::chrono::seconds(5)), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(slow);
}

TEST_F(WebServerTest, IdleKeepAliveConnectionsAreClosed) {
  const int fd = connect_to(port_);
  // HTTP/1.1 connections persist unless told otherwise, so the read returns only when the server
  // gives up waiting for a second request.
  send_all(fd, "GET /static/f.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = Clock::now();
  const std::string answer = read_until_closed(fd, std::chrono::seconds(5));
  EXPECT_NE(answer.find("file body"), std::string::npos);
  EXPECT_EQ(answer.find("timeout"), std::string::npos);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(fd);
}

// One answer read off a keep-alive connection (its header and body), or "".
std::string read_answer(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The answer is complete once the blank line and the announced body are in. With the blank
    // line at offset 100 and a length of 9, that takes 100 + 4 + 9 = 113 bytes. The 16 skips
    // "Content-Length: ", and stoul stops by itself at the line's end.
    const size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = out.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms brings the loop back to its deadline check, which can thus be
    // overrun by about one slice.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close before the answer is complete discards the partial text, unlike read_until_closed(),
    // which returns it.
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
  return "";
}

TEST_F(WebServerTest, KeepAliveRequestsWithinTheIdleLimitKeepTheConnectionPastIt) {
  // Three requests 200 ms apart outlive one 300 ms idle limit; then the
  // connection closes at the limit.
  const int fd = connect_to(port_);
  for (int i = 0; i < 3; ++i) {
    // Two pauses make 400 ms in total, past the 300 ms limit, while each gap stays below it. The
    // third answer therefore arrives only if every request restarts the idle limit.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(fd, "GET /static/f.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = read_answer(fd, std::chrono::seconds(5));
    EXPECT_NE(answer.find("file body"), std::string::npos) << "request " << i;
  }
  const auto start = Clock::now();
  EXPECT_EQ(read_until_closed(fd, std::chrono::seconds(5)), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(fd);
}

TEST_F(WebServerTest, TheStaticRootIsResolvedAnewForEachRequest) {
  // Whatever the root's path names when a request comes is what it serves.
  const fs::path root = dir_ / "static";
  // This lies beside dir_, not inside it, so TearDown() has to remove it separately.
  const fs::path other = dir_.string() + "-other";
  auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  // Reduces an answer to its status line, a bar and its body, so that varying headers don't
  // matter. An answer without a blank line gives an empty body.
  auto body_of = [](const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return answer.substr(0, answer.find("\r\n")) + "|" + (end == std::string::npos ? "" : answer.substr(end + 4));
  };
  EXPECT_EQ(body_of(fetch("/static/f.txt")), "HTTP/1.1 200 OK|file body");

  // Replaced by another directory renamed into its place.
  fs::create_directories(dir_ / "next");
  write(dir_ / "next" / "g.txt", "next body");
  // The old directory lives on under another name with f.txt still in it. A server holding on to
  // it would find f.txt and miss g.txt, the reverse of what is expected below.
  fs::rename(root, dir_ / "old");
  fs::rename(dir_ / "next", root);
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 200 OK|next body");
  EXPECT_EQ(body_of(fetch("/static/f.txt")), "HTTP/1.1 404 Not Found|QX 404");

  // Removed, then made again.
  fs::remove_all(root);
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 404 Not Found|QX 404");
  fs::create_directories(root);
  write(root / "g.txt", "again");
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 200 OK|again");

  // A link to another directory, then the link turned to a third one.
  fs::create_directories(other / "a");
  fs::create_directories(other / "b");
  write(other / "a" / "g.txt", "from a");
  write(other / "b" / "g.txt", "from b");
  fs::remove_all(root);
  fs::create_directory_symlink(other / "a", root);
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 200 OK|from a");
  // This removes the link and not its target, so the first directory could still be served if the
  // server had remembered it.
  fs::remove(root);
  fs::create_directory_symlink(other / "b", root);
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 200 OK|from b");

  // A file where the directory was.
  fs::remove(root);
  // The link must be gone by now, since opening a path for writing follows links and would end at
  // the directory.
  write(root, "not a directory");
  EXPECT_EQ(body_of(fetch("/static/g.txt")), "HTTP/1.1 404 Not Found|QX 404");
}

TEST(StaticRoot, KeepsTheOpenDirectoryOnlyWhileThePathLeadsToItUnchanged) {
  const fs::path base = fs::temp_directory_path() / ("qx-static-root-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root");
  StaticRoot root((base / "root").string());
  // Holding this pointer to the end keeps the object alive, so no later one can reuse its address
  // and the pointer comparisons stay meaningful.
  const std::shared_ptr<const StaticRoot::Open> first = root.open();
  ASSERT_TRUE(first);
  EXPECT_EQ(root.open(), first);  // unchanged: the same descriptor

  fs::permissions(base / "root", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::shared_ptr<const StaticRoot::Open> after_mode = root.open();
  ASSERT_TRUE(after_mode);
  EXPECT_NE(after_mode, first);  // a changed mode opens it again, as a fresh open would check it
  EXPECT_EQ(after_mode->st.st_ino, first->st.st_ino);

  // Renaming instead of deleting keeps the old inode in use, so the new directory cannot be given
  // the same number.
  fs::rename(base / "root", base / "gone");
  fs::create_directories(base / "root");
  const std::shared_ptr<const StaticRoot::Open> replaced = root.open();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->st.st_ino, first->st.st_ino);
  fs::remove_all(base / "root");
  EXPECT_EQ(root.open(), nullptr);
  fs::remove_all(base);
}

// Only the idle limit is raised, to 4 s, while the header limit stays at 300 ms. The moment of the
// close then tells which of the two acted.
class WebServerLongIdleTest : public WebServerTest {
 protected:
  ConnectionDeadlines deadlines() const override {
    ConnectionDeadlines d = WebServerTest::deadlines();
    d.idle = std::chrono::milliseconds(4000);
    return d;
  }
};

TEST_F(WebServerLongIdleTest, TheHeaderDeadlineCutsShortTheLongerIdleOne) {
  // After a while idle, the first bytes of a request start the shorter header deadline.
  const int fd = connect_to(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_all(fd, "GET /static/f.txt HT");
  const auto start = Clock::now();
  EXPECT_EQ(read_until_closed(fd, std::chrono::seconds(6)), "");
  // 2.5 s lies between the 300 ms header limit and the roughly 3.9 s left of the idle one, so a
  // close by the idle limit would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ::close(fd);
}

TEST_F(WebServerTest, HeadAnswersCarryTheLengthWithoutTheBody) {
  const int fd = connect_to(port_);
  send_all(fd, "HEAD /static/f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_until_closed(fd, std::chrono::seconds(5));
  // HEAD takes the dynamic route, which answers 500 for now: the length is the text's.
  EXPECT_NE(answer.find("Content-Length: "), std::string::npos);
  // Ending in the blank line shows that no body byte follows the headers.
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  ::close(fd);
}

}  // namespace
}  // namespace qx
