// The bodies that exist so far; every other row answers as an unknown
// command until its part adds one here.
#include "app/api/app_commands.h"
#include "app/api/clipboard.h"
#include "app/api/dialogs.h"
#include "app/api/shortcut/shortcut_state.h"
#include "app/api/production/cleanup.h"
#include "app/api/production/credentials.h"
#include "app/api/production/data.h"
#include "app/api/window/tray.h"
#include "app/api/window/window_commands.h"
#include "app/api/production/native_commands.h"
#include "app/api/screen/screen_commands.h"
#include "app/api/appcmd/app_desktop_commands.h"
#include "app/api/watch/path_watch.h"
#include "app/commands/project/project_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/qx_call.h"

namespace qx {

namespace {

// Builds the table that maps a command's row to the function that runs it. The position comes from
// the name through command_index, so the pairs below may stand in any order and are grouped only
// for reading. To give a command its body, include the header that declares the function and add
// one pair.
CommandBodies make_bodies() {
  // The empty braces matter: a row that no pair fills keeps an empty body instead of an
  // indeterminate value.
  CommandBodies bodies{};
  // Name and function sit in one row, so inserting a line cannot shift one against the other as it
  // could with two parallel lists. The array takes its length from the rows, and the loop after it
  // follows.
  const struct {
    std::string_view name;
    CommandBody body;
  } landed[] = {
      {"qx_call", &qx_call_command},
      {"app_version", &app_version_command},
      {"app_engine_version", &app_engine_version_command},
      {"app_platform", &app_platform_command},
      {"app_quit", &app_quit_command},
      {"app_args", &app_args_command},
      // Dialogs, clipboard, notifications and global shortcuts.
      {"dialog_open_file", &dialog_open_file_command},
      {"dialog_open_files", &dialog_open_files_command},
      {"dialog_open_dir", &dialog_open_dir_command},
      {"dialog_save_file", &dialog_save_file_command},
      {"dialog_message", &dialog_message_command},
      {"dialog_confirm", &dialog_confirm_command},
      {"clipboard_read_text", &clipboard_read_text_command},
      {"clipboard_write_text", &clipboard_write_text_command},
      {"clipboard_clear", &clipboard_clear_command},
      {"notify_permission_state", &notify_permission_state_command},
      {"notify_request_permission", &notify_request_permission_command},
      {"notify_show", &notify_show_command},
      {"shortcut_register", &shortcut_register_command},
      {"shortcut_unregister", &shortcut_unregister_command},
      {"shortcut_unregister_all", &shortcut_unregister_all_command},
      // Production: credentials, stored data and its cleanup.
      {"credential_store", &credential_store_command},
      {"credential_has", &credential_has_command},
      {"credential_delete", &credential_delete_command},
      {"data_store", &data_store_command},
      {"data_load", &data_load_command},
      {"data_cleanup_prepare", &data_cleanup_prepare_command},
      {"data_cleanup_confirm", &data_cleanup_confirm_command},
      // window commands, close handling and the tray
      {"window_set_title", &window_set_title_command},
      {"window_set_size", &window_set_size_command},
      {"window_set_position", &window_set_position_command},
      {"window_placement", &window_placement_command},
      {"window_set_background_color", &window_set_background_color_command},
      {"window_set_fullscreen", &window_set_fullscreen_command},
      {"window_set_resizable", &window_set_resizable_command},
      {"window_minimize", &window_minimize_command},
      {"window_maximize", &window_maximize_command},
      {"window_restore", &window_restore_command},
      {"window_close", &window_close_command},
      {"window_close_now", &window_close_now_command},
      {"window_hide", &window_hide_command},
      {"window_show", &window_show_command},
      {"window_focus", &window_focus_command},
      {"window_center", &window_center_command},
      {"window_is_fullscreen", &window_is_fullscreen_command},
      {"window_is_maximized", &window_is_maximized_command},
      {"window_is_minimized", &window_is_minimized_command},
      {"window_is_visible", &window_is_visible_command},
      {"window_set_always_on_top", &window_set_always_on_top_command},
      {"window_is_always_on_top", &window_is_always_on_top_command},
      {"window_set_decorations", &window_set_decorations_command},
      {"window_set_skip_taskbar", &window_set_skip_taskbar_command},
      {"window_set_close_mode", &window_set_close_mode_command},
      {"window_set_close_intercept", &window_set_close_intercept_command},
      {"window_drag", &window_drag_command},
      {"window_start_resize", &window_start_resize_command},
      {"window_flash", &window_flash_command},
      {"window_open_devtools", &window_open_devtools_command},
      {"tray_enable", &tray_enable_command},
      {"tray_disable", &tray_disable_command},
      {"tray_set_icon", &tray_set_icon_command},
      {"tray_set_tooltip", &tray_set_tooltip_command},
      {"tray_set_menu", &tray_set_menu_command},
      // Production: workspaces, native processes and streaming requests.
      {"workspace_open", &workspace_open_command},
      {"workspace_close", &workspace_close_command},
      {"workspace_list", &workspace_list_command},
      {"workspace_read", &workspace_read_command},
      {"workspace_atomic_write", &workspace_atomic_write_command},
      {"process_start", &process_start_command},
      {"process_status", &process_status_command},
      {"process_stop", &process_stop_command},
      {"process_stop_task", &process_stop_task_command},
      {"http_stream_start", &http_stream_start_command},
      {"http_stream_cancel", &http_stream_cancel_command},
      // screen tools
      {"screen_pick_color", &screen_pick_color_command},
      {"screen_capture_area", &screen_capture_area_command},
      {"screen_overlay_sample", &screen_overlay_sample_command},
      {"screen_overlay_pick", &screen_overlay_pick_command},
      {"screen_overlay_capture", &screen_overlay_capture_command},
      {"screen_overlay_cancel", &screen_overlay_cancel_command},
      // Application commands: bundles, the desktop's opener, path watching.
      {"app_info", &app_info_command},
      {"app_run", &app_run_command},
      {"app_open_url", &app_open_url_command},
      {"app_open_path", &app_open_path_command},
      {"app_reveal_path", &app_reveal_path_command},
      {"app_documents_dir", &app_documents_dir_command},
      {"app_watch_path", &app_watch_path_command},
      {"app_unwatch_path", &app_unwatch_path_command},
      {"project_create", &project_create_command},
      {"project_restart", &project_restart_command},
  };
  // The index is used as it comes, so each name above must be spelled exactly as in the command
  // table. The pair for "app_quit", for example, stores its function at command_index("app_quit"),
  // wherever the pair stands in the list. If a name were listed twice, the later pair would
  // replace the earlier one.
  for (const auto& row : landed) bodies[command_index(row.name)] = row.body;
  return bodies;
}

}  // namespace

// The table is built on the first call and shared from then on. C++ lets one thread initialise the
// static while others wait, so the GUI thread and the pool threads may both be the first to ask.
// Callers get a const reference, so the table cannot be changed through it.
const CommandBodies& landed_command_bodies() {
  static const CommandBodies bodies = make_bodies();
  return bodies;
}

// Commands that handle_page_message may run directly on the GUI thread when the message arrived
// there, instead of posting them to the pool. The window's loop stands still until such a body
// returns, so a name belongs here only if its body is short. A body that waited for the loop to do
// other work would never finish. Being in this set does not provide a body: the command needs its
// pair in make_bodies as well.
const CommandSet& gui_thread_commands() {
  // The lambda is called at once, so the set is filled a single time, during the static's
  // initialisation, and is const afterwards.
  static const CommandSet set = [] {
    // Not here: close and close_now (close handling), the close mode and
    // intercept (tray, state), drag (asynchronous), devtools (the plan's lock
    // across a wait), quit.
    static constexpr std::string_view kNames[] = {
        "window_set_title",
        "window_set_size",
        "window_set_position",
        "window_placement",
        "window_set_background_color",
        "window_set_fullscreen",
        "window_set_resizable",
        "window_minimize",
        "window_maximize",
        "window_restore",
        "window_hide",
        "window_show",
        "window_focus",
        "window_center",
        "window_is_fullscreen",
        "window_is_maximized",
        "window_is_minimized",
        "window_is_visible",
        "window_set_always_on_top",
        "window_is_always_on_top",
        "window_set_decorations",
        "window_set_skip_taskbar",
        "window_start_resize",
        "window_flash",
        // Fixed facts of the application.
        "app_version",
        "app_engine_version",
        "app_platform",
        "app_args",
        // Queues its call and returns; the answer comes from the worker.
        "qx_call",
    };
    // A command not named above is absent from the set and goes to the pool, where it may block
    // without freezing the windows. Leaving a name out is therefore the cautious choice for a new
    // command.
    CommandSet gui;
    // Uses the same command_index as make_bodies and handle_page_message, so one row number means
    // the same command in the set, in the table and for an incoming message. As there, the name
    // must exist in the command table.
    for (std::string_view name : kNames) gui.set(command_index(name));
    return gui;
  }();
  return set;
}

}  // namespace qx
