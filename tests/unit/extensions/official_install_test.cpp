// The registry installer's pure parts (arguments, versions, the base URL,
// the record checks), the progress line with a fake clock, and the time limit
// of a download from a loopback peer that stops sending.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "extensions/official_install.h"
#include "extensions/package_download.h"
#include "io/runtime.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

std::string bar(int full) {
  std::string s;
  for (int i = 0; i < full; ++i) s += "\u2588";
  return s + std::string(static_cast<size_t>(40 - full), ' ');
}

TEST(ByteSize, Table) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0B"},           {999, "999B"},         {1000, "1.0KB"},
               {999949, "999.9KB"}, {1000000, "1.0MB"},
               {62914560, "62.9MB"}, {1500000000, "1.5GB"}, {UINT64_MAX, "18446744073.7GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.text) << c.n;
}

TEST(ProgressBar, Table) {
  const struct {
    uint64_t d, t;
    std::chrono::nanoseconds elapsed;
    std::string text;
  } cases[] = {
      {0, 0, 0ns, std::string("[") + bar(40) + "] 0B / 0B  100%  0B/s"},
      {1500000, 3000000, 1500ms, std::string("[") + bar(20) + "] 1.5MB / 3.0MB  50%  1.0MB/s"},
      // More than declared: a full bar, the count itself unchanged.
      {751, 750, 1s, std::string("[") + bar(40) + "] 751B / 750B  100%  751B/s"},
      // Under a millisecond counts as one.
      {5, 10, 10us, std::string("[") + bar(20) + "] 5B / 10B  50%  5.0KB/s"},
      {1, 3, 1s, std::string("[") + bar(13) + "] 1B / 3B  33%  1B/s"},
      // The rate saturates; the products do not overflow.
      {UINT64_MAX, UINT64_MAX, 0ns, std::string("[") + bar(40) + "] 18446744073.7GB / 18446744073.7GB  100%  18446744073.7GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_progress_bar(c.d, c.t, c.elapsed), c.text) << c.d << "/" << c.t;
}

TEST(ProgressBar, DisplayWidthCountsCodePointsWithoutEscapes) {
  EXPECT_EQ(display_width(std::string("[") + bar(40) + "] 1B"), 45u);
  EXPECT_EQ(display_width("\x1b[31mred\x1b[0m"), 3u);
  EXPECT_EQ(display_width("\x1b[1;32m\u2714 ok"), 4u);
  EXPECT_EQ(display_width(""), 0u);
}

// The bytes written to a memory stream.
class Capture {
 public:
  Capture() : file_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

TEST(ProgressLine, RedrawsFirstAfterIntervalAndAtTotal) {
  Capture out;
  const auto t0 = ProgressClock::time_point{} + 1h;
  DownloadProgress p{t0, t0, 1000, 0, 0, false, true};
  // Steps: (bytes, ms since start, a frame expected).
  const struct {
    uint64_t n;
    int ms;
    bool frame;
  } steps[] = {{100, 1, true},   {100, 50, false}, {100, 80, false}, {100, 81, true},
               {100, 100, false}, {100, 161, true}, {400, 170, true}};
  std::string expected;
  size_t width = 0;
  for (const auto& s : steps) {
    ASSERT_TRUE(advance_progress(p, s.n, t0 + std::chrono::milliseconds(s.ms), out.file()).ok());
    if (s.frame) {
      const std::string text = print_progress_bar(p.downloaded, 1000, std::chrono::milliseconds(s.ms));
      expected += std::string("\r") + text;
      if (width > display_width(text)) expected.append(width - display_width(text), ' ');
      width = display_width(text);
    }
    EXPECT_EQ(out.text(), expected) << s.ms;
  }
  // The last frame already shows the total: the close adds only the newline.
  ASSERT_TRUE(close_progress(p, t0 + 200ms, out.file()).ok());
  EXPECT_EQ(out.text(), expected + "\n");
}

TEST(ProgressLine, ShorterLineBlanksTheRestAndCloseRedrawsAShortDownload) {
  Capture out;
  const auto t0 = ProgressClock::time_point{} + 1h;
  DownloadProgress p{t0, t0, 2000000, 0, 0, false, true};
  ASSERT_TRUE(advance_progress(p, 999000, t0 + 1s, out.file()).ok());  // 999.0KB/s
  const std::string first = print_progress_bar(999000, 2000000, 1s);
  ASSERT_TRUE(advance_progress(p, 1, t0 + 1000000s, out.file()).ok());  // 0B/s: shorter
  const std::string second = print_progress_bar(999001, 2000000, 1000000s);
  ASSERT_LT(display_width(second), display_width(first));
  const std::string pad(display_width(first) - display_width(second), ' ');
  EXPECT_EQ(out.text(), std::string("\r") + first + std::string("\r") + second + pad);
  // Short of the total: the close draws once more, then the newline.
  ASSERT_TRUE(close_progress(p, t0 + 1000001s, out.file()).ok());
  EXPECT_EQ(out.text(), std::string("\r") + first + std::string("\r") + second + pad + std::string("\r") + print_progress_bar(999001, 2000000, 1000001s) + "\n");
}

TEST(ProgressLine, OffATerminalOnlyTheSummaryLine) {
  Capture out;
  const auto t0 = ProgressClock::time_point{} + 1h;
  DownloadProgress p{t0, t0, 750, 0, 0, false, false};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance_progress(p, 250, t0 + std::chrono::seconds(i), out.file()).ok());
  EXPECT_EQ(out.text(), "");
  ASSERT_TRUE(close_progress(p, t0 + 1s, out.file()).ok());
  EXPECT_EQ(out.text(), std::string("[") + bar(40) + "] 750B / 750B  100%  750B/s\n");
  finish_progress_line(false, out.file());
  EXPECT_EQ(out.text(), std::string("[") + bar(40) + "] 750B / 750B  100%  750B/s\n");
}

TEST(ProgressLine, DownloadedCountOverflowIsAnError) {
  Capture out;
  DownloadProgress p{};
  p.downloaded = UINT64_MAX - 1;
  auto r = advance_progress(p, 2, ProgressClock::now(), out.file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Extension package download progress size overflow");
}

TEST(InstallVersions, Table) {
  const struct {
    const char* text;
    const char* error;  // null: accepted
  } cases[] = {
      {"1.2.0", nullptr},
      {"01.2.3", nullptr},
      {"18446744073709551615.0.0", nullptr},
      {"1.2", "Version must use the three-part major.minor.patch format"},
      {"1.2.3.4", "Version must use the three-part major.minor.patch format"},
      {"1.2.0-beta", "Version components may contain only digits"},
      {"1..0", "Version components may contain only digits"},
      {"+1.2.3", "Version components may contain only digits"},
      {"18446744073709551616.0.0", "Failed to parse version component: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto v = parse_version_arg(c.text, "Extension version");
    if (!c.error) {
      EXPECT_TRUE(v.ok()) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error(), std::string("Invalid Extension version `") + c.text + "`: " + c.error);
    }
  }
  auto v = parse_cli_version("01.2.30");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 30u);
}

TEST(InstallArguments, Table) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* project;
    const char* name;
    const char* version;
    bool help;
  } cases[] = {
      {{"demo"}, nullptr, ".", "demo", nullptr, false},
      {{"demo", "1.2.0", "--project", "app"}, nullptr, "app", "demo", "1.2.0", false},
      {{"--project=a", "demo", "--project", "b"}, nullptr, "b", "demo", nullptr, false},
      {{"--project", " x "}, nullptr, " x ", nullptr, nullptr, false},
      {{"-x", "--help"}, nullptr, ".", nullptr, nullptr, true},
      {{"demo", "-h"}, nullptr, ".", nullptr, nullptr, true},
      {{"--project"}, "Missing directory argument for --project", nullptr, nullptr, nullptr, false},
      {{"--project=  "}, "Missing directory argument for --project", nullptr, nullptr, nullptr, false},
      {{"demo", "-x"}, "Unknown install argument `-x`", nullptr, nullptr, nullptr, false},
      {{"-"}, "Unknown install argument `-`", nullptr, nullptr, nullptr, false},
      {{"a", "1.0.0", "c"}, "Unexpected extra install argument `c`", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = parse_install_args(c.args);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->help, c.help);
    if (c.help) continue;
    EXPECT_EQ(r->project, c.project);
    EXPECT_EQ(r->name.value_or("<none>"), c.name ? c.name : "<none>");
    EXPECT_EQ(r->version.value_or("<none>"), c.version ? c.version : "<none>");
  }
  auto missing = install_official_extension({"--project", "."});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "Missing extension name: qx install <name> [version]");
  auto bad = install_official_extension({"Demo"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad,
            "Extension name `Demo` may contain only lowercase letters, digits, and underscores, and must start with a "
            "lowercase letter");
}

TEST(RegistryBaseUrl, HttpsOrLoopbackHttp) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://registry.example/api/ext", true},  {"http://127.0.0.1:8080/api/ext", true},
      {"http://127.9.8.7/api/ext", true},          {"http://[::1]:9/api/ext", true},
      {"http://localhost:9/api/ext", true},        {"http://example.com/api/ext", false},
      {"http://128.0.0.1/api/ext", false},         {"http://127.0.0.1.example/api/ext", false},
      {"ftp://127.0.0.1/api/ext", false},          {"not a url", false},
      {"http://user:secret@example.com/x", false},
  };
  for (const auto& c : cases) {
    auto r = check_registry_base_url(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
  }
  auto r = check_registry_base_url("http://user:secret@example.com/api/ext");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "QX_OFFICIAL_REGISTRY_BASE_URL must be an https URL (http only for a loopback host): "
            "http://***:***@example.com/api/ext");
}

constexpr const char* kBase = "https://u:p@reg.example/api/ext";

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, JSON text; "" drops the key

// A record of demo 1.2.0 that passes every check, with fields replaced, dropped or added.
std::string record(const Fields& changes = {}) {
  Fields fields = {{"version", R"("1.2.0")"},
                   {"file", R"("demo-1.2.0.qxs")"},
                   {"download_url", R"("https://u:p@reg.example/api/ext/demo/download/1.2.0")"},
                   {"sha256", "\"" + std::string(64, 'A') + "\""},
                   {"size", "750"},
                   {"qx_min_version", R"("1.1.3")"},
                   {"kind", R"("qx")"},
                   {"abi", R"("qxs-qx-1")"},
                   {"extra", "[1]"}};
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& f : fields)
      if (f.first == key) {
        f.second = value;
        found = true;
      }
    if (!found) fields.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (value.empty()) continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

std::string info(const Fields& changes, const std::string& latest = "1.2.0") {
  return R"({"name": "demo", "latest": ")" + latest + R"(", "more": {}, "versions": [)" + record(changes) + "]}";
}

TEST(RegistryRecord, ChecksBeforeAnyDownload) {
  const struct {
    std::string text;
    const char* wanted;
    const char* error;
  } cases[] = {
      {info({}), nullptr, nullptr},
      {info({{"yanked", "false"}, {"permissions", "null"}}), "1.2.0", nullptr},
      {info({{"permissions", R"(["net"])"}}, ""), "1.2.0", nullptr},
      {info({}, ""), nullptr, "Registry metadata is missing the latest version"},
      {info({}), "1.3.0", "Official extension `demo` has no version `1.3.0`"},
      {info({}), "01.2.0", "Official extension `demo` has no version `01.2.0`"},
      {info({{"yanked", "true"}}), nullptr, "Official extension `demo` version `1.2.0` has been withdrawn"},
      {R"({"name": "other", "latest": "1.2.0", "versions": []})", nullptr,
       "Registry metadata name `other` does not match requested name `demo`"},
      {info({{"file", R"("demo-1.2.0.zip")"}}), nullptr,
       "Registry metadata file `demo-1.2.0.zip` does not match expected filename `demo-1.2.0.qxs`"},
      {info({{"download_url", R"("https://evil.example/api/ext/demo/download/1.2.0")"}}), nullptr,
       "Registry metadata download_url `https://evil.example/api/ext/demo/download/1.2.0` does not match official "
       "URL `https://***:***@reg.example/api/ext/demo/download/1.2.0`"},
      {info({{"size", "0"}}), nullptr, "Registry metadata size must be in the range 1..=67108864"},
      {info({{"size", "67108865"}}), nullptr, "Registry metadata size must be in the range 1..=67108864"},
      {info({{"size", "67108864"}}), nullptr, nullptr},
      {info({{"sha256", R"("abc")"}}), nullptr, "Registry metadata SHA-256 `abc` is not a 64-digit hexadecimal value"},
      {info({{"kind", R"("wasm")"}}), nullptr, "Registry metadata kind/abi mismatch: kind=wasm abi=qxs-qx-1"},
      {info({{"qx_min_version", R"("1.1.4")"}}), nullptr,
       "Extension `demo` 1.2.0 requires QX >= 1.1.4; current version is 1.1.3"},
      {info({{"qx_min_version", R"("2.0.0")"}}), nullptr,
       "Extension `demo` 1.2.0 requires QX >= 2.0.0; current version is 1.1.3"},
      {info({{"qx_min_version", R"("0.9.9")"}}), nullptr, nullptr},
      {info({{"qx_min_version", R"("1.1")"}}), nullptr,
       "Invalid qx_min_version `1.1`: Version must use the three-part major.minor.patch format"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_registry_info(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto wanted = c.wanted ? std::optional<std::string>(c.wanted) : std::nullopt;
    auto r = choose_registry_record(*parsed, "demo", wanted, kBase);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RegistryRecord, ReadingFailures) {
  const struct {
    std::string text;
    const char* error_start;
  } cases[] = {
      {R"({"name": "demo", "latest": "1.2.0", "versions": [{"version": "1.2.0"}]})", "missing field `file`"},
      {R"({"name": "demo", "name": "x", "latest": "1.2.0", "versions": []})", "duplicate field `name`"},
      {R"({"name": "demo", "latest": "1.2.0", "versions": [)" + record({{"size", "-1"}}) + "]}", "invalid value: integer `-1`, expected u64"},
      {R"({"name": "demo", "latest": "1.2.0", "versions": [)" + record({{"size", R"("750")"}}) + "]}", "invalid type"},
      {R"([1, 2])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_registry_info(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().rfind(c.error_start, 0), 0u) << parsed.error();
  }
  const std::string no_size = record({{"size", ""}});
  auto parsed = parse_registry_info(R"({"name": "demo", "latest": "1.2.0", "versions": [)" + no_size + "]}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().rfind("missing field `size`", 0), 0u) << parsed.error();
}

TEST(RegistryRecord, FallbackReadme) {
  EXPECT_EQ(fallback_readme("demo", "1.2.0", "https://***@r.example/api/ext", "demo-1.2.0.qxs", "AB"),
            "# demo\n\nVersion: 1.2.0\n\nInstallation source: https://***@r.example/api/ext\n\nFile: demo-1.2.0.qxs\n\n"
            "SHA-256: AB\n");
}

// Announces 100000 bytes and sends them slowly: 3 at once, then one every 50 ms.
class TricklingPeer {
 public:
  TricklingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buf[4096];
      std::string in;
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc";
      (void)!::write(fd, reply.data(), reply.size());
      // A byte every 50 ms until the client goes away.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0) break;
        if (ready > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        if (ready == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(fd);
    });
  }
  ~TricklingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg"; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(PackageDownload, TimeLimitGivesTheWaitMessageAndStopsWriting) {
  TricklingPeer peer;
  char dir_template[] = "/tmp/qx-dl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/.demo-1.0.0.tmp.qxs";
  auto op = download_extension_package(peer.url(), path, 100000);
  auto r = io_block_on(std::move(op), std::chrono::nanoseconds(3000ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Asynchronous I/O task execution exceeded 3000 milliseconds");
  // Bytes kept coming; none is written once the wait has ended.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const off_t at_end = st.st_size;
  EXPECT_GE(at_end, 3);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, at_end);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

TEST(PackageDownload, ExistingTemporaryFileIsNotWrittenThrough) {
  TricklingPeer peer;
  char dir_template[] = "/tmp/qx-dl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string target = std::string(dir_template) + "/victim";
  const std::string path = std::string(dir_template) + "/.demo-1.0.0.tmp.qxs";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto op = download_extension_package(peer.url(), path, 100);
  auto r = io_block_on(std::move(op), std::chrono::nanoseconds(20s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create temporary extension package `" + path + "`: ", 0), 0u) << r.error();
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace qx
