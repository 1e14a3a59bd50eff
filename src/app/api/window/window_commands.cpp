#include "app/api/window/window_commands.h"

#include <mutex>

#include "app/api/window/window_rules.h"
#include "app/launch_plan.h"
#include "value/json.h"

namespace qx {

namespace {

std::mutex g_facility_mutex;
WindowLookup g_lookup;
DefaultTrayEnabler g_tray_enabler;

std::unique_ptr<WindowOps> calling_window(CommandCall& call) {
  if (!call.window) return nullptr;
  return lookup_window(call.window->label());
}

constexpr std::string_view kWindowGone = "The current window handle does not exist";

// The common shape: take the calling window, run one operation, answer null
// or its value, or "{label} failed: {text}".
template <class Op>
void with_window(CommandCall& call, Op&& op) {
  auto window = calling_window(call);
  if (!window) return call.responder.fail(std::string(kWindowGone));
  op(*window);
}

void answer_void(CommandCall& call, std::string_view label, const AppResult<void>& r) {
  if (!r.ok()) return call.responder.fail(operation_failed(label, r.error().message));
  call.responder.ok(JsonValue::make_null());
}

void answer_bool(CommandCall& call, std::string_view label, const AppResult<bool>& r) {
  if (!r.ok()) return call.responder.fail(operation_failed(label, r.error().message));
  call.responder.ok(JsonValue::make_bool(*r));
}

template <class Method, class... A>
void void_op(CommandCall& call, std::string_view label, Method method, A... a) {
  with_window(call, [&](WindowOps& w) { answer_void(call, label, (w.*method)(a...)); });
}

template <class Method>
void bool_op(CommandCall& call, std::string_view label, Method method) {
  with_window(call, [&](WindowOps& w) { answer_bool(call, label, (w.*method)()); });
}

}  // namespace

void set_window_lookup(WindowLookup lookup) {
  std::lock_guard lock(g_facility_mutex);
  g_lookup = std::move(lookup);
}

std::unique_ptr<WindowOps> lookup_window(const std::string& label) {
  WindowLookup lookup;
  {
    std::lock_guard lock(g_facility_mutex);
    lookup = g_lookup;
  }
  return lookup ? lookup(label) : nullptr;
}

void set_default_tray_enabler(DefaultTrayEnabler enabler) {
  std::lock_guard lock(g_facility_mutex);
  g_tray_enabler = std::move(enabler);
}

Result<void, std::string> run_tray_enable_default(ApiStateMutex& state) {
  DefaultTrayEnabler enabler;
  {
    std::lock_guard lock(g_facility_mutex);
    enabler = g_tray_enabler;
  }
  if (!enabler) return err("The tray is not available");
  return enabler(state);
}

void window_set_title_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto title = require_non_empty(args.text(0), "window title");
  if (!title.ok()) return call.responder.fail(std::move(title).error());
  void_op(call, "Set window title", &WindowOps::set_title, std::cref(*title));
}

void window_set_size_command(CommandEnv&, ArgList& args, CommandCall& call) {
  const uint32_t width = args.u32(0), height = args.u32(1);
  if (auto checked = check_window_size(width, height); !checked.ok())
    return call.responder.fail(std::move(checked).error());
  void_op(call, "Set window size", &WindowOps::set_size, double(width), double(height));
}

void window_set_position_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window position", &WindowOps::set_position, double(args.i32(0)), double(args.i32(1)));
}

void window_placement_command(CommandEnv&, ArgList&, CommandCall& call) {
  with_window(call, [&](WindowOps& w) {
    auto geometry = w.geometry();
    if (!geometry.ok()) return call.responder.fail(operation_failed("Read window scale factor", geometry.error().message));
    auto p = placement(*geometry);
    if (!p.ok()) return call.responder.fail(std::move(p).error());
    call.responder.ok(placement_json(*p));
  });
}

void window_set_background_color_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto color = parse_color_text(args.text(0));
  if (!color.ok()) return call.responder.fail(std::move(color).error());
  void_op(call, "Set window background color", &WindowOps::set_background_color, color->r, color->g, color->b);
}

void window_set_fullscreen_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window fullscreen state", &WindowOps::set_fullscreen, args.boolean(0));
}

void window_set_resizable_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window resizable state", &WindowOps::set_resizable, args.boolean(0));
}

void window_minimize_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Minimize window", &WindowOps::minimize);
}

void window_maximize_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Maximize window", &WindowOps::maximize);
}

void window_restore_command(CommandEnv&, ArgList&, CommandCall& call) {
  with_window(call, [&](WindowOps& w) {
    const struct {
      std::string_view label;
      AppResult<void> (WindowOps::*step)();
    } steps[] = {
        {"Show window", &WindowOps::show},
        {"Unminimize window", &WindowOps::unminimize},
        {"Unmaximize window", &WindowOps::unmaximize},
        {"Focus window", &WindowOps::focus},
    };
    for (const auto& s : steps) {
      auto r = (w.*s.step)();
      if (!r.ok()) return call.responder.fail(operation_failed(s.label, r.error().message));
    }
    call.responder.ok(JsonValue::make_null());
  });
}

void window_close_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Close window", &WindowOps::close);
}

void window_close_now_command(CommandEnv& env, ArgList&, CommandCall& call) {
  {
    auto state = lock_api_state(api_state_of(env));
    if (!state.ok()) return call.responder.fail(std::move(state).error());
    (*state)->close_now = true;
  }
  // Released first: the close request comes back to the close handling,
  // which takes the lock itself.
  void_op(call, "Close window", &WindowOps::close);
}

void window_hide_command(CommandEnv&, ArgList&, CommandCall& call) { void_op(call, "Hide window", &WindowOps::hide); }

void window_show_command(CommandEnv&, ArgList&, CommandCall& call) { void_op(call, "Show window", &WindowOps::show); }

void window_focus_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Focus window", &WindowOps::focus);
}

void window_center_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Center window", &WindowOps::center);
}

void window_is_fullscreen_command(CommandEnv&, ArgList&, CommandCall& call) {
  bool_op(call, "Read window fullscreen state", &WindowOps::is_fullscreen);
}

void window_is_maximized_command(CommandEnv&, ArgList&, CommandCall& call) {
  bool_op(call, "Read window maximized state", &WindowOps::is_maximized);
}

void window_is_minimized_command(CommandEnv&, ArgList&, CommandCall& call) {
  bool_op(call, "Read window minimized state", &WindowOps::is_minimized);
}

void window_is_visible_command(CommandEnv&, ArgList&, CommandCall& call) {
  bool_op(call, "Read window visibility state", &WindowOps::is_visible);
}

void window_set_always_on_top_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window always-on-top state", &WindowOps::set_always_on_top, args.boolean(0));
}

void window_is_always_on_top_command(CommandEnv&, ArgList&, CommandCall& call) {
  bool_op(call, "Read window always-on-top state", &WindowOps::is_always_on_top);
}

void window_set_decorations_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window decoration state", &WindowOps::set_decorations, args.boolean(0));
}

void window_set_skip_taskbar_command(CommandEnv&, ArgList& args, CommandCall& call) {
  void_op(call, "Set window taskbar state", &WindowOps::set_skip_taskbar, args.boolean(0));
}

void window_set_close_mode_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto mode = parse_close_mode(args.text(0));
  if (!mode.ok()) return call.responder.fail(std::move(mode).error());
  // The tray first, without the lock; a failure keeps the old mode.
  if (*mode == CloseMode::Tray) {
    if (auto enabled = run_tray_enable_default(api_state_of(env)); !enabled.ok())
      return call.responder.fail(std::move(enabled).error());
  }
  {
    auto state = lock_api_state(api_state_of(env));
    if (!state.ok()) return call.responder.fail(std::move(state).error());
    (*state)->close_mode = *mode;
  }
  call.responder.ok(JsonValue::make_null());
}

void window_set_close_intercept_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  const bool enabled = args.boolean(0);
  {
    auto state = lock_api_state(api_state_of(env));
    if (!state.ok()) return call.responder.fail(std::move(state).error());
    (*state)->close_intercept = enabled;
    if (!enabled) (*state)->close_now = false;
  }
  call.responder.ok(JsonValue::make_null());
}

void window_drag_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Start window drag", &WindowOps::start_drag);
}

void window_start_resize_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto window = calling_window(call);
  if (!window || !window->exists()) return call.responder.fail(std::string(kWindowGone));
  auto edge = parse_resize_edge(args.text(0));
  if (!edge.ok()) return call.responder.fail(std::move(edge).error());
  answer_void(call, "Start window resize", window->start_resize(*edge));
}

void window_flash_command(CommandEnv&, ArgList&, CommandCall& call) {
  void_op(call, "Request window attention", &WindowOps::request_attention);
}

void window_open_devtools_command(CommandEnv& env, ArgList&, CommandCall& call) {
  {
    auto plan = lock_runtime_state(env.app_state);
    if (!plan.ok()) return call.responder.fail(plan.error().display());
    if (!(*plan)->config.dev.devtools)
      return call.responder.fail("dev.devtools is disabled; developer tools cannot be opened");
  }
  with_window(call, [&](WindowOps& w) {
    w.open_devtools();
    call.responder.ok(JsonValue::make_null());
  });
}

}  // namespace qx
