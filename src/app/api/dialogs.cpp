/*
 * Turns the pages' options into file and message dialog requests, and the closed dialog into the
 * command's answer. Options are read and checked before a dialog is shown, so a bad field fails
 * the call at once. The later answer comes from a callback with its own copy of the responder,
 * since the handler may have returned by then. Cancelling is no error: a file dialog answers null
 * or an empty list, a confirmation false.
 */
#include "app/api/dialogs.h"

#include <sys/stat.h>

#include "app/commands/ipc_args.h"
#include "value/utf8.h"

namespace qx {

namespace {

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false and is then treated as a file name.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks only the JSON shape. A missing name fails here, but missing extensions become an empty
// list, which check_filter refuses later with a message naming the filter.
Result<std::vector<FileDialogFilter>, std::string> read_filters(const CommandCall& call, const JsonValue& list) {
  std::vector<FileDialogFilter> filters;
  if (!list.is_array()) return err(option_error(call, arg_invalid_type(list, "a sequence")));
  for (const JsonValue& item : list.items()) {
    auto record = OptionRecord::read(item, "struct FileDialogFilter", {"name", "extensions"});
    if (!record.ok()) return err(option_error(call, record.error()));
    auto name = record.value().text("name");
    if (!name.ok()) return err(option_error(call, name.error()));
    if (!name.value()) return err(option_error(call, "missing field `name`"));
    auto extensions = record.value().text_list("extensions");
    if (!extensions.ok()) return err(option_error(call, extensions.error()));
    filters.push_back({std::move(*name.value()), extensions.value().value_or(std::vector<std::string>{})});
  }
  return filters;
}

// Extensions are given bare: "png" passes, while ".png" and "tar.gz" are refused, because a dot
// anywhere is invalid.
Result<void, std::string> check_filter(const FileDialogFilter& f) {
  if (blank(f.name)) return err(std::string("File filter name cannot be empty"));
  if (f.extensions.empty()) return err("File filter `" + f.name + "` requires at least one extension");
  for (const std::string& ext : f.extensions)
    if (blank(ext) || ext.find('.') != std::string::npos)
      return err("File filter `" + f.name + "` contains an invalid extension");
  return {};
}

// Uses the first entry alone; cancelled and empty both answer null.
void answer_one(const Responder& responder, std::optional<std::vector<DialogEntry>> chosen) {
  if (!chosen || chosen->empty()) return responder.ok(JsonValue::make_null());
  auto path = convert_file_path(chosen->front());
  if (!path.ok()) return responder.fail(std::move(path).error());
  responder.ok(JsonValue::make_string(std::move(path).value()));
}

void answer_many(const Responder& responder, std::optional<std::vector<DialogEntry>> chosen) {
  JsonValue list = JsonValue::make_array();
  if (chosen) {
    for (const DialogEntry& entry : *chosen) {
      auto path = convert_file_path(entry);
      // One entry without a usable path fails the whole answer instead of giving a shorter list,
      // and the return keeps the responder from being called again.
      if (!path.ok()) return responder.fail(std::move(path).error());
      list.push_back(JsonValue::make_string(std::move(path).value()));
    }
  }
  responder.ok(std::move(list));
}

void file_command(ArgList& args, CommandCall& call, FileDialogMode mode) {
  // Built before the interface is looked up, so wrong options are reported even in a run without
  // dialogs.
  auto request = build_file_dialog(call, args.optional_record(0), mode);
  if (!request.ok()) return call.responder.fail(std::move(request).error());
  DialogOps* ops = desktop_api().dialogs;
  if (ops == nullptr) return call.responder.fail("Dialogs are not available in this run");
  Responder responder = call.responder;
  const bool many = mode == FileDialogMode::OpenFiles;
  ops->show_file(std::move(request).value(), [responder, many](std::optional<std::vector<DialogEntry>> chosen) {
    if (many) answer_many(responder, std::move(chosen));
    else answer_one(responder, std::move(chosen));
  });
}

// Serves both message commands. The confirm flag picks the label, the default title and kind, the
// Cancel button and the type of the answer: a boolean for a confirmation, null for a plain
// message.
void message_command(ArgList& args, CommandCall& call, bool confirm) {
  const std::string_view label = confirm ? "Confirmation message" : "Message";
  std::string title, kind_text;
  // The options are the second argument but are read first, so a bad option is reported before an
  // empty message.
  if (auto& options = args.optional_record(1)) {
    auto record = OptionRecord::read(*options, "struct MessageDialogOptions", {"title", "kind"});
    if (!record.ok()) return call.responder.fail(option_error(call, record.error()));
    auto t = record.value().text("title");
    if (!t.ok()) return call.responder.fail(option_error(call, t.error()));
    auto k = record.value().text("kind");
    if (!k.ok()) return call.responder.fail(option_error(call, k.error()));
    title = t.value().value_or("");
    kind_text = k.value().value_or("");
  }
  auto message = require_non_empty(args.text(0), label);
  if (!message.ok()) return call.responder.fail(std::move(message).error());
  auto kind = message_kind_from_str(kind_text, confirm ? MessageKind::Warning : MessageKind::Info);
  if (!kind.ok()) return call.responder.fail(std::move(kind).error());
  MessageDialogRequest request;
  request.title = blank(title) ? std::string(confirm ? "Confirm" : "Notice") : title;
  request.message = std::move(message).value();
  request.kind = kind.value();
  request.cancel = confirm;
  DialogOps* ops = desktop_api().dialogs;
  if (ops == nullptr) return call.responder.fail("Dialogs are not available in this run");
  Responder responder = call.responder;
  ops->show_message(std::move(request), [responder, confirm](bool ok) {
    responder.ok(confirm ? JsonValue::make_bool(ok) : JsonValue::make_null());
  });
}

}  // namespace

// Fills only the fields the page gave; without options the result is a plain dialog in the
// requested mode. Blank texts count as not given.
Result<FileDialogRequest, std::string> build_file_dialog(const CommandCall& call, const std::optional<JsonValue>& options,
                                                         FileDialogMode mode) {
  FileDialogRequest request;
  request.mode = mode;
  if (!options) return request;
  auto record = OptionRecord::read(*options, "struct FileDialogOptions", {"title", "default_path", "filters"});
  if (!record.ok()) return err(option_error(call, record.error()));
  auto title = record.value().text("title");
  if (!title.ok()) return err(option_error(call, title.error()));
  auto default_path = record.value().path("default_path");
  if (!default_path.ok()) return err(option_error(call, default_path.error()));
  std::vector<FileDialogFilter> filters;
  if (const JsonValue* list = record.value().get("filters")) {
    QX_TRY(read, read_filters(call, *list));
    filters = std::move(read);
  }
  if (title.value() && !blank(*title.value())) request.title = *title.value();
  if (default_path.value() && !blank(*default_path.value())) {
    const std::string& path = *default_path.value();
    // An existing directory becomes the starting folder, with no name proposed. Anything else is
    // split into a folder and a file name.
    if (is_directory(path)) {
      request.start_dir = path;
    } else {
      size_t slash = path.rfind('/');
      // A slash at position 0 is kept, so "/report.txt" gives "/" and "report.txt".
      // "/home/report.txt" gives "/home" and "report.txt", and "report.txt" alone gives no folder.
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!parent.empty()) request.start_dir = parent;
      // A name that is empty, as after a trailing slash, or not valid UTF-8 is left out, while the
      // folder is still used.
      if (!name.empty() && utf8_valid(name)) request.file_name = name;
    }
  }
  // Contents are checked after all fields were read, so a field of the wrong type is reported
  // before an invalid extension.
  for (const FileDialogFilter& f : filters) QX_TRY_VOID(check_filter(f));
  request.filters = std::move(filters);
  return request;
}

Result<std::string, std::string> convert_file_path(const DialogEntry& entry) {
  // A chosen entry can have a URI but no local path; the message then names the URI.
  if (!entry.path) return err(operation_failed("Convert file path", "`" + entry.uri + "` is not a local file"));
  return absolute_display_path(*entry.path);
}

// Blank text gives the caller's fallback. Spaces around the word are ignored but case is not: "
// error " is accepted and "Error" is refused.
Result<MessageKind, std::string> message_kind_from_str(std::string_view text, MessageKind fallback) {
  std::string_view kind = trim_unicode_space(text);
  if (kind.empty()) return fallback;
  if (kind == "info") return MessageKind::Info;
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  return err("Unsupported message kind: " + std::string(kind));
}

void dialog_open_file_command(CommandEnv&, ArgList& args, CommandCall& call) {
  file_command(args, call, FileDialogMode::OpenFile);
}
void dialog_open_files_command(CommandEnv&, ArgList& args, CommandCall& call) {
  file_command(args, call, FileDialogMode::OpenFiles);
}
void dialog_open_dir_command(CommandEnv&, ArgList& args, CommandCall& call) {
  file_command(args, call, FileDialogMode::OpenDir);
}
void dialog_save_file_command(CommandEnv&, ArgList& args, CommandCall& call) {
  file_command(args, call, FileDialogMode::SaveFile);
}
void dialog_message_command(CommandEnv&, ArgList& args, CommandCall& call) { message_command(args, call, false); }
void dialog_confirm_command(CommandEnv&, ArgList& args, CommandCall& call) { message_command(args, call, true); }

}  // namespace qx
