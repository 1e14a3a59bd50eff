#pragma once
// The plain-text clipboard and desktop notifications of the pages.
#include <mutex>
#include <string>

#include "app/api/desktop_ops.h"
#include "app/commands/dispatcher.h"

namespace qx {

// Writes `text` to the system clipboard under the one write mutex, so a
// page's write and the colour picker's do not interleave; "Write clipboard
// text failed: {}" on failure.
Result<void, std::string> write_clipboard_text(const std::string& text);
// The mutex every clipboard write takes.
std::mutex& clipboard_write_mutex();

// A read failure that means "no text": answered as an empty text.
bool clipboard_error_means_empty(std::string_view error);

void clipboard_read_text_command(CommandEnv& env, ArgList& args, CommandCall& call);
void clipboard_write_text_command(CommandEnv& env, ArgList& args, CommandCall& call);
void clipboard_clear_command(CommandEnv& env, ArgList& args, CommandCall& call);
void notify_permission_state_command(CommandEnv& env, ArgList& args, CommandCall& call);
void notify_request_permission_command(CommandEnv& env, ArgList& args, CommandCall& call);
void notify_show_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
