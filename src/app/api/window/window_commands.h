#pragma once
// The thirty window_* commands. Each acts on the window whose page made the
// call, through WindowOps; none holds the ApiState lock while the window
// works.
#include <functional>
#include <memory>
#include <string>

#include "app/api/window/api_state.h"
#include "app/commands/dispatcher.h"
#include "app/window_ops.h"

namespace qx {

// A window's operations by its label; the desktop run sets the shell's,
// tests their fakes.
using WindowLookup = std::function<std::unique_ptr<WindowOps>(const std::string& label)>;
void set_window_lookup(WindowLookup lookup);
// Null when none is set.
std::unique_ptr<WindowOps> lookup_window(const std::string& label);

// Enables the default tray unless one is held (the tray's area); close mode
// "tray" and the main window's close handling call it.
using DefaultTrayEnabler = std::function<Result<void, std::string>(ApiStateMutex& state)>;
void set_default_tray_enabler(DefaultTrayEnabler enabler);
Result<void, std::string> run_tray_enable_default(ApiStateMutex& state);

void window_set_title_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_size_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_position_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_placement_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_background_color_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_fullscreen_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_resizable_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_minimize_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_maximize_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_restore_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_close_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_close_now_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_hide_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_show_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_focus_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_center_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_is_fullscreen_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_is_maximized_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_is_minimized_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_is_visible_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_always_on_top_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_is_always_on_top_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_decorations_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_skip_taskbar_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_close_mode_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_set_close_intercept_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_drag_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_start_resize_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_flash_command(CommandEnv& env, ArgList& args, CommandCall& call);
void window_open_devtools_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
