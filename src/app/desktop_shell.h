#pragma once
// The desktop shell as qx sees it: the module carried in the executable,
// loaded at a desktop run only, and the runtime's side of its C table.
#include <atomic>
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

// The page's pending answer to one message. Answered once, from any thread;
// dropped unanswered, the page's promise resolves with undefined.
class ScriptReply {
 public:
  ScriptReply(const QxShellApi* api, void* token) : api_(api), token_(token) {}
  ~ScriptReply() { send(nullptr); }
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  void answer(const std::string& text) { send(text.c_str()); }

 private:
  void send(const char* text);
  const QxShellApi* api_;
  std::atomic<void*> token_;
};

// A page's message to the native side: the window, the web view's URI, the
// message text and its reply. Set before the loop runs; called on the GUI
// thread.
using ScriptMessageHandler = std::function<void(const std::string& label, const std::string& page_uri,
                                                const std::string& text, std::shared_ptr<ScriptReply> reply)>;

// The shell of this run, once it is initialised.
class DesktopShell : public EventSink {
 public:
  static DesktopShell* current();
  void send_page_event(const std::string& label, std::string script) override;
  void send_page_event_detail(const std::string& label, std::string_view name, std::string detail_json) override;
  void send_page_event_tracked(const std::string& label, std::string_view name, std::string detail_json,
                               std::function<void()> delivered) override;
  // Any script, any thread, no origin check (the runtime's own scripts).
  void eval(const std::string& label, const std::string& script);
  void quit(int status);
  // The window's operations, for GUI-thread callers.
  std::unique_ptr<WindowOps> window(const std::string& label);
  void set_script_message_handler(ScriptMessageHandler handler);
  // Called on the GUI thread when a window's top frame commits a new document.
  void set_page_commit_handler(std::function<void(const std::string& label)> handler);
  // Called on the GUI thread for each key event of a grabbed combination.
  void set_global_shortcut_handler(std::function<void(uint32_t hotkey_id, bool pressed)> handler);
  // Window commands and the tray, on the GUI thread: a window manager's close
  // request (true lets the window close; without a handler it closes), and
  // a click on an item of the tray's menu.
  void set_close_request_handler(std::function<bool(const std::string& label)> handler);
  void set_tray_click_handler(std::function<void(const std::string& item_id, bool native)> handler);
  // Top-frame document-start scripts of the windows made from now on: the
  // leading ones after the loading overlay, the trailing ones last.
  void add_page_scripts(std::vector<std::string> leading, std::vector<std::string> trailing);
  // The bridge's own script world's script for documents of `origins`,
  // injected only into those (the page commands' wiring sets it).
  using BridgeRelay = std::function<std::string(const std::vector<std::string>& origins)>;
  void set_bridge_relay(BridgeRelay relay) { bridge_relay_ = std::move(relay); }
  // The main window's bridge follows the origins of the plan now current (a
  // reload may change them); before the page navigates. Any thread but the
  // loop's.
  AppResult<void> refresh_main_bridge();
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
  std::vector<std::string> leading_scripts_, trailing_scripts_;
  BridgeRelay bridge_relay_;
  std::vector<std::string> main_bridge_origins_;  // those of the main window's relay
  std::optional<std::string> main_data_dir_;
  bool main_data_dir_set_ = false;
};

// What the page commands add to a desktop run: called once the shell is
// initialised, before any window is made. The executable sets it.
using DesktopWiring = void (*)(DesktopShell& shell, const AppJson& config);
void set_desktop_wiring(DesktopWiring wiring);
// What ends with the event loop, before the plan's services stop (the
// production state's processes and streams); set by the wiring.
void set_desktop_loop_end(void (*after_loop)());

// The window labelled "main" with its web view (hidden until its first load).
AppResult<void> create_main_window(DesktopShell& shell, const std::string& title, const AppJson& config,
                                   const UrlRecord& start_url, bool dev_project);

// From the setup on: initialises the shell, creates the main window, runs
// the loop and stops the plan's services; the loop's status.
AppResult<int> run_desktop_shell(std::unique_ptr<AppState> state, const UrlRecord& start_url,
                                 const std::string& title, const AppJson& config);

}  // namespace qx
