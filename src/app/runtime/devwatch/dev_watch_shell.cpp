/*
 * Lets the hot reload drive the desktop shell's main window: settings pass through the shell's C
 * interface as a plain struct, and scripts go to the window labelled "main".
 */
#include "app/runtime/devwatch/dev_watch_shell.h"

#include "app/desktop_shell.h"

namespace qx {

namespace {

class ShellReloadWindow final : public ReloadWindow {
 public:
  explicit ShellReloadWindow(DesktopShell& shell) : shell_(shell) {}
  AppResult<bool> apply_settings(const AppJson& config) override {
    const WindowConfig& w = config.window;
    // The title is borrowed from `config`, which outlives the call. The titlebar flag is inverted,
    // because the shell asks whether decorations are shown.
    QxShellWindowSettings s{"main",
                            config.app.title.c_str(),
                            int32_t(w.width),
                            int32_t(w.height),
                            w.resizable,
                            w.fullscreen,
                            !w.hide_titlebar,
                            w.always_on_top};
    char e[512] = {};
    int rc = shell_.api->window_apply_settings(&s, e, sizeof e);
    // A missing window is an answer, not an error: dev_reload then skips the script.
    if (rc == QX_SHELL_NO_WINDOW) return false;
    if (rc != 0) return err(AppError::webview(e));
    // X11 windows take their shadow from the decorations just set.
    // The next page's documents get the bridge if the new plan grants them.
    if (auto bridge = shell_.refresh_main_bridge(); !bridge.ok()) return err(std::move(bridge).error());
    return true;
  }
  AppResult<void> eval(const std::string& script) override {
    shell_.eval("main", script);
    return {};
  }

 private:
  // Held by reference, so the shell must outlive every owner of this window object.
  DesktopShell& shell_;
};

}  // namespace

std::shared_ptr<ReloadWindow> shell_reload_window(DesktopShell& shell) {
  return std::make_shared<ShellReloadWindow>(shell);
}

}  // namespace qx
