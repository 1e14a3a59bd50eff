#pragma once
// The desktop shell as qx sees it: the module carried in the executable,
// loaded at a desktop run only, and the runtime's side of its C table.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/launch_plan.h"
#include "app/shell/shell_abi.h"
#include "app/window_ops.h"
#include "appjson/app_error.h"
#include "url/url.h"

namespace qx {

// The module's table, loaded on first use: its bytes go to a memfd file that
// is dlopen'ed as /proc/self/fd/N. Failures are Desktop errors "Desktop
// shell cannot be loaded: {}".
AppResult<const QxShellApi*> load_desktop_shell();

struct IconImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The image of an ICO file that decode_icon hands to the decoder: its
// largest entry (then the deepest), as the PNG it holds or as a one-entry
// ICO; anything that is not a well-formed ICO directory is passed unchanged.
// gdk-pixbuf's ICO reader refuses PNG entries, which most icon files use.
std::vector<uint8_t> select_ico_image(std::span<const uint8_t> bytes);

// Decodes icon bytes (ICO) through the shell's image loader; needs no
// display. Config "Failed to read app.icon `{label}`: {}".
AppResult<IconImage> decode_icon(std::span<const uint8_t> bytes, std::string_view label);
// app.icon when the resources hold it, else the built-in icon.
AppResult<IconImage> load_app_icon(const Vfs& vfs, const AppJson& config);
// The built-in icon file: ten PNG images from 16 to 256 pixels.
std::span<const uint8_t> builtin_icon_file();
inline constexpr std::string_view kBuiltinIconLabel = "qx-builtin/icons/app.ico";

// A page's message to the native side: the window, the page's URI, the
// message as JSON text. Set before the loop runs; called on the GUI thread.
using ScriptMessageHandler = std::function<void(const std::string& label, const std::string& page_uri,
                                                const std::string& json)>;

// The shell of this run, once it is initialised.
class DesktopShell : public EventSink {
 public:
  static DesktopShell* current();
  void send_page_event(const std::string& label, std::string script) override;
  // Any script, any thread, no origin check (the runtime's own scripts).
  void eval(const std::string& label, const std::string& script);
  void quit(int status);
  // The window's operations, for GUI-thread callers.
  std::unique_ptr<WindowOps> window(const std::string& label);
  void set_script_message_handler(ScriptMessageHandler handler);
  // The main web view's data directory (none: WebKit's default profile), for
  // windows that share its profile; set once, when the main window is made.
  const std::optional<std::string>& main_webview_data_dir() const { return main_data_dir_; }
  AppState& state() { return *state_; }

  const QxShellApi* api = nullptr;

 private:
  friend AppResult<void> create_main_window(DesktopShell&, const std::string&, const AppJson&, const UrlRecord&,
                                            bool);
  friend AppResult<int> run_desktop_shell(std::unique_ptr<AppState>, const UrlRecord&, const std::string&,
                                          const AppJson&);
  std::unique_ptr<AppState> state_;
  std::optional<std::string> main_data_dir_;
  bool main_data_dir_set_ = false;
};

// The window labelled "main" with its web view (hidden until its first load).
AppResult<void> create_main_window(DesktopShell& shell, const std::string& title, const AppJson& config,
                                   const UrlRecord& start_url, bool dev_project);

// From the setup on: initialises the shell, creates the main window, runs
// the loop and stops the plan's services; the loop's status.
AppResult<int> run_desktop_shell(std::unique_ptr<AppState> state, const UrlRecord& start_url,
                                 const std::string& title, const AppJson& config);

}  // namespace qx
