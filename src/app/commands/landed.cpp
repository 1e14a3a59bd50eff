// The bodies that exist so far; every other row answers as an unknown
// command until its part adds one here.
#include "app/api/app_commands.h"
#include "app/api/clipboard.h"
#include "app/api/dialogs.h"
#include "app/api/shortcut/shortcut_state.h"
#include "app/api/production/cleanup.h"
#include "app/api/production/credentials.h"
#include "app/api/production/data.h"
#include "app/commands/dispatcher.h"
#include "app/commands/qx_call.h"

namespace qx {

namespace {

CommandBodies make_bodies() {
  CommandBodies bodies{};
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
  };
  for (const auto& row : landed) bodies[command_index(row.name)] = row.body;
  return bodies;
}

}  // namespace

const CommandBodies& landed_command_bodies() {
  static const CommandBodies bodies = make_bodies();
  return bodies;
}

}  // namespace qx
