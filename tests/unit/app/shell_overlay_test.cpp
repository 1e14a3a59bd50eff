// The shell module's screen overlays on a private X server (tests/gui/headless): an overlay
// whose page fails to load is closed by the module itself, which reports it gone, so its
// session is cancelled; one whose page loads stays until it is closed. The loop runs on a
// thread of its own; every wait is for a condition, with a long limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/desktop_shell.h"

namespace qx {
namespace {

constexpr auto kDeadline = std::chrono::seconds(90);

std::mutex g_mutex;
std::condition_variable g_changed;
std::set<std::string> g_loaded;  // labels whose page finished loading
std::multiset<std::string> g_gone;

const char kPage[] = "<!doctype html><html><body>overlay</body></html>";

void answer(void*, const char*, QxShellResponse* out) {
  out->status = 200;
  out->content_type = "text/html; charset=utf-8";
  out->cache_control = "no-store";
  out->body = reinterpret_cast<const uint8_t*>(kPage);
  out->body_len = sizeof kPage - 1;
  out->owner = nullptr;
}
void release(void*, QxShellResponse*) {}
void page_load(void*, const char* label, int kind) {
  if (kind != QX_SHELL_LOAD_FINISHED) return;
  std::lock_guard lock(g_mutex);
  g_loaded.insert(label);
  g_changed.notify_all();
}
void drop_files(void*, const char*, const char* const*, size_t) {}
void script_message(void*, const char*, const char*, const char*, void*) {}
int close_requested(void*, const char*) { return 1; }
int accept_page_event(void*, const char*, const char*) { return 1; }
void global_shortcut(void*, uint32_t, int) {}
void tray_menu_clicked(void*, const char*, int) {}

const QxShellHost kHost{QX_SHELL_ABI_VERSION, nullptr,         answer,           release,
                        page_load,            drop_files,      script_message,   close_requested,
                        accept_page_event,    global_shortcut, tray_menu_clicked};

void on_gone(void* data) {
  std::lock_guard lock(g_mutex);
  g_gone.insert(static_cast<const char*>(data));
  g_changed.notify_all();
}

bool wait_until(const std::function<bool()>& done) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, kDeadline, done);
}

// A loopback address that refuses connections: a port picked free, then closed.
std::string refused_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

class ShellOverlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = load_desktop_shell();
    ASSERT_TRUE(api.ok()) << api.error().display();
    api_ = api.value();
    std::promise<std::string> started;
    auto ready = started.get_future();
    loop_ = std::thread([&started] {
      char e[256] = {};
      if (api_->init(&kHost, e, sizeof e) != 0) {
        started.set_value(e);
        return;
      }
      // Told once the loop runs, so calls from the test thread go to it.
      api_->run_on_gui([](void* p) { static_cast<std::promise<std::string>*>(p)->set_value(""); }, &started);
      api_->run();
      ended_.set_value();
      // WebKit's main run loop is this thread's: at the thread's end it waits
      // for WebKit's own threads, which may wait for it. The thread stays, and
      // the process leaves with _exit, as qx_app does after its loop.
      for (;;) ::pause();
    });
    std::string failed = ready.get();
    if (!failed.empty()) {
      loop_.detach();
      api_ = nullptr;
      FAIL() << failed;
    }
  }
  static void TearDownTestSuite() {
    if (api_ == nullptr) return;
    api_->quit(0);
    ended_.get_future().wait();
    loop_.detach();
  }

  // Creates and shows an overlay on the left half of the screen.
  void open_overlay(const char* label, const std::string& url) {
    ASSERT_NE(api_, nullptr);
    QxShellOverlaySpec spec{label, "QX Screen Selector", url.c_str(), nullptr, nullptr, 0, nullptr, nullptr, 0, on_gone,
                            const_cast<char*>(label), 0, {}};
    char e[256] = {};
    ASSERT_EQ(api_->overlay_create(&spec, e, sizeof e), 0) << e;
    ASSERT_EQ(api_->overlay_move(label, 0, 0, e, sizeof e), 0) << e;
    ASSERT_EQ(api_->overlay_resize(label, 640, 800, e, sizeof e), 0) << e;
    ASSERT_EQ(api_->overlay_show(label, e, sizeof e), 0) << e;
  }

  static bool listed(const std::string& label) {
    char buf[4096];
    size_t n = api_->window_labels(buf, sizeof buf);
    std::string all(buf, n <= sizeof buf ? n : 0);
    return all.find(label + "\n") != std::string::npos;
  }

  static const QxShellApi* api_;
  static std::thread loop_;
  static std::promise<void> ended_;  // the loop has returned
};
const QxShellApi* ShellOverlay::api_ = nullptr;
std::thread ShellOverlay::loop_;
std::promise<void> ShellOverlay::ended_;

TEST_F(ShellOverlay, FailedLoadClosesTheWindowOnce) {
  const char* label = "qx-screen-overlay-1-0";
  open_overlay(label, refused_url());
  ASSERT_TRUE(wait_until([&] { return g_gone.count(label) > 0; })) << "the failed overlay stayed open";
  EXPECT_FALSE(listed(label));
  api_->overlay_close(label);  // already gone: nothing more to report
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_gone.count(label), 1u);
}

TEST_F(ShellOverlay, LoadedPageStaysUntilClosed) {
  const char* label = "qx-screen-overlay-2-0";
  open_overlay(label, "qx://app/__qx_screen_overlay.html#session_id=2&monitor_index=0&mode=pick_color");
  ASSERT_TRUE(wait_until([&] { return g_loaded.count(label) > 0; })) << "the page never loaded";
  EXPECT_TRUE(listed(label));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_gone.count(label), 0u);
  }
  api_->overlay_close(label);
  ASSERT_TRUE(wait_until([&] { return g_gone.count(label) > 0; }));
  EXPECT_FALSE(listed(label));
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // The web views' threads and the loop's still run: no static destructors.
  std::fflush(nullptr);
  ::_exit(status);
}
