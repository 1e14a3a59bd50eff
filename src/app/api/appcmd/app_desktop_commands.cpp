/*
 * Answers the page commands that inspect or launch a QXR file, hand a URL or path to the desktop,
 * or look up the documents directory. A handler first checks the arguments it takes, then calls
 * the bundle reader or desktop_platform(), and ends in one answer through call.responder: a
 * failure text or a JSON value. The two QXR commands share open_qxr, so both work from a resolved
 * path and a bundle that was read without error. Nothing is kept here between calls.
 */
#include "app/api/appcmd/app_desktop_commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/api/appcmd/desktop_platform.h"
#include "bundle/qxr.h"
#include "libs/process/process_spawn.h"
#include "url/url.h"
#include "value/base64.h"
#include "value/os_error.h"

extern char** environ;

namespace qx {

namespace {

// realpath resolves symbolic links, "." and "..", and needs the path to exist, so a missing file
// already fails here, with the system's error text under the caller's label. It writes up to
// PATH_MAX bytes, which sets the size of the buffer.
Result<std::string, std::string> canonical_path(const std::string& path, std::string_view label) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return err(operation_failed(label, os_error_text(errno)));
  return std::string(buf);
}

// Keeps the resolved path beside the bundle read from it, so a launch passes on the same path that
// was checked.
struct OpenedQxr {
  std::string canonical;
  QxrBundle::Ptr bundle;
};

// require_non_empty, the canonical path, the bundle reader's checks.
Result<OpenedQxr, std::string> open_qxr(std::string path) {
  auto given = require_non_empty(std::move(path), "QXR path");
  if (!given.ok()) return err(std::move(given).error());
  auto canonical = canonical_path(*given, "Read QXR path");
  if (!canonical.ok()) return err(std::move(canonical).error());
  auto bundle = read_qxr_file(*canonical);
  if (!bundle.ok()) return err(bundle.error().display());
  return OpenedQxr{std::move(canonical).value(), std::move(bundle).value()};
}

// An absent value becomes JSON null instead of a left-out member, so the answer has the same keys
// for each application.
JsonValue optional_text(const std::optional<std::string>& v) {
  return v ? JsonValue::make_string(*v) : JsonValue::make_null();
}

Result<JsonValue, std::string> qxr_app_info(const OpenedQxr& qxr) {
  const QxrBundle& b = *qxr.bundle;
  const AppInfo& app = b.app().app;
  JsonValue icon_url = JsonValue::make_null();
  // An icon that is named but not in the bundle leaves icon_data_url null, while "icon" still
  // carries its name. An icon that is in the bundle but fails to read fails the whole command.
  if (app.icon && b.has_resource(*app.icon)) {
    auto bytes = b.read_resource(*app.icon, kMaxIconBytes);
    if (!bytes.ok()) return err(bytes.error().display());
    // Base64 turns 3 bytes into 4 characters, so a 3000-byte icon adds 4000 characters to the
    // answer.
    icon_url = JsonValue::make_string("data:image/x-icon;base64," + base64_encode(*bytes, Base64Engine::Standard));
  }
  auto display = absolute_display_path(qxr.canonical);
  if (!display.ok()) return err(std::move(display).error());
  JsonValue info = JsonValue::make_object();
  info.add_member("path", JsonValue::make_string(std::move(display).value()));
  info.add_member("id", JsonValue::make_string(app.id));
  info.add_member("name", JsonValue::make_string(app.name));
  info.add_member("title", JsonValue::make_string(app.title));
  info.add_member("version", JsonValue::make_string(app.version));
  info.add_member("description", optional_text(app.description));
  info.add_member("mode", JsonValue::make_string(app.mode));
  info.add_member("entry", JsonValue::make_string(app.entry));
  info.add_member("icon", optional_text(app.icon));
  info.add_member("icon_data_url", std::move(icon_url));
  info.add_member("format_version", JsonValue::make_uint(b.manifest().format_version));
  info.add_member("qx_version", JsonValue::make_string(b.manifest().qx_version));
  info.add_member("qx_min_version", JsonValue::make_string(b.manifest().qx_min_version));
  info.add_member("file_count", JsonValue::make_uint(b.list_resources().size()));
  info.add_member("package_bytes", JsonValue::make_uint(b.archive_size()));
  info.add_member("uncompressed_bytes", JsonValue::make_uint(b.expanded_size()));
  return info;
}

}  // namespace

void app_info_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto qxr = open_qxr(std::move(args.text(0)));
  if (!qxr.ok()) return call.responder.fail(std::move(qxr).error());
  auto info = qxr_app_info(*qxr);
  if (!info.ok()) return call.responder.fail(std::move(info).error());
  call.responder.ok(std::move(info).value());
}

// Starts the running executable again as a separate process and answers without waiting for it to
// end. Success means that the spawn worked, not that the new process managed to open the
// application.
void app_run_command(CommandEnv&, ArgList& args, CommandCall& call) {
  const std::vector<std::string>& launch_args = args.text_list(1);
  // Both limits are inclusive: 256 entries pass and 257 fail. Sizes are counted in bytes, so 20000
  // two-byte UTF-8 characters make 40000 bytes and are refused. The messages spell the numbers out
  // and must change together with the constants.
  if (launch_args.size() > kMaxLaunchArgs) return call.responder.fail("QXR launch arguments cannot exceed 256 entries");
  for (const std::string& a : launch_args)
    if (a.size() > kMaxLaunchArgBytes)
      return call.responder.fail("Each QXR launch argument cannot exceed 32768 bytes");
  // The child gets only the path, yet the bundle is read here too: a broken file is then reported
  // to the caller, and the id is at hand for the answer.
  auto qxr = open_qxr(std::move(args.text(0)));
  if (!qxr.ok()) return call.responder.fail(std::move(qxr).error());
  DesktopPlatform& platform = desktop_platform();
  auto exe = platform.executable_path();
  if (!exe.ok()) return call.responder.fail(operation_failed("Read qx_app path", exe.error()));
  ProcessCommand command;
  command.program = *exe;
  // The program comes first, as argv[0] by convention. With launch arguments "a" and "b" the child
  // sees the executable, the run flag, the path, "--", "a", "b".
  command.argv = {*exe, "--qx-runtime-run-qxr-v1", qxr->canonical, "--"};
  command.argv.insert(command.argv.end(), launch_args.begin(), launch_args.end());
  // The environment ends with a null pointer, and environ itself can be null, hence the two tests.
  for (char** e = environ; e && *e; ++e) command.envp.emplace_back(*e);
  command.in = command.out = command.err = StdioMode::Null;
  command.new_session = true;
  auto child = spawn_process(command);
  if (!child.ok()) return call.responder.fail(operation_failed("Launch QXR application", child.error()));
  // Nothing here waits for the child, so its pid is handed over as soon as the spawn has
  // succeeded.
  platform.reap_child(child->pid);
  // The process is already running at this point, so a failed display path falls back to the
  // canonical one instead of reporting a failed launch.
  auto display = absolute_display_path(qxr->canonical);
  JsonValue result = JsonValue::make_object();
  result.add_member("pid", JsonValue::make_uint(uint32_t(child->pid)));
  result.add_member("path", JsonValue::make_string(display.ok() ? std::move(display).value() : qxr->canonical));
  result.add_member("id", JsonValue::make_string(qxr->bundle->app().app.id));
  call.responder.ok(std::move(result));
}

void app_open_url_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto url = require_non_empty(std::move(args.text(0)), "URL");
  if (!url.ok()) return call.responder.fail(std::move(url).error());
  auto parsed = parse_url(*url);
  if (!parsed.ok()) return call.responder.fail(operation_failed("Parse URL", parsed.error()));
  // The parsed form serves only this scheme check; the opener gets the text as the page gave it.
  // Other schemes, such as file:, are refused.
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return call.responder.fail("URL must start with http:// or https://");
  auto opened = desktop_platform().open_uri(*url);
  if (!opened.ok()) return call.responder.fail(operation_failed("Open URL", opened.error()));
  call.responder.ok(JsonValue::make_null());
}

void app_open_path_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto path = require_non_empty(std::move(args.text(0)), "Path");
  if (!path.ok()) return call.responder.fail(std::move(path).error());
  // The path goes out as given, without realpath, so a missing file is not noticed here but left
  // to the opener.
  auto opened = desktop_platform().open_path(*path);
  if (!opened.ok()) return call.responder.fail(operation_failed("Open path", opened.error()));
  call.responder.ok(JsonValue::make_null());
}

void app_reveal_path_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto path = require_non_empty(std::move(args.text(0)), "Path");
  if (!path.ok()) return call.responder.fail(std::move(path).error());
  // reveal_path expects an existing item under its canonical path, so a missing one fails here
  // before the desktop is asked.
  auto canonical = canonical_path(*path, "Reveal path");
  if (!canonical.ok()) return call.responder.fail(std::move(canonical).error());
  auto shown = desktop_platform().reveal_path(*canonical);
  if (!shown.ok()) return call.responder.fail(operation_failed("Reveal path", shown.error()));
  call.responder.ok(JsonValue::make_null());
}

void app_documents_dir_command(CommandEnv&, ArgList&, CommandCall& call) {
  auto dir = desktop_platform().documents_dir();
  if (!dir.ok()) return call.responder.fail(operation_failed("Read user Documents directory", dir.error()));
  auto display = absolute_display_path(*dir);
  if (!display.ok()) return call.responder.fail(std::move(display).error());
  call.responder.ok(JsonValue::make_string(std::move(display).value()));
}

}  // namespace qx
