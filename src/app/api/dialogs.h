#pragma once
// The file and message dialogs of the pages. A dialog holds no command
// thread: the call's responder goes with the dialog and answers when it
// closes.
#include <string>

#include "app/api/desktop_ops.h"
#include "app/commands/dispatcher.h"

namespace qx {

// The dialog request of the options (checked filters, start location), or
// the first failure's text.
Result<FileDialogRequest, std::string> build_file_dialog(const CommandCall& call, const std::optional<JsonValue>& options,
                                                         FileDialogMode mode);
// The absolute path text of a chosen entry, or "Convert file path failed: {}".
Result<std::string, std::string> convert_file_path(const DialogEntry& entry);
// "info", "warning", "error" (trimmed, exact); blank gives `fallback`.
Result<MessageKind, std::string> message_kind_from_str(std::string_view text, MessageKind fallback);

void dialog_open_file_command(CommandEnv& env, ArgList& args, CommandCall& call);
void dialog_open_files_command(CommandEnv& env, ArgList& args, CommandCall& call);
void dialog_open_dir_command(CommandEnv& env, ArgList& args, CommandCall& call);
void dialog_save_file_command(CommandEnv& env, ArgList& args, CommandCall& call);
void dialog_message_command(CommandEnv& env, ArgList& args, CommandCall& call);
void dialog_confirm_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
