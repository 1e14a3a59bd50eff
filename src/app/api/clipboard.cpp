/*
 * Serves the pages' plain-text clipboard and notification commands through the interfaces held by
 * desktop_api(). Without a clipboard interface the clipboard commands fail, while a missing
 * notifier is passed over and the call still succeeds. Writing and clearing answer before the
 * handler returns; reading answers from a callback.
 */
#include "app/api/clipboard.h"

#include "app/commands/ipc_args.h"
#include "app/launch_plan.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr std::string_view kNoClipboard = "the desktop has no clipboard in this run";

}  // namespace

// Shared so that a writer elsewhere can hold it across its own steps. It is not recursive: calling
// write_clipboard_text while holding it would deadlock.
std::mutex& clipboard_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<void, std::string> write_clipboard_text(const std::string& text) {
  ClipboardOps* ops = desktop_api().clipboard;
  if (ops == nullptr) return err(operation_failed("Write clipboard text", kNoClipboard));
  std::lock_guard lock(clipboard_write_mutex());
  auto written = ops->write_text(text);
  if (!written.ok()) return err(operation_failed("Write clipboard text", written.error()));
  return {};
}

// The interface reports failures as text only, so the wording decides. "clipboard is empty" is
// what the shell adapter sends when it has neither text nor error; rewording it there would turn
// an empty clipboard into a failed read. The match is case-sensitive.
bool clipboard_error_means_empty(std::string_view error) {
  return error.find("not available") != std::string_view::npos ||
         error.find("clipboard is empty") != std::string_view::npos;
}

void clipboard_read_text_command(CommandEnv&, ArgList&, CommandCall& call) {
  ClipboardOps* ops = desktop_api().clipboard;
  if (ops == nullptr) return call.responder.fail(operation_failed("Read clipboard text", kNoClipboard));
  // The answer comes from the GUI thread's callback; nothing waits here.
  Responder responder = call.responder;
  // The callback may run after this handler has returned, so it captures a copy of the responder
  // and not the call.
  ops->read_text([responder](Result<std::string, std::string> text) {
    if (text.ok()) return responder.ok(JsonValue::make_string(std::move(text).value()));
    if (clipboard_error_means_empty(text.error())) return responder.ok(JsonValue::make_string(""));
    responder.fail(operation_failed("Read clipboard text", text.error()));
  });
}

void clipboard_write_text_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto written = write_clipboard_text(args.text(0));
  if (!written.ok()) return call.responder.fail(std::move(written).error());
  call.responder.ok(JsonValue::make_null());
}

void clipboard_clear_command(CommandEnv&, ArgList&, CommandCall& call) {
  ClipboardOps* ops = desktop_api().clipboard;
  if (ops == nullptr) return call.responder.fail(operation_failed("Clear clipboard", kNoClipboard));
  auto cleared = ops->clear();
  if (!cleared.ok()) return call.responder.fail(operation_failed("Clear clipboard", cleared.error()));
  call.responder.ok(JsonValue::make_null());
}

// Notifications need no permission on this desktop.
void notify_permission_state_command(CommandEnv&, ArgList&, CommandCall& call) {
  call.responder.ok(JsonValue::make_string("granted"));
}

void notify_request_permission_command(CommandEnv&, ArgList&, CommandCall& call) {
  call.responder.ok(JsonValue::make_string("granted"));
}

void notify_show_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  std::string title, body;
  // Missing options, or a missing field, count as an empty text; only a field that cannot be read
  // fails the call.
  if (auto& options = args.optional_record(0)) {
    auto record = OptionRecord::read(*options, "struct NotifyShowOptions", {"title", "body"});
    if (!record.ok()) return call.responder.fail(option_error(call, record.error()));
    auto t = record.value().text("title");
    if (!t.ok()) return call.responder.fail(option_error(call, t.error()));
    auto b = record.value().text("body");
    if (!b.ok()) return call.responder.fail(option_error(call, b.error()));
    title = t.value().value_or("");
    body = b.value().value_or("");
  }
  // The application's title also names the sender; only a blank title
  // needs it, so only then does a poisoned state fail the call.
  std::string app_title;
  {
    // The inner block ends the life of plan before show runs, so the runtime state is not held
    // while the desktop is called.
    auto plan = lock_runtime_state(env.app_state);
    if (plan.ok()) app_title = (*plan)->config.app.title;
    else if (trim_unicode_space(title).empty()) return call.responder.fail(plan.error().display());
  }
  // Trimming is only the test: "  Hi " is shown with its spaces, while "   " is replaced by the
  // application's title.
  if (trim_unicode_space(title).empty()) title = app_title;
  if (NotifyOps* ops = desktop_api().notify) ops->show(app_title, title, body);
  call.responder.ok(JsonValue::make_null());
}

}  // namespace qx
