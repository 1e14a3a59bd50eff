/*
 * Loads the desktop module embedded in the program and runs the application's window through its
 * table of C functions. Calls go out through QxShellApi; the module calls back through kHost,
 * whose functions find the shell and the registered handlers in the one HostState.
 * run_desktop_shell sets the order: load the module, store the state, init, wiring, main window,
 * loop, then stopping the services. The plan is read under the runtime state's lock, and what the
 * window needs is copied out before the module is called to create or update it.
 */
#include "app/desktop_shell.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/access.h"
#include "app/main_window.h"
#include "app/protocol.h"
#include "app/runtime/devwatch/dev_watch_shell.h"
#include "value/os_error.h"
#include "vm/permissions.h"
#include "vm/vm.h"

// The embedded files are known by their first byte and the byte after their last, so a length is
// the difference of the two addresses.
extern "C" const uint8_t qx_shell_image_begin[];
extern "C" const uint8_t qx_shell_image_end[];
extern "C" const uint8_t qx_app_icon_begin[];
extern "C" const uint8_t qx_app_icon_end[];

namespace qx {

namespace {

AppError shell_unloadable(const std::string& why) { return AppError::desktop("Desktop shell cannot be loaded: " + why); }

// Copies the module into an anonymous memory file and loads it through its /proc/self/fd path, so
// no file has to be written to disk. The library handle is not closed on success, because the
// returned table comes from the module and must stay usable.
AppResult<const QxShellApi*> load_once() {
  int fd = ::memfd_create("qx_desktop_shell", MFD_CLOEXEC);
  if (fd < 0) return err(shell_unloadable(os_error_text(errno)));
  const uint8_t* p = qx_shell_image_begin;
  size_t left = size_t(qx_shell_image_end - qx_shell_image_begin);
  // A write may take fewer bytes than offered, so the loop advances by what was taken. An
  // interrupted write is repeated; a result of 0 counts as a failure, which keeps the loop from
  // spinning.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(shell_unloadable(os_error_text(e)));
    }
    p += n;
    left -= size_t(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW resolves the module's functions here, so a missing one becomes an error of this call
  // instead of ending the process at a later use. RTLD_LOCAL keeps the module's symbols from
  // serving libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping keeps the file alive.
  ::close(fd);
  if (handle == nullptr) return err(shell_unloadable(::dlerror()));
  auto entry = reinterpret_cast<QxShellEntry>(::dlsym(handle, QX_SHELL_ENTRY_SYMBOL));
  if (entry == nullptr) return err(shell_unloadable("the module has no entry"));
  const QxShellApi* api = entry();
  // Checked before any function of the table is used: with another version or size, the fields
  // might not lie where this program expects them.
  if (api == nullptr || api->abi_version != QX_SHELL_ABI_VERSION || api->size != sizeof(QxShellApi))
    return err(shell_unloadable("the module was built for another version of qx"));
  return api;
}

std::string error_text(const char* buf) { return std::string(buf); }

DesktopShell* g_shell = nullptr;

// Addresses a window by its label and holds no window pointer, so each call leaves it to the
// module to find the window. A nonzero result means failure, with the reason in the text buffer.
class ShellWindowOps : public WindowOps {
 public:
  ShellWindowOps(const QxShellApi* api, std::string label) : api_(api), label_(std::move(label)) {}
  AppResult<void> show() override {
    char e[512] = {};
    if (api_->window_show(label_.c_str(), e, sizeof e) != 0) return err(AppError::webview(error_text(e)));
    return {};
  }
  AppResult<void> set_decorations(bool on) override {
    char e[512] = {};
    if (api_->window_set_decorations(label_.c_str(), on ? 1 : 0, e, sizeof e) != 0)
      return err(AppError::webview(error_text(e)));
    return {};
  }
  // X11 windows get their shadow from the window manager's decorations.
  AppResult<void> set_shadow(bool) override { return {}; }

 private:
  const QxShellApi* api_;
  std::string label_;
};

// The host half of the C table; the module calls it on the GUI thread.
struct HostState {
  // Not owned. run_desktop_shell sets it before init; host_answer and other callbacks use it
  // without a null check.
  DesktopShell* shell = nullptr;
  // Null until create_main_window makes it; until then host_page_load skips the main window's load
  // steps.
  std::unique_ptr<MainPageLoad> main_load;
  ScriptMessageHandler on_message;
  std::function<void(const std::string&)> on_commit;
  DesktopWiring wiring = nullptr;
  // Runs after the loop has returned and before the plan's services are stopped.
  void (*after_loop)() = nullptr;
  std::optional<std::string> remote_origin;
  std::function<void(uint32_t, bool)> on_shortcut;
  std::function<bool(const std::string&)> on_close_request;
  std::function<void(const std::string&, bool)> on_tray_click;
};
// Made at the first desktop run: a plain script runs no initialiser here.
HostState& host_state() {
  static HostState state;
  return state;
}

// The response lives on the heap because `out` only borrows its text and body. The module hands
// `owner` back to host_release, which deletes it, and the borrowed pointers end with it. The
// headers are taken by position, so answer_app_request must put the content type first and the
// cache control second.
void host_answer(void*, const char* uri, QxShellResponse* out) {
  auto* response = new SchemeResponse(answer_app_request(uri, host_state().shell->state()));
  out->status = response->status;
  out->content_type = response->headers[0].second.c_str();
  out->cache_control = response->headers[1].second.c_str();
  out->body = response->body.data();
  out->body_len = response->body.size();
  out->owner = response;
}

void host_release(void*, QxShellResponse* r) { delete static_cast<SchemeResponse*>(r->owner); }

// The commit handler hears of every window, the load steps apply to "main" alone. The commit comes
// first, so it is reported even while main_load is null.
void host_page_load(void*, const char* label, int kind) {
  if (kind == QX_SHELL_LOAD_COMMITTED && host_state().on_commit) host_state().on_commit(label);
  if (std::string_view(label) != "main" || !host_state().main_load) return;
  ShellWindowOps ops(host_state().shell->api, label);
  if (kind == QX_SHELL_LOAD_STARTED) host_state().main_load->load_started(ops);
  if (kind == QX_SHELL_LOAD_FINISHED) host_state().main_load->load_finished(ops);
}

// Drops on other windows, or without the Desktop capability, are ignored silently. The paths are
// copied into strings before they are worked on.
void host_drop_files(void*, const char* label, const char* const* paths, size_t count) {
  if (std::string_view(label) != "main") return;
  if (!require_capability(Capability::Desktop).ok()) return;
  std::vector<std::string> list(paths, paths + count);
  dispatch_page_event(*host_state().shell, label, "qx://drag/files", drag_files_payload(collect_drop_paths(list)));
}

// The reply is shared, so the handler can keep it and answer after this function has returned.
void host_script_message(void*, const char* label, const char* uri, const char* text, void* token) {
  auto reply = std::make_shared<ScriptReply>(host_state().shell->api, token);
  if (host_state().on_message) host_state().on_message(label, uri, text, std::move(reply));
}

// Without a handler the result is 1, the same as from a handler that returns true.
int host_close_requested(void*, const char* label) {
  auto& handler = host_state().on_close_request;
  return !handler || handler(label) ? 1 : 0;
}

void host_tray_menu_clicked(void*, const char* item_id, int native) {
  if (host_state().on_tray_click) host_state().on_tray_click(item_id, native != 0);
}

// Local pages are accepted before the lock is taken. For others the plan decides, and a lock that
// fails means refusal.
int host_accept_page_event(void*, const char*, const char* uri) {
  if (is_local_page(uri)) return 1;
  auto plan = lock_runtime_state(host_state().shell->state());
  return plan.ok() && page_event_allowed(uri, **plan) ? 1 : 0;
}

// Dialogs, clipboard, notifications and global shortcuts.
void host_global_shortcut(void*, uint32_t hotkey_id, int pressed) {
  if (host_state().on_shortcut) host_state().on_shortcut(hotkey_id, pressed != 0);
}

// Filled by position, so the order must follow the fields of QxShellHost. The compiler does not
// catch every mix-up: host_page_load and host_tray_menu_clicked have the same signature and could
// be swapped unnoticed.
const QxShellHost kHost = {
    QX_SHELL_ABI_VERSION, nullptr,          host_answer,          host_release,          host_page_load,
    host_drop_files,      host_script_message, host_close_requested, host_accept_page_event,
    host_global_shortcut,
    host_tray_menu_clicked,
};

// The generated context is built off the main thread on an 8 MiB stack.
struct ContextJob {
  std::optional<std::string> origin;
  std::optional<AppContext> context;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = build_app_context(job->origin);
  return nullptr;
}

// The job lies on this function's stack and the new thread writes into it, so the join must come
// before any use of the result and before returning.
AppResult<AppContext> build_context_on_thread(std::optional<std::string> origin) {
  ContextJob job{std::move(origin), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(AppError::desktop("unable to create thread with 8MiB stack"));
  // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
  pthread_setname_np(thread, "qx-app-context");
  pthread_join(thread, nullptr);
  // An empty context after the join is not reported to the caller: the process ends at once with
  // status 101.
  if (!job.context) {
    std::fprintf(stderr, "Creating the application context failed\n");
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

// The load is tried once per process and its outcome kept, a failure included, so later calls get
// the same error without a new attempt. The error is copied out, which leaves the stored result
// intact.
AppResult<const QxShellApi*> load_desktop_shell() {
  static std::once_flag once;
  static AppResult<const QxShellApi*> result = err(shell_unloadable("not loaded"));
  std::call_once(once, [] { result = load_once(); });
  if (!result.ok()) return err(AppError(result.error()));
  return result.value();
}

// Reduces an icon file with several images to its best one: the largest area, then the highest bit
// depth. Input that is not an icon file, or whose directory does not fit its length, comes back
// unchanged, so the decoder judges it.
std::vector<uint8_t> select_ico_image(std::span<const uint8_t> bytes) {
  // Both readers take little-endian values and check no bounds: the bytes 0x20 0x01 give 0x0120,
  // or 288. The length must be tested before they are called.
  auto u16 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<uint8_t> whole(bytes.begin(), bytes.end());
  if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1) return whole;
  size_t count = u16(4);
  // The directory has a 6-byte header and 16 bytes per image, so three images need at least 54
  // bytes.
  if (count == 0 || bytes.size() < 6 + 16 * count) return whole;
  size_t best = count;
  uint64_t best_key = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    // A side is stored in one byte, which cannot hold 256, so 0 stands for it.
    uint64_t w = bytes[e] == 0 ? 256 : bytes[e], h = bytes[e + 1] == 0 ? 256 : bytes[e + 1];
    uint64_t size = u32(e + 8), offset = u32(e + 12);
    // The offset is tested first so that the subtraction cannot wrap. In a 1000-byte file, an
    // image at 900 may have 100 bytes; with 200 the whole file is returned, even if other entries
    // are good.
    if (size == 0 || offset > bytes.size() || size > bytes.size() - offset) return whole;
    // The area sits above the 16 bits of depth, so depth decides only between equal areas. 48x48
    // at 8 bits gives 2304 * 65536 + 8 = 150994952 and beats 32x32 at 32 bits with 67108896. On
    // equal keys the earlier entry stays.
    uint64_t key = (w * h) << 16 | u16(e + 6);
    if (best == count || key > best_key) {
      best = i;
      best_key = key;
    }
  }
  size_t e = 6 + 16 * best;
  auto image = bytes.subspan(u32(e + 12), u32(e + 8));
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A PNG image is a complete file in itself and needs no icon directory around it.
  if (image.size() >= 8 && std::equal(kPng, kPng + 8, image.begin())) return {image.begin(), image.end()};
  // Other images need the directory, so a file with one entry is built: the old header with its
  // count set to 1, then the entry's first 12 bytes, which end just before its offset.
  std::vector<uint8_t> one(bytes.begin(), bytes.begin() + 6);
  one[4] = 1;
  one[5] = 0;
  one.insert(one.end(), bytes.begin() + e, bytes.begin() + e + 12);
  // The new offset is 6 + 16 = 22, written lowest byte first as 22, 0, 0, 0.
  for (uint32_t v = 22, k = 0; k < 4; ++k, v >>= 8) one.push_back(uint8_t(v));
  one.insert(one.end(), image.begin(), image.end());
  return one;
}

AppResult<IconImage> decode_icon(std::span<const uint8_t> bytes, std::string_view label) {
  auto api = load_desktop_shell();
  if (!api.ok()) return err(std::move(api).error());
  uint32_t w = 0, h = 0;
  uint8_t* pixels = nullptr;
  char e[512] = {};
  std::vector<uint8_t> picked = select_ico_image(bytes);
  if (api.value()->decode_image(picked.data(), picked.size(), &w, &h, &pixels, e, sizeof e) != 0)
    return err(AppError::config("Failed to read app.icon `" + std::string(label) + "`: " + error_text(e)));
  // Widening to size_t before multiplying keeps the byte count out of 32-bit arithmetic. The
  // pixels, four bytes each, are copied so that the module's buffer can go back to the module's
  // own free function.
  IconImage image{w, h, std::vector<uint8_t>(pixels, pixels + size_t(w) * h * 4)};
  api.value()->free_pixels(pixels);
  return image;
}

std::span<const uint8_t> builtin_icon_file() {
  return {qx_app_icon_begin, size_t(qx_app_icon_end - qx_app_icon_begin)};
}

// The built-in icon is used when none is configured or the configured file does not exist. A file
// that exists but cannot be read or decoded is an error, not a reason to fall back.
AppResult<IconImage> load_app_icon(const Vfs& vfs, const AppJson& config) {
  if (config.app.icon && vfs.exists(*config.app.icon)) {
    auto bytes = vfs.read(*config.app.icon);
    if (!bytes.ok()) return err(std::move(bytes).error());
    return decode_icon(bytes.value(), *config.app.icon);
  }
  return decode_icon(builtin_icon_file(), kBuiltinIconLabel);
}

// Taking the token out leaves null behind, so the first send answers and later ones do nothing.
void ScriptReply::send(const char* text) {
  if (void* token = token_.exchange(nullptr)) api_->reply(token, text);
}

// Has to be set before run_desktop_shell, which calls it between init and the creation of the main
// window.
void set_desktop_wiring(DesktopWiring wiring) { host_state().wiring = wiring; }
void set_desktop_loop_end(void (*after_loop)()) { host_state().after_loop = after_loop; }

DesktopShell* DesktopShell::current() { return g_shell; }

// Uses the same module function as eval; the last argument is 1 here and 0 there.
void DesktopShell::send_page_event(const std::string& label, std::string script) {
  api->eval(label.c_str(), script.c_str(), 1);
}

void DesktopShell::send_page_event_detail(const std::string& label, std::string_view name, std::string detail_json) {
  // A string_view need not end in a zero byte, so the name is copied into a string that lasts
  // until the call returns.
  api->page_event(label.c_str(), std::string(name).c_str(), detail_json.c_str());
}

void DesktopShell::send_page_event_tracked(const std::string& label, std::string_view name, std::string detail_json,
                                           std::function<void()> delivered) {
  // The C interface carries just a plain pointer, so the callback moves to the heap and travels as
  // data. The lambda takes it back into a unique_ptr, runs it and frees it. The module must
  // therefore call it once: a second call would use freed memory, and without a call it would
  // leak.
  auto* then = new std::function<void()>(std::move(delivered));
  api->page_event_tracked(
      label.c_str(), std::string(name).c_str(), detail_json.c_str(),
      [](void* data) {
        std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
        (*then)();
      },
      then);
}

void DesktopShell::eval(const std::string& label, const std::string& script) {
  api->eval(label.c_str(), script.c_str(), 0);
}

void DesktopShell::quit(int status) { api->quit(status); }

std::unique_ptr<WindowOps> DesktopShell::window(const std::string& label) {
  return std::make_unique<ShellWindowOps>(api, label);
}

// Like the handler setters below, this replaces the handler set before; there is one of each kind
// for all windows.
void DesktopShell::set_script_message_handler(ScriptMessageHandler handler) {
  host_state().on_message = std::move(handler);
}

void DesktopShell::set_page_commit_handler(std::function<void(const std::string&)> handler) {
  host_state().on_commit = std::move(handler);
}

void DesktopShell::set_global_shortcut_handler(std::function<void(uint32_t hotkey_id, bool pressed)> handler) {
  host_state().on_shortcut = std::move(handler);
}

void DesktopShell::set_close_request_handler(std::function<bool(const std::string&)> handler) {
  host_state().on_close_request = std::move(handler);
}

void DesktopShell::set_tray_click_handler(std::function<void(const std::string&, bool)> handler) {
  host_state().on_tray_click = std::move(handler);
}

// Repeated calls append and keep their order. create_main_window copies both lists, so later
// additions do not reach a main window that already exists.
void DesktopShell::add_page_scripts(std::vector<std::string> leading, std::vector<std::string> trailing) {
  for (std::string& s : leading) leading_scripts_.push_back(std::move(s));
  for (std::string& s : trailing) trailing_scripts_.push_back(std::move(s));
}

// Brings the main window's bridge script in line with the origins the plan now allows. Without a
// relay builder, or with an unchanged list, it does nothing.
AppResult<void> DesktopShell::refresh_main_bridge() {
  if (!bridge_relay_) return {};
  std::vector<std::string> origins;
  {
    auto plan = lock_runtime_state(state());
    if (!plan.ok()) return err(std::move(plan).error());
    // Copied out so that the lock is free again before the relay is built and the module called.
    origins = main_window_bridge_origins(**plan);
  }
  if (origins == main_bridge_origins_) return {};
  const std::string relay = bridge_relay_(origins);
  const std::vector<std::string> hosts = bridge_host_patterns(origins);
  std::vector<const char*> host_ptrs;
  for (const std::string& h : hosts) host_ptrs.push_back(h.c_str());
  char e[512] = {};
  const int rc = api->set_bridge_script("main", relay.c_str(), host_ptrs.data(), host_ptrs.size(), e, sizeof e);
  // A missing window is no error. As after a failure, the remembered origins stay as they were, so
  // the next refresh tries again.
  if (rc == QX_SHELL_NO_WINDOW) return {};
  if (rc != 0) return err(AppError::webview(error_text(e)));
  main_bridge_origins_ = std::move(origins);
  return {};
}

// Gathers the icon, origins and load rules under one lock, prepares the profile directory, then
// describes the window to the module in one C record. Any step before the module's call can fail
// and leaves no window behind.
AppResult<void> create_main_window(DesktopShell& shell, const std::string& title, const AppJson& config,
                                   const UrlRecord& start_url, bool dev_project) {
  IconImage icon;
  std::vector<std::string> origins;
  PageLoadRules rules;
  {
    auto plan = lock_runtime_state(shell.state());
    if (!plan.ok()) return err(std::move(plan).error());
    auto loaded = load_app_icon((*plan)->vfs, config);
    if (!loaded.ok()) return err(std::move(loaded).error());
    icon = std::move(loaded).value();
    origins = main_window_bridge_origins(**plan);
    rules = page_load_rules(**plan);
  }
  auto data_dir = prepare_profile_dir(config, system_profile_env(), next_private_profile_sequence());
  if (!data_dir.ok()) return err(std::move(data_dir).error());
  // The first prepared profile directory is remembered, also when it is empty; the flag tells that
  // case from not having been set.
  if (!shell.main_data_dir_set_) {
    shell.main_data_dir_ = data_dir.value();
    shell.main_data_dir_set_ = true;
  }
  // The order is: loading screen unless the window is transparent, leading scripts, refresh keys
  // in development, trailing scripts.
  std::vector<std::string> scripts;
  if (!config.window.transparent) scripts.emplace_back(startup_loading_script());
  scripts.insert(scripts.end(), shell.leading_scripts_.begin(), shell.leading_scripts_.end());
  std::string tail;
  if (dev_project) tail.append(refresh_keys_script());
  if (!tail.empty()) scripts.push_back(std::move(tail));
  scripts.insert(scripts.end(), shell.trailing_scripts_.begin(), shell.trailing_scripts_.end());
  // The pointers are taken once the list is complete, since adding a script could move the strings
  // they point into.
  std::vector<const char*> script_ptrs;
  for (const std::string& s : scripts) script_ptrs.push_back(s.c_str());
  std::string url = serialize_url(start_url);
  // The record borrows its texts and arrays from this function's variables, so they must live
  // until create_window returns. The braces zero the fields, so without a relay the bridge part
  // stays empty.
  QxShellWindowSpec spec{};
  spec.label = "main";
  spec.title = title.c_str();
  spec.url = url.c_str();
  spec.width = int32_t(config.window.width);
  spec.height = int32_t(config.window.height);
  spec.resizable = config.window.resizable;
  spec.fullscreen = config.window.fullscreen;
  spec.transparent = config.window.transparent;
  spec.always_on_top = config.window.always_on_top;
  spec.devtools = config.dev.devtools;
  spec.data_dir = data_dir.value() ? data_dir.value()->c_str() : nullptr;
  spec.icon = {icon.width, icon.height, icon.rgba.empty() ? nullptr : icon.rgba.data()};
  spec.scripts = script_ptrs.data();
  spec.script_count = script_ptrs.size();
  spec.own_origin = rules.own_origin ? rules.own_origin->c_str() : nullptr;
  spec.deny_network = rules.deny_network ? 1 : 0;
  spec.network_exempt = rules.network_exempt ? rules.network_exempt->c_str() : nullptr;
  const std::string relay = shell.bridge_relay_ ? shell.bridge_relay_(origins) : std::string();
  const std::vector<std::string> hosts = bridge_host_patterns(origins);
  std::vector<const char*> host_ptrs;
  for (const std::string& h : hosts) host_ptrs.push_back(h.c_str());
  if (shell.bridge_relay_) {
    spec.bridge_script = relay.c_str();
    spec.bridge_hosts = host_ptrs.data();
    spec.bridge_host_count = host_ptrs.size();
    shell.main_bridge_origins_ = origins;
  }
  const WindowConfig& w = config.window;
  // Set before the window is created, because host_page_load drops the main window's load events
  // while this is null.
  host_state().main_load = std::make_unique<MainPageLoad>(!w.transparent, !w.hide_titlebar, !w.transparent);
  char e[1024] = {};
  if (shell.api->create_window(&spec, e, sizeof e) != 0) return err(AppError::webview(error_text(e)));
  return {};
}

AppResult<int> run_desktop_shell(std::unique_ptr<AppState> state, const UrlRecord& start_url,
                                 const std::string& title, const AppJson& config) {
  auto api = load_desktop_shell();
  if (!api.ok()) return err(std::move(api).error());
  // Static, because HostState and DesktopShell::current keep plain pointers to it.
  static DesktopShell shell;
  shell.api = api.value();
  // The state and the host's pointer are in place before init, which hands the module the
  // callbacks that rely on them.
  shell.state_ = std::move(state);
  host_state().shell = &shell;
  char e[1024] = {};
  if (shell.api->init(&kHost, e, sizeof e) != 0) return err(AppError::framework(error_text(e)));
  // Set after init has succeeded, so DesktopShell::current() returns null until then.
  g_shell = &shell;
  // Runs before the main window is made, so that scripts and handlers added here already apply to
  // its first page.
  if (host_state().wiring) host_state().wiring(shell, config);
  std::optional<std::string> origin;
  {
    auto plan = lock_runtime_state(shell.state());
    // If the lock fails, the origin stays empty and the start goes on.
    if (plan.ok()) origin = remote_grant_origin(**plan, true);
  }
  auto context = build_context_on_thread(origin);
  if (!context.ok()) return err(std::move(context).error());
  auto setup = create_main_window(shell, title, config, start_url, shell.state().dev_project);
  // A failed setup is reported on stderr and becomes exit status 1 rather than an error. The
  // services are stopped here because the normal path behind the loop is not reached.
  if (!setup.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().display().c_str());
    std::fflush(stderr);
    if (auto plan = lock_runtime_state(shell.state()); plan.ok()) (*plan)->stop_services();
    return 1;
  }
  // Development mode: reloads on the project's changes.
  if (shell.state().dev_project) start_dev_watch(shell.state(), shell_reload_window(shell));
  // Does not return until the loop ends. The after-loop hook comes next, while the plan's services
  // are still running, and then they are stopped.
  int status = shell.api->run();
  if (host_state().after_loop) host_state().after_loop();
  if (auto plan = lock_runtime_state(shell.state()); plan.ok()) (*plan)->stop_services();
  return status;
}

}  // namespace qx
