#include "app/api/window/shell_window.h"

#include <cstdio>

#include "app/api/window/close_handling.h"
#include "app/api/window/main_thread.h"
#include "app/api/window/tray.h"
#include "app/api/window/window_commands.h"
#include "app/launch_plan.h"

namespace qx {

namespace {

class ShellWindowOps final : public WindowOps {
 public:
  ShellWindowOps(const QxShellApi* api, std::string label) : api_(api), label_(std::move(label)) {}

  AppResult<void> show() override { return run(QX_SHELL_WIN_SHOW); }
  AppResult<void> set_decorations(bool on) override { return run(QX_SHELL_WIN_SET_DECORATIONS, flag(on)); }
  AppResult<void> set_shadow(bool) override { return {}; }
  AppResult<void> set_title(const std::string& title) override {
    QxShellWindowArg a{};
    a.text = title.c_str();
    return run(QX_SHELL_WIN_SET_TITLE, a);
  }
  AppResult<void> set_size(double width, double height) override { return run(QX_SHELL_WIN_SET_SIZE, xy(width, height)); }
  AppResult<void> set_position(double x, double y) override { return run(QX_SHELL_WIN_SET_POSITION, xy(x, y)); }
  AppResult<WindowGeometry> geometry() override {
    QxShellWindowValue v{};
    QX_TRY_VOID(run(QX_SHELL_WIN_GEOMETRY, {}, &v));
    WindowGeometry g;
    g.scale_factor = v.scale;
    g.outer = rect(v.outer);
    g.inner = rect(v.inner);
    if (v.has_work) g.work_area = rect(v.work);
    return g;
  }
  AppResult<void> set_background_color(uint8_t r, uint8_t g, uint8_t b) override {
    QxShellWindowArg a{};
    a.rgb[0] = r;
    a.rgb[1] = g;
    a.rgb[2] = b;
    return run(QX_SHELL_WIN_SET_BACKGROUND, a);
  }
  AppResult<void> set_fullscreen(bool on) override { return run(QX_SHELL_WIN_SET_FULLSCREEN, flag(on)); }
  AppResult<void> set_resizable(bool on) override { return run(QX_SHELL_WIN_SET_RESIZABLE, flag(on)); }
  AppResult<void> minimize() override { return run(QX_SHELL_WIN_MINIMIZE); }
  AppResult<void> unminimize() override { return run(QX_SHELL_WIN_UNMINIMIZE); }
  AppResult<void> maximize() override { return run(QX_SHELL_WIN_MAXIMIZE); }
  AppResult<void> unmaximize() override { return run(QX_SHELL_WIN_UNMAXIMIZE); }
  AppResult<void> close() override { return run(QX_SHELL_WIN_CLOSE); }
  AppResult<void> hide() override { return run(QX_SHELL_WIN_HIDE); }
  AppResult<void> focus() override { return run(QX_SHELL_WIN_FOCUS); }
  AppResult<void> center() override { return run(QX_SHELL_WIN_CENTER); }
  AppResult<bool> is_fullscreen() override { return read(QX_SHELL_WIN_IS_FULLSCREEN); }
  AppResult<bool> is_maximized() override { return read(QX_SHELL_WIN_IS_MAXIMIZED); }
  AppResult<bool> is_minimized() override { return read(QX_SHELL_WIN_IS_MINIMIZED); }
  AppResult<bool> is_visible() override { return read(QX_SHELL_WIN_IS_VISIBLE); }
  AppResult<void> set_always_on_top(bool on) override { return run(QX_SHELL_WIN_SET_ABOVE, flag(on)); }
  AppResult<bool> is_always_on_top() override { return read(QX_SHELL_WIN_IS_ABOVE); }
  AppResult<void> set_skip_taskbar(bool on) override { return run(QX_SHELL_WIN_SET_SKIP_TASKBAR, flag(on)); }
  AppResult<void> start_drag() override { return run(QX_SHELL_WIN_START_DRAG); }
  AppResult<void> start_resize(ResizeEdge edge) override {
    // GdkWindowEdge: north-west 0 .. south-east 7.
    static constexpr int kGdkEdge[] = {1, 6, 3, 4, 0, 2, 5, 7};
    return run(QX_SHELL_WIN_START_RESIZE, flag_value(kGdkEdge[int(edge)]));
  }
  AppResult<void> request_attention() override { return run(QX_SHELL_WIN_FLASH); }
  void open_devtools() override { (void)run(QX_SHELL_WIN_OPEN_DEVTOOLS); }
  bool exists() override {
    auto r = read(QX_SHELL_WIN_EXISTS);
    return r.ok() && *r;
  }

 private:
  static QxShellWindowArg flag(bool on) { return flag_value(on ? 1 : 0); }
  static QxShellWindowArg flag_value(int v) {
    QxShellWindowArg a{};
    a.flag = v;
    return a;
  }
  static QxShellWindowArg xy(double x, double y) {
    QxShellWindowArg a{};
    a.x = x;
    a.y = y;
    return a;
  }
  static PhysicalRect rect(const QxShellRect& r) { return {r.x, r.y, r.width, r.height}; }

  AppResult<void> run(int op, const QxShellWindowArg& arg = {}, QxShellWindowValue* out = nullptr) {
    QxShellWindowValue ignored{};
    QxShellWindowValue* value = out ? out : &ignored;
    char e[512] = {};
    int rc = 1;
    std::function<void()> fn = [&] { rc = api_->window_op(label_.c_str(), op, &arg, value, e, sizeof e); };
    QX_TRY_VOID(MainThread::call(api_, fn));
    if (rc != 0) return err(AppError::webview(e));
    return {};
  }
  AppResult<bool> read(int op) {
    QxShellWindowValue v{};
    QX_TRY_VOID(run(op, {}, &v));
    return v.flag != 0;
  }

  const QxShellApi* api_;
  std::string label_;
};

// The main window as its close handling sees it; on the GUI thread.
class ShellMainWindowHooks final : public MainWindowHooks {
 public:
  explicit ShellMainWindowHooks(DesktopShell& shell) : shell_(shell) {}
  void hide_window() override { (void)ShellWindowOps(shell_.api, "main").hide(); }
  Result<void, std::string> enable_default_tray() override { return run_tray_enable_default(process_api_state()); }
  bool tray_host_present() override { return shell_.api->tray_host_present() != 0; }
  void dispatch_close_requested() override {
    dispatch_page_event(shell_, "main", "qx://window/close_requested", "{}");
  }
  void stop_services() override {
    if (auto plan = lock_runtime_state(shell_.state()); plan.ok()) (*plan)->stop_services();
  }
  void warn(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

 private:
  DesktopShell& shell_;
};

}  // namespace

std::unique_ptr<WindowOps> shell_window_ops(const QxShellApi* api, std::string label) {
  return std::make_unique<ShellWindowOps>(api, std::move(label));
}

void wire_window_commands(DesktopShell& shell) {
  const QxShellApi* api = shell.api;
  set_window_lookup([api](const std::string& label) { return shell_window_ops(api, label); });
  DesktopShell* where = &shell;
  shell.set_close_request_handler([where](const std::string& label) {
    if (label != "main") return true;
    ShellMainWindowHooks hooks(*where);
    return !on_main_window_event(process_api_state(), hooks);
  });
  wire_tray(shell);
}

}  // namespace qx
