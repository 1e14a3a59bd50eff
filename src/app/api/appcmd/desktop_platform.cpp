/*
 * Passes desktop requests on to the shell module's function table, or to a replacement object set
 * at run time. ShellPlatform looks up the current shell on each request that needs one instead of
 * storing it, so it can exist before the shell does.
 */
#include "app/api/appcmd/desktop_platform.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "app/desktop_shell.h"
#include "value/os_error.h"

namespace qx {

namespace {

class ShellPlatform final : public DesktopPlatform {
 public:
  Result<void, std::string> open_uri(const std::string& uri) override {
    return call([&](const QxShellApi* api, char* e, size_t n) { return api->open_uri(uri.c_str(), e, n); });
  }
  Result<void, std::string> open_path(const std::string& path) override {
    return call([&](const QxShellApi* api, char* e, size_t n) { return api->open_path(path.c_str(), e, n); });
  }
  Result<void, std::string> reveal_path(const std::string& path) override {
    return call([&](const QxShellApi* api, char* e, size_t n) { return api->reveal_path(path.c_str(), e, n); });
  }
  Result<std::string, std::string> documents_dir() override {
    char out[PATH_MAX] = {};
    auto done =
        call([&](const QxShellApi* api, char* e, size_t n) { return api->documents_dir(out, sizeof out, e, n); });
    if (!done.ok()) return err(std::move(done).error());
    return std::string(out);
  }
  Result<std::string, std::string> executable_path() override {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(os_error_text(errno));
    // readlink returns the length and writes no terminator, so the PATH_MAX buffer is cut to the
    // bytes really written.
    buf.resize(size_t(n));
    return buf;
  }
  void reap_child(pid_t pid) override {
    if (DesktopShell* shell = DesktopShell::current()) shell->api->reap_child(int(pid));
  }

 private:
  // Table functions return 0 for success and otherwise leave their message in the buffer. It
  // starts zeroed, so a function that writes nothing yields an empty message.
  template <class F>
  Result<void, std::string> call(F f) {
    DesktopShell* shell = DesktopShell::current();
    if (shell == nullptr) return err(std::string("the desktop shell is not running"));
    char e[1024] = {};
    if (f(shell->api, e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
};

std::atomic<DesktopPlatform*> g_platform{nullptr};

}  // namespace

DesktopPlatform& desktop_platform() {
  static ShellPlatform shell;
  // Pairs with the release store in set_desktop_platform: a thread that sees the new pointer also
  // sees the object behind it fully built.
  DesktopPlatform* set = g_platform.load(std::memory_order_acquire);
  return set ? *set : shell;
}

// The pointer is borrowed, so its object must outlive any call still using it.
void set_desktop_platform(DesktopPlatform* platform) { g_platform.store(platform, std::memory_order_release); }

}  // namespace qx
