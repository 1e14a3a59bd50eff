// HTTP/2 connections on the real web runtime with short deadlines: clients
// that never open their window, stop reading, or go silent are dropped in
// time while others are served. The client is OpenSSL with hand-made frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "web/h2_session.h"
#include "test_service.h"
#include "web/web_runtime.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kGoaway = 7, kWindowUpdate = 8;
// End of stream and acknowledgement share the value 1, as a flag has its meaning only together
// with the frame type.
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  // The length field has three bytes, so the top byte of the four is cut off. With type, flags and
  // stream number the header has 9 bytes: a SETTINGS frame with one entry starts 00 00 06 04 00
  // and then four zeros for stream 0.
  std::string out = be32(static_cast<uint32_t>(payload.size())).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += be32(stream);
  out += payload;
  return out;
}

std::string setting(uint16_t id, uint32_t value) {
  // An entry is six bytes, a 16-bit identifier and a 32-bit value: setting(4, 0) gives 00 04 00 00
  // 00 00.
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
}

// HPACK literals without indexing, short names and values only.
std::string request_block(std::string_view path) {
  std::string out;
  // The zero byte announces a literal with a new name that is not added to the table, so blocks do
  // not depend on earlier ones. Each length is a single byte with the Huffman bit clear, which
  // works for texts shorter than 127 bytes.
  const auto literal = [&out](std::string_view n, std::string_view v) {
    out += '\0';
    out += static_cast<char>(n.size());
    out += n;
    out += static_cast<char>(v.size());
    out += v;
  };
  literal(":method", "GET");
  literal(":scheme", "https");
  literal(":path", path);
  literal(":authority", "127.0.0.1");
  return out;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class H2Client {
 public:
  H2Client(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive buffer shapes the window that the TCP handshake
    // offers. A later change could leave the server room for more data than the test wants.
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A client context does not verify the server's certificate by default, so the self-signed one
    // from SetUp is accepted.
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Each protocol in the list is preceded by its length. Without h2 agreed here, the frames sent
    // later would not be read as HTTP/2.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    EXPECT_EQ(SSL_connect(ssl_), 1);
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), len), "h2");
  }
  ~H2Client() {
    // SSL_free leaves a descriptor given by SSL_set_fd open, so the socket is closed separately.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  void send(std::string_view data) { ASSERT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size())); }

  // Reads frames until the server closes (true) or `limit` passes (false);
  // counts the DATA bytes and notes a GOAWAY.
  bool read_until_closed(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // OpenSSL may already hold decrypted bytes. poll() sees only the socket and would wait for
      // data that is there already, so it is skipped in that case.
      if (!SSL_pending(ssl_)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted wait goes round the loop again, where the time left is
        // computed anew and ends the call when it is used up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      }
      char buf[16384];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      // An orderly shutdown, a reset and a read error all count as closed, since a dropped client
      // may see any of them.
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
      // A read may end in the middle of a frame or bring several. Whole frames are taken off the
      // front, and the rest waits in pending_ for the next read.
      while (pending_.size() >= 9) {
        // The three length bytes cover the payload without the 9-byte header. The stream number is
        // not looked at, so the counts cover the whole connection.
        const size_t length = (static_cast<uint8_t>(pending_[0]) << 16) | (static_cast<uint8_t>(pending_[1]) << 8) |
                              static_cast<uint8_t>(pending_[2]);
        if (pending_.size() < 9 + length) break;
        const uint8_t type = static_cast<uint8_t>(pending_[3]);
        if (type == kData) data_bytes += length;
        if (type == kGoaway) goaway = true;
        if (type == kHeaders) ++header_blocks;
        pending_.erase(0, 9 + length);
      }
    }
  }

  // The totals grow over the life of the client and are not reset by another call of
  // read_until_closed().
  uint64_t data_bytes = 0;
  int header_blocks = 0;
  bool goaway = false;

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// 16777216 bytes, far more than the small receive buffer of the client that stops reading, so the
// server cannot hand over the whole file.
constexpr uint64_t kHuge = 16 << 20;

class H2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client write after the server dropped the connection fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("QX_WEB_SESSION_KEY", std::string(64, 's').c_str(), 1);
    // The process number keeps test programs that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("qx-h2-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "f.txt") << "file body";
    // More than the 65535 bytes of HTTP/2's initial window, so a client gets the whole file only
    // if it widens its windows.
    std::ofstream(dir_ / "static" / "big.bin") << std::string(200000, 'b');
    std::ofstream(dir_ / "static" / "huge.bin") << std::string(kHuge, 'h');
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout '" +
                             key + "' -out '" + cert + "' >/dev/null 2>&1";
    // The command has ended when system() returns, so both files are complete before the server
    // loads them. A machine without the tool stops here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    WebListenerConfig config;
    config.host = "127.0.0.1";
    // The system picks a free port, and the clients use the one that the started service reports.
    config.port = 0;
    config.tls = true;
    config.cert_path = cert;
    config.key_path = key;
    WebSiteConfig site;
    site.root = dir_.string();
    site.static_enabled = true;
    site.static_path = (dir_ / "static").string();
    config.sites.push_back(site);
    ConnectionDeadlines d;
    // Short enough for a test, yet different: a header block has twice the time of an idle or
    // stalled connection.
    d.header = milliseconds(1000);
    d.idle = milliseconds(500);
    d.io = milliseconds(500);
    const TestService service = start_test_service(config, d);
    ASSERT_NE(service.port, 0);
    id_ = service.id;
    port_ = service.port;
  }
  // The server is closed before the files it serves and its certificate are deleted.
  void TearDown() override {
    (void)web_server_close(id_);
    fs::remove_all(dir_);
  }

  // A second client is served start to end meanwhile.
  void expect_another_is_served(std::string_view path, uint64_t bytes) {
    H2Client other(port_);
    // The setting widens the window of each stream only. The connection has its own window, which
    // takes a WINDOW_UPDATE on stream 0, and a body of 200000 bytes needs both.
    other.send(std::string(kPreface) + frame(kSettings, 0, 0, setting(4, 1 << 20)) +
               frame(kWindowUpdate, 0, 0, be32(1 << 20)) +
               frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(path)));
    // The answer, then the idle deadline closes the connection.
    EXPECT_TRUE(other.read_until_closed(milliseconds(8000)));
    // The call returns after the server has closed this connection, so the first client has been
    // left alone for all that time.
    EXPECT_EQ(other.data_bytes, bytes);
  }

  fs::path dir_;
  uint64_t id_ = 0;
  uint16_t port_ = 0;
};

TEST_F(H2ServerTest, ClientThatNeverOpensItsWindowIsDropped) {
  H2Client c(port_);
  const auto start = Clock::now();
  // With an initial window of 0 the server may send the response headers but no byte of the body,
  // and no WINDOW_UPDATE ever follows. Hence one header block and no data below.
  c.send(std::string(kPreface) + frame(kSettings, 0, 0, setting(4, 0)) + frame(kSettings, kAck, 0) +
         frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("/static/big.bin")));
  expect_another_is_served("/static/f.txt", 9);
  EXPECT_TRUE(c.read_until_closed(milliseconds(8000)));
  EXPECT_EQ(c.header_blocks, 1);
  EXPECT_EQ(c.data_bytes, 0u);
  // The bound covers the second client's whole visit too, and it stays under the 8 seconds the
  // reader would wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

TEST_F(H2ServerTest, ClientThatStopsReadingIsDroppedMidResponse) {
  // Here the small receive buffer is what holds the server up, and not HTTP/2's flow control.
  H2Client c(port_, 4096);
  // Both windows are raised to the largest value allowed. The connection starts at 65535, so the
  // update adds just the difference: 65535 + (0x7fffffff - 65535) = 0x7fffffff. One byte more
  // would overflow the window, which is a protocol error.
  c.send(std::string(kPreface) + frame(kSettings, 0, 0, setting(4, 0x7fffffff)) + frame(kSettings, kAck, 0) +
         frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535)) +
         frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("/static/huge.bin")));
  expect_another_is_served("/static/big.bin", 200000);
  // Not reading: the server's writes stall, and past the deadline it lets go.
  std::this_thread::sleep_for(milliseconds(2500));
  // Reading starts again only now. It drains what was already under way and then meets the end of
  // the connection, so the byte count stays below the size of the file.
  EXPECT_TRUE(c.read_until_closed(milliseconds(8000)));
  EXPECT_LT(c.data_bytes, kHuge);
}

TEST_F(H2ServerTest, SilentClientGetsGoawayAtTheIdleDeadline) {
  H2Client c(port_);
  const auto start = Clock::now();
  // A complete opening without a request: nothing is wrong with the connection, so the server says
  // goodbye with GOAWAY before it closes.
  c.send(std::string(kPreface) + frame(kSettings, 0, 0) + frame(kSettings, kAck, 0));
  EXPECT_TRUE(c.read_until_closed(milliseconds(8000)));
  EXPECT_TRUE(c.goaway);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

TEST_F(H2ServerTest, UnfinishedHeaderBlockIsDroppedAtTheHeaderDeadline) {
  H2Client c(port_);
  const auto start = Clock::now();
  // HEADERS without END_HEADERS, then nothing.
  c.send(std::string(kPreface) + frame(kSettings, 0, 0) + frame(kHeaders, kEndStream, 1, request_block("/static/f.txt")));
  expect_another_is_served("/static/f.txt", 9);
  EXPECT_TRUE(c.read_until_closed(milliseconds(8000)));
  // The request never became complete, so no response may have been started for it.
  EXPECT_EQ(c.header_blocks, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

TEST(H2ResponseFields, HeaderNamesLowerCaseWithoutConnectionFieldsOneFieldPerCookie) {
  WebResponse res;
  res.headers.set("Content-Type", "text/plain");
  res.headers.set("Connection", "close");
  res.headers.set("Transfer-Encoding", "chunked");
  res.headers.set("Keep-Alive", "timeout=5");
  res.headers.set("Content-Length", "99");
  res.headers.set("X-Thing", "a");
  res.cookies = {"a=1", "b=2; Path=/"};
  // The fields set by the handler come first, then one per cookie, then the date and the length.
  // The 5 passed here replaces the handler's own 99. Connection, Transfer-Encoding and Keep-Alive
  // have no place in HTTP/2 and are left out.
  const std::vector<H2Field> fields = h2_response_fields(res, 5, "Thu, 01 Jan 2026 00:00:00 GMT");
  std::vector<std::pair<std::string, std::string>> got;
  for (const H2Field& f : fields) got.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "text/plain"}, {"x-thing", "a"},        {"set-cookie", "a=1"},
      {"set-cookie", "b=2; Path=/"},  {"date", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"content-length", "5"}};
  EXPECT_EQ(got, want);
  // A date of the handler's own stays; no length, no content-length.
  res.headers.set("Date", "Fri, 02 Jan 2026 00:00:00 GMT");
  // The "x" is the date to use when the handler set none. It must not appear here.
  for (const H2Field& f : h2_response_fields(res, std::nullopt, "x")) {
    EXPECT_NE(f.name, "content-length");
    if (f.name == "date") {
      EXPECT_EQ(f.value, "Fri, 02 Jan 2026 00:00:00 GMT");
    }
  }
}

TEST(H2SessionLimits, SettingsAdvertiseTheStreamLimitAndTheHeaderCap) {
  H2Limits limits;
  limits.header_cap = 81920;
  H2Session session(limits);
  std::string out;
  // A new session has its SETTINGS ready before anything was received, so the output begins with
  // that frame.
  ASSERT_TRUE(session.send(out, 65536));
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(static_cast<uint8_t>(out[3]), kSettings);
  // The first length byte is left out, since the few entries stay far below 65536 bytes.
  const size_t length = (static_cast<uint8_t>(out[1]) << 8) | static_cast<uint8_t>(out[2]);
  const std::string payload = out.substr(9, length);
  // Each search looks for a whole six-byte entry, so the order of the entries does not matter. The
  // identifiers are 3 for concurrent streams, 6 for the header list size and 2 for server push,
  // which is turned off. The 100 comes from the default limits, as the test sets only the header
  // cap.
  EXPECT_NE(payload.find(setting(3, 100)), std::string::npos);
  EXPECT_NE(payload.find(setting(6, 81920)), std::string::npos);
  EXPECT_NE(payload.find(setting(2, 0)), std::string::npos);
}

TEST(H2SessionLimits, GarbageInsteadOfThePrefaceEndsTheSession) {
  H2Session session(H2Limits{});
  // The client has to open with the 24 bytes of kPreface, and this request differs in the first
  // one.
  EXPECT_FALSE(session.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The failure lasts: the session asks for no more input and keeps a text that says why.
  EXPECT_FALSE(session.want_read());
  EXPECT_FALSE(session.failure().empty());
}

}  // namespace
}  // namespace qx
