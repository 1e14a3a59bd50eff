#include "app/api/window/tray.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/api/window/main_thread.h"
#include "app/api/window/window_commands.h"
#include "app/window_ops.h"
#include "appjson/app_json.h"
#include "value/json.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr std::string_view kTrayOff = "The tray is not currently enabled";

std::mutex g_tray_mutex;
std::shared_ptr<TrayOps> g_tray_ops;
ImageDecoder g_decoder;

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<IconImage, std::string> shell_decode(const std::vector<uint8_t>& bytes) {
  auto api = load_desktop_shell();
  if (!api.ok()) return err(api.error().message);
  uint32_t w = 0, h = 0;
  uint8_t* pixels = nullptr;
  char e[512] = {};
  std::vector<uint8_t> picked = select_ico_image(bytes);
  if ((*api)->decode_image(picked.data(), picked.size(), &w, &h, &pixels, e, sizeof e) != 0) return err(std::string(e));
  IconImage image{w, h, std::vector<uint8_t>(pixels, pixels + size_t(w) * h * 4)};
  (*api)->free_pixels(pixels);
  return image;
}

Result<IconImage, std::string> decode(const std::vector<uint8_t>& bytes) {
  ImageDecoder decoder;
  {
    std::lock_guard lock(g_tray_mutex);
    decoder = g_decoder;
  }
  return decoder ? decoder(bytes) : shell_decode(bytes);
}

Result<std::vector<uint8_t>, std::string> read_disk_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(AppError::os(errno).message);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(AppError::os(errno).message);
  return bytes;
}

Result<TrayItem, std::string> read_item(const JsonValue& v) {
  QX_TRY(rec, OptionRecord::read(v, "struct TrayMenuItem", {"type", "id", "text", "enabled"}));
  QX_TRY(type, rec.text("type"));
  QX_TRY(id, rec.text("id"));
  QX_TRY(text, rec.text("text"));
  QX_TRY(enabled, rec.boolean("enabled"));
  TrayItem item;
  const std::string t = type.value_or("");
  if (t == "separator") {
    item.separator = true;
    return item;
  }
  if (!blank(t)) return err("Unsupported tray menu item type: " + t);
  item.id = id.value_or("");
  if (blank(item.id)) return err("Tray menu item ID cannot be empty");
  item.text = text.value_or("");
  if (blank(item.text)) return err("Text for tray menu item `" + item.id + "` cannot be empty");
  item.enabled = enabled.value_or(true);
  return item;
}

// The held tray's presence, checked under the lock and released before the
// facility is called (see enable_tray).
Result<void, std::string> require_held(ApiStateMutex& state) {
  QX_TRY(held, ApiState::flag_from_lock(state));
  if (!held) return err(std::string(kTrayOff));
  return {};
}

}  // namespace

void set_tray_ops(std::shared_ptr<TrayOps> ops) {
  std::lock_guard lock(g_tray_mutex);
  g_tray_ops = std::move(ops);
}

std::shared_ptr<TrayOps> current_tray_ops() {
  std::lock_guard lock(g_tray_mutex);
  return g_tray_ops;
}

void set_image_decoder(ImageDecoder decoder) {
  std::lock_guard lock(g_tray_mutex);
  g_decoder = std::move(decoder);
}

Result<TrayMenu, std::string> build_tray_menu(const JsonValue& items) {
  TrayMenu menu;
  for (const JsonValue& v : items.items()) {
    QX_TRY(item, read_item(v));
    menu.push_back(std::move(item));
  }
  return menu;
}

Result<TrayEnableOptions, std::string> read_tray_options(const std::optional<JsonValue>& options) {
  TrayEnableOptions out;
  if (!options) return out;
  auto rec = OptionRecord::read(*options, "struct TrayEnableOptions", {"icon", "tooltip", "menu"});
  if (!rec.ok()) return err(invalid_args("tray_enable", "options", rec.error()));
  auto icon = rec->path("icon");
  if (!icon.ok()) return err(invalid_args("tray_enable", "options", icon.error()));
  auto tooltip = rec->text("tooltip");
  if (!tooltip.ok()) return err(invalid_args("tray_enable", "options", tooltip.error()));
  out.icon = icon->value_or("");
  out.tooltip = tooltip->value_or("");
  if (const JsonValue* menu = rec->get("menu")) {
    if (!menu->is_array()) return err(invalid_args("tray_enable", "options", arg_invalid_type(*menu, "a sequence")));
    for (const JsonValue& v : menu->items())
      if (!v.is_object() && !v.is_array())
        return err(invalid_args("tray_enable", "options", arg_invalid_type(v, "struct TrayMenuItem")));
    // The items' own rules come after the arguments, at enable time.
    auto built = build_tray_menu(*menu);
    if (!built.ok()) return err(std::move(built).error());
    out.menu = std::move(built).value();
  }
  return out;
}

Result<IconImage, std::string> tray_icon_from_options(AppState& app, const std::string& icon) {
  if (blank(icon)) {
    std::optional<Vfs> vfs;
    AppJson config;
    {
      auto plan = lock_runtime_state(app);
      if (!plan.ok()) return err(plan.error().display());
      vfs.emplace((*plan)->vfs);
      config = (*plan)->config;
    }
    auto loaded = load_app_icon(*vfs, config);
    if (!loaded.ok()) return err(operation_failed("Read application icon", loaded.error().message));
    return std::move(loaded).value();
  }
  std::vector<uint8_t> bytes;
  if (icon.front() == '/') {
    auto read = read_disk_file(icon);
    if (!read.ok()) return err(operation_failed("Read tray icon file", read.error()));
    bytes = std::move(read).value();
  } else {
    std::string path(trim_unicode_space(icon));
    path.erase(0, path.find_first_not_of('/'));
    for (char& c : path)
      if (c == '\\') c = '/';
    if (auto refused = check_relative_resource(path, "tray.icon")) return err(std::move(*refused));
    std::optional<Vfs> vfs;
    std::string project_dir;
    {
      auto plan = lock_runtime_state(app);
      if (!plan.ok()) return err(plan.error().display());
      vfs.emplace((*plan)->vfs);
      project_dir = (*plan)->project_dir;
    }
    if (vfs->exists(path)) {
      auto read = vfs->read(path);
      if (!read.ok()) return err(operation_failed("Read tray icon resource", read.error().message));
      bytes = std::move(read).value();
    } else {
      auto read = read_disk_file(join_path(project_dir, path));
      if (!read.ok()) return err(operation_failed("Read tray icon file", read.error()));
      bytes = std::move(read).value();
    }
  }
  auto image = decode(bytes);
  if (!image.ok()) return err(operation_failed("Read tray icon", image.error()));
  return std::move(image).value();
}

Result<void, std::string> enable_tray(AppState& app, ApiStateMutex& state, TrayOps& ops,
                                      const TrayEnableOptions& options, bool native) {
  QX_TRY(icon, tray_icon_from_options(app, options.icon));
  std::string tooltip = options.tooltip;
  if (blank(tooltip)) {
    auto plan = lock_runtime_state(app);
    if (!plan.ok()) return err(plan.error().display());
    tooltip = (*plan)->config.app.title;
  }
  QX_TRY(held, ApiState::flag_from_lock(state));
  if (held) {
    // The facility works on the GUI thread, whose close handling takes this
    // lock: it is checked, not held, while the tray changes.
    QX_TRY_VOID(require_held(state));
    if (auto r = ops.set_icon(icon); !r.ok()) return err(operation_failed("Set tray icon", r.error()));
    if (auto r = ops.set_tooltip(tooltip); !r.ok()) return err(operation_failed("Set tray tooltip", r.error()));
    if (auto r = ops.set_menu(options.menu); !r.ok()) return err(operation_failed("Set tray menu", r.error()));
    return {};
  }
  ops.remove();
  if (auto r = ops.create(icon, tooltip, options.menu, native); !r.ok())
    return err(operation_failed("Enable tray", r.error()));
  QX_TRY(guard, lock_api_state(state));
  guard->tray = std::make_shared<HeldTray>(native);
  return {};
}

Result<void, std::string> tray_enable_default(AppState& app, ApiStateMutex& state, TrayOps& ops) {
  QX_TRY(held, ApiState::flag_from_lock(state));
  if (held) return {};
  TrayEnableOptions options;
  options.menu = {{false, "show", "Show Window", true}, {false, "quit", "Quit", true}};
  return enable_tray(app, state, ops, options, true);
}

void on_tray_menu_event(bool native, TrayClickTarget& target, const std::string& item_id) {
  const std::string id = item_id;
  const bool has_main = target.main_window_exists();
  if (has_main) {
    std::string payload;
    append_json_string(payload, id);
    target.dispatch_to_main(page_event_script("qx://tray/menu_click", payload));
  }
  if (!native) return;
  if (id == "show" && has_main) target.show_and_focus_main();
  if (id == "quit") target.exit(0);
}

namespace {

std::shared_ptr<TrayOps> ops_or_fail(CommandCall& call) {
  auto ops = current_tray_ops();
  if (!ops) call.responder.fail("The tray is not available");
  return ops;
}

void answer_null(CommandCall& call, const Result<void, std::string>& r) {
  if (!r.ok()) return call.responder.fail(r.error());
  call.responder.ok(JsonValue::make_null());
}

}  // namespace

void tray_enable_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto options = read_tray_options(args.optional_record(0));
  if (!options.ok()) return call.responder.fail(std::move(options).error());
  auto ops = ops_or_fail(call);
  if (!ops) return;
  answer_null(call, enable_tray(env.app_state, api_state_of(env), *ops, *options, false));
}

void tray_disable_command(CommandEnv& env, ArgList&, CommandCall& call) {
  std::shared_ptr<HeldTray> taken;
  {
    auto state = lock_api_state(api_state_of(env));
    if (!state.ok()) return call.responder.fail(std::move(state).error());
    taken = std::move((*state)->tray);
    (*state)->tray.reset();
  }
  taken.reset();
  if (auto ops = current_tray_ops()) ops->remove();
  call.responder.ok(JsonValue::make_null());
}

namespace {

// A change of the held tray, answered with "{label} failed: {}".
template <class Change>
void change_held_tray(CommandEnv& env, CommandCall& call, std::string_view label, Change&& change) {
  if (auto held = require_held(api_state_of(env)); !held.ok()) return call.responder.fail(std::move(held).error());
  auto ops = ops_or_fail(call);
  if (!ops) return;
  auto r = change(*ops);
  if (!r.ok()) return call.responder.fail(operation_failed(label, r.error()));
  call.responder.ok(JsonValue::make_null());
}

}  // namespace

void tray_set_icon_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto icon_text = require_non_empty(args.text(0), "Tray icon path");
  if (!icon_text.ok()) return call.responder.fail(std::move(icon_text).error());
  auto icon = tray_icon_from_options(env.app_state, *icon_text);
  if (!icon.ok()) return call.responder.fail(std::move(icon).error());
  change_held_tray(env, call, "Set tray icon", [&](TrayOps& ops) { return ops.set_icon(*icon); });
}

void tray_set_tooltip_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto text = require_non_empty(args.text(0), "Tray tooltip");
  if (!text.ok()) return call.responder.fail(std::move(text).error());
  change_held_tray(env, call, "Set tray tooltip", [&](TrayOps& ops) { return ops.set_tooltip(*text); });
}

void tray_set_menu_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto menu = build_tray_menu(args.json(0));
  if (!menu.ok()) return call.responder.fail(std::move(menu).error());
  change_held_tray(env, call, "Set tray menu", [&](TrayOps& ops) { return ops.set_menu(*menu); });
}

namespace {

// The shell's tray: each change carried to the GUI thread.
class ShellTrayOps final : public TrayOps {
 public:
  explicit ShellTrayOps(const QxShellApi* api) : api_(api) {}
  Result<void, std::string> create(const IconImage& icon, const std::string& tooltip, const TrayMenu& menu,
                                   bool native) override {
    QxShellTraySpec spec{};
    spec.create = 1;
    spec.native = native ? 1 : 0;
    spec.icon = shell_icon(icon);
    spec.tooltip = tooltip.c_str();
    return apply(spec, &menu);
  }
  Result<void, std::string> set_icon(const IconImage& icon) override {
    QxShellTraySpec spec{};
    spec.icon = shell_icon(icon);
    return apply(spec, nullptr);
  }
  Result<void, std::string> set_tooltip(const std::string& text) override {
    QxShellTraySpec spec{};
    spec.tooltip = text.c_str();
    return apply(spec, nullptr);
  }
  Result<void, std::string> set_menu(const TrayMenu& menu) override {
    QxShellTraySpec spec{};
    spec.set_menu = 1;
    return apply(spec, &menu);
  }
  void remove() override {
    std::function<void()> fn = [this] { api_->tray_remove(); };
    (void)MainThread::call(api_, fn);
  }

 private:
  static QxShellIcon shell_icon(const IconImage& icon) {
    return {icon.width, icon.height, icon.rgba.empty() ? nullptr : icon.rgba.data()};
  }
  Result<void, std::string> apply(QxShellTraySpec& spec, const TrayMenu* menu) {
    std::vector<QxShellTrayItem> items;
    if (menu != nullptr)
      for (const TrayItem& it : *menu)
        items.push_back({it.separator ? 1 : 0, it.id.c_str(), it.text.c_str(), it.enabled ? 1 : 0});
    spec.items = items.data();
    spec.item_count = items.size();
    char e[512] = {};
    int rc = 1;
    std::function<void()> fn = [&] { rc = api_->tray_apply(&spec, e, sizeof e); };
    auto hop = MainThread::call(api_, fn);
    if (!hop.ok()) return err(hop.error().message);
    if (rc != 0) return err(std::string(e));
    return {};
  }
  const QxShellApi* api_;
};

class ShellClickTarget final : public TrayClickTarget {
 public:
  explicit ShellClickTarget(DesktopShell& shell) : shell_(shell) {}
  bool main_window_exists() override {
    auto w = lookup_window("main");
    return w && w->exists();
  }
  void dispatch_to_main(const std::string& script) override { shell_.send_page_event("main", script); }
  void show_and_focus_main() override {
    auto w = lookup_window("main");
    if (!w) return;
    if (w->show().ok()) (void)w->focus();
  }
  void exit(int status) override { shell_.quit(status); }

 private:
  DesktopShell& shell_;
};

}  // namespace

void wire_tray(DesktopShell& shell) {
  auto ops = std::make_shared<ShellTrayOps>(shell.api);
  set_tray_ops(ops);
  AppState* app = &shell.state();
  set_default_tray_enabler([app, ops](ApiStateMutex& state) { return tray_enable_default(*app, state, *ops); });
  DesktopShell* where = &shell;
  shell.set_tray_click_handler([where](const std::string& id, bool native) {
    ShellClickTarget target(*where);
    on_tray_menu_event(native, target, id);
  });
}

}  // namespace qx
