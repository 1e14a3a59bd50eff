/*
 * Creates a starter project from the setup page and restarts the program. For creation,
 * read_create_project_input decodes the page's object, and project_create checks every setting and
 * target path before it writes the first file. It reports refusals as a reply object with `error`
 * set to true. For a restart, project_restart works through the functions of a RestartHost: it
 * starts the new instance, removes this run's private directories and ends the process, in that
 * order.
 */
#include "app/commands/project/project_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "app/api/window/window_rules.h"
#include "app/commands/project/starter_files.h"
#include "app/desktop_shell.h"
#include "app/launch.h"
#include "libs/process/process_spawn.h"
#include "url/url.h"
#include "value/os_error.h"
#include "value/utf8.h"

extern char** environ;

namespace qx {

namespace {

// Used when the page leaves the entry blank in server mode.
constexpr std::string_view kServerDefaultEntry = "http://127.0.0.1:18280";
// The same example page the app.json reader gives remote mode.
constexpr std::string_view kRemoteDefaultEntry = "https://example.com/";

// The order matters: read_create_project_input reads the first five as texts by their index. New
// fields belong after them.
const std::vector<std::string_view> kInputFields = {
    "appName", "title",  "version",   "mode",       "entry",        "watch",       "devtools",   "console",
    "width",   "height", "resizable", "fullscreen", "hideTitlebar", "transparent", "alwaysOnTop"};

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// A Config error's display text.
std::string config_error(std::string message) { return AppError::config(std::move(message)).display(); }

// Returns the trimmed text, so callers must use the result and not the input: "  Demo " becomes
// "Demo", and a field of spaces counts as empty.
Result<std::string, std::string> require_non_empty_field(std::string_view text, std::string_view label) {
  std::string t = trimmed(text);
  if (t.empty()) return err(config_error(std::string(label) + " cannot be empty"));
  return t;
}

// The fallback replaces a blank entry before the checks, so it has to pass them too. `mode` serves
// only the error texts.
Result<std::string, std::string> check_entry_url(std::string_view entry, std::string_view fallback,
                                                 std::string_view mode) {
  std::string e = trimmed(entry);
  if (e.empty()) e = fallback;
  auto url = parse_url(e);
  if (!url.ok()) return err(config_error("Invalid " + std::string(mode) + " entry URL: " + url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return err(config_error(std::string(mode) + " mode entry must begin with http:// or https://"));
  return e;
}

// Counts the parts between slashes, skipping empty ones and any "." after the first part. "a/b"
// counts two and fails, and so does "./a", because its leading "." counts. "a//" counts one.
bool one_path_component(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t parts = 0;
  size_t at = 0;
  // `at` may equal the size once, after a trailing slash. That last piece is empty and is not
  // counted.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    std::string_view piece(name.data() + at, slash - at);
    if (!piece.empty() && !(piece == "." && parts > 0)) ++parts;
    at = slash + 1;
  }
  return parts == 1;
}

bool has_windows_bad_char(const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t left = name.size();
  while (left > 0) {
    uint32_t cp = 0xFFFD;
    int n = utf8_decode(p, left, &cp);
    // A positive result is the length of a decoded character, a negative one the length of a
    // malformed stretch, which is skipped without a test.
    size_t len = size_t(n > 0 ? n : -n);
    if (n > 0 && (windows_filename_char_bad(cp) || cp == '\\')) return true;
    p += len;
    left -= len;
  }
  return false;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as something
// there.
bool anything_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void put_text(std::string& out, std::string_view s) { append_json_string(out, s); }

// `indent` is that of the closing bracket, and items go two spaces deeper: with "  " they start at
// column four. JSON allows no comma after the last item, hence the test on `i`.
void put_list(std::string& out, const std::vector<std::string>& items, const char* indent) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent;
    out += "  ";
    put_text(out, items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += indent;
  out += "]";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Pretty, two-space indent, app.json's own key order, no final line feed.
std::string app_json_text(const CreateProjectInput& in, const std::string& name, const std::string& title,
                          const std::string& version, const std::string& mode, const std::string& entry,
                          const std::vector<std::string>& resources) {
  // Every value that comes from the page as text goes through put_text, which quotes and escapes
  // it. Numbers and flags are added bare. A new text field must not be joined in directly, or a
  // quote in it would break the file.
  std::string o = "{\n  \"app\": {\n    \"id\": ";
  put_text(o, default_app_id(name));
  o += ",\n    \"name\": ";
  put_text(o, name);
  o += ",\n    \"title\": ";
  put_text(o, title);
  o += ",\n    \"version\": ";
  put_text(o, version);
  o += ",\n    \"description\": null,\n    \"copyright\": null,\n    \"mode\": ";
  put_text(o, mode);
  o += ",\n    \"entry\": ";
  put_text(o, entry);
  o += ",\n    \"icon\": null,\n    \"storage\": \"app\",\n    \"file_associations\": [],\n    \"main\": \"main.qx\"\n  },\n";
  o += "  \"window\": {\n    \"width\": " + std::to_string(in.width) + ",\n    \"height\": " + std::to_string(in.height);
  o += std::string(",\n    \"resizable\": ") + flag(in.resizable) + ",\n    \"fullscreen\": " + flag(in.fullscreen);
  o += std::string(",\n    \"hide_titlebar\": ") + flag(in.hide_titlebar) + ",\n    \"transparent\": " +
       flag(in.transparent) + ",\n    \"always_on_top\": " + flag(in.always_on_top) + "\n  },\n";
  o += std::string("  \"dev\": {\n    \"watch\": ") + flag(in.watch) + ",\n    \"delay\": 500,\n    \"devtools\": " +
       flag(in.devtools) + ",\n    \"console\": " + flag(in.console) + "\n  },\n";
  // The list opens on the key's own line, so put_list gets the key's indent, which its closing
  // bracket then lines up with.
  o += "  \"resources\": ";
  put_list(o, resources, "  ");
  o += ",\n  \"exclude\": []\n}";
  return o;
}

// "www/main.qx" makes `dir`/www, while a name without a slash needs nothing. Directories that
// already exist are no error.
Result<void, std::string> make_parents(const std::string& dir, const std::string& relative) {
  size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir + "/" + relative.substr(0, slash), ec);
  if (ec) return err(AppError::os(ec.value()).display());
  return {};
}

Result<void, std::string> write_new_file(const std::string& path, std::string_view text) {
  // O_EXCL makes the open fail if the path exists by now, even as a symbolic link. This closes the
  // gap between the earlier anything_at check and the write, so a file that appeared meanwhile is
  // not overwritten.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return err(AppError::os(errno).display());
  auto written = write_all(fd, text.data(), text.size());
  // Closed before either result is looked at, so a failed write does not leak the descriptor. A
  // failing close is an error too, since some file systems report a lost write only there.
  int closed = ::close(fd);
  if (!written.ok()) return err(AppError::io(written.error()).display());
  if (closed != 0) return err(AppError::os(errno).display());
  return {};
}

// The setup page is recognised by its file name among the embedded files. A plan with any other
// kind of source is an ordinary application.
bool is_setup_page(const LaunchPlan& plan) {
  const auto* embedded = std::get_if<EmbeddedSource>(&plan.vfs.source());
  if (embedded == nullptr) return false;
  for (const EmbeddedFile& f : embedded->files)
    if (f.name == kSetupPageName) return true;
  return false;
}

JsonValue success_reply(const std::vector<std::string>& files) {
  JsonValue list = JsonValue::make_array();
  for (const std::string& f : files) list.push_back(JsonValue::make_string(f));
  JsonValue data = JsonValue::make_object();
  data.add_member("files", std::move(list));
  JsonValue reply = JsonValue::make_object();
  reply.add_member("data", std::move(data));
  reply.add_member("error", JsonValue::make_bool(false));
  reply.add_member("message", JsonValue::make_string("Created successfully"));
  return reply;
}

}  // namespace

// Missing fields are looked for before single values are converted, so the first absent name in
// kInputFields order is the one reported.
Result<CreateProjectInput, std::string> read_create_project_input(const JsonValue& v) {
  auto rec = OptionRecord::read(v, "struct CreateProjectInput", kInputFields);
  if (!rec.ok()) return err(std::move(rec).error());
  for (std::string_view field : kInputFields)
    if (rec->get(field) == nullptr) return err("missing field `" + std::string(field) + "`");
  CreateProjectInput in;
  // Must stay in step with the first five names of kInputFields: index 3, for example, reads
  // "mode" into in.mode.
  std::string* texts[] = {&in.app_name, &in.title, &in.version, &in.mode, &in.entry};
  for (size_t i = 0; i < 5; ++i) {
    auto t = rec->text(kInputFields[i]);
    if (!t.ok()) return err(std::move(t).error());
    *texts[i] = std::move(**t);
  }
  struct BoolField {
    std::string_view name;
    bool* out;
  };
  const BoolField bools[] = {{"watch", &in.watch},           {"devtools", &in.devtools},
                             {"console", &in.console},       {"resizable", &in.resizable},
                             {"fullscreen", &in.fullscreen}, {"hideTitlebar", &in.hide_titlebar},
                             {"transparent", &in.transparent}, {"alwaysOnTop", &in.always_on_top}};
  for (const BoolField& b : bools) {
    auto got = rec->boolean(b.name);
    if (!got.ok()) return err(std::move(got).error());
    *b.out = **got;
  }
  auto w = rec->u32("width");
  if (!w.ok()) return err(std::move(w).error());
  auto h = rec->u32("height");
  if (!h.ok()) return err(std::move(h).error());
  in.width = **w;
  in.height = **h;
  return in;
}

// Builds the reply for a refused creation: no data, `error` true and the reason as `message`.
// success_reply has the same three members, so the page can read both alike.
JsonValue command_reply(std::string message) {
  JsonValue reply = JsonValue::make_object();
  reply.add_member("data", JsonValue::make_null());
  reply.add_member("error", JsonValue::make_bool(true));
  reply.add_member("message", JsonValue::make_string(std::move(message)));
  return reply;
}

// The checks run in a fixed order and the first failure is the one reported. Nothing is written to
// disk until all of them have passed.
JsonValue project_create(AppState& state, const CreateProjectInput& in) {
  auto plan = lock_runtime_state(state);
  if (!plan.ok()) return command_reply(plan.error().display());
  // Held to the end: no other command sees the plan while files appear.
  if (!is_setup_page(**plan)) return command_reply("The project creation command is only available on the setup page");
  const std::string dir = (*plan)->project_dir;
  const std::string mode = trimmed(in.mode);
  if (mode != "static" && mode != "server" && mode != "remote")
    return command_reply(config_error("Run mode must be static, server, or remote; received: " + mode));
  auto name = require_non_empty_field(in.app_name, "Application name");
  if (!name.ok()) return command_reply(std::move(name).error());
  if (!one_path_component(*name))
    return command_reply(config_error("Application name must be a file name and cannot contain a path: " + *name));
  if (has_windows_bad_char(*name))
    return command_reply(
        config_error("Application name contains characters that are invalid in Windows file names: " + *name));
  auto title = require_non_empty_field(in.title, "Window title");
  if (!title.ok()) return command_reply(std::move(title).error());
  auto version = require_non_empty_field(in.version, "Application version");
  if (!version.ok()) return command_reply(std::move(version).error());
  // Static mode ignores the page's entry and uses the index.html that is created below. The other
  // two modes replace this value with a checked URL.
  Result<std::string, std::string> entry = std::string("index.html");
  if (mode == "server") entry = check_entry_url(in.entry, kServerDefaultEntry, "server");
  if (mode == "remote") entry = check_entry_url(in.entry, kRemoteDefaultEntry, "remote");
  if (!entry.ok()) return command_reply(std::move(entry).error());
  // The bounds of app.json and window_set_size: a project outside them would not start.
  if (auto size = check_window_size(in.width, in.height); !size.ok()) return command_reply(config_error(size.error()));
  if (in.transparent && !in.hide_titlebar)
    return command_reply(config_error("Transparent windows must hide the system title bar"));
  const std::string app_json_path = dir + "/app.json";
  // Also covered by the loop over `files`, but tested first so that an existing project gets its
  // own message.
  if (anything_at(app_json_path))
    return command_reply(config_error("app.json already exists in the current directory: " + app_json_path));
  std::vector<std::string> files, resources;
  if (mode == "static") {
    files = {"app.json", "main.qx", "index.html"};
    resources = {"app.json", "index.html", "main.qx"};
  } else if (mode == "server") {
    files = {"app.json", "main.qx", "server.qx", "www/main.qx"};
    resources = {"app.json", "server.qx", "main.qx", "www/**"};
  } else {
    files = {"app.json", "main.qx"};
    resources = {"app.json", "main.qx"};
  }
  // All targets are checked before the first is written. In server mode an existing www/main.qx
  // therefore stops the creation before app.json appears.
  for (const std::string& f : files)
    if (anything_at(dir + "/" + f))
      return command_reply(
          config_error("Target file already exists; creation stopped to avoid overwriting it: " + dir + "/" + f));
  // Kept in a variable because the loop below holds only a view of it.
  const std::string app_json = app_json_text(in, *name, *title, *version, mode, *entry, resources);
  for (const std::string& f : files) {
    // The last branch takes every name not matched before, which today is www/main.qx alone. A
    // file added to the lists above needs its own branch here.
    std::string_view text = f == "app.json"      ? std::string_view(app_json)
                            : f == "main.qx"     ? starter_main_qx()
                            : f == "index.html"  ? starter_index_html()
                            : f == "server.qx"   ? starter_server_qx()
                                                 : starter_www_main_qx();
    if (auto made = make_parents(dir, f); !made.ok()) return command_reply(std::move(made).error());
    if (auto written = write_new_file(dir + "/" + f, text); !written.ok())
      return command_reply(std::move(written).error());
  }
  return success_reply(files);
}

void project_create_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  // Only input that cannot be decoded fails the call. A refusal by project_create is sent as a
  // normal answer whose `error` member is true.
  auto input = read_create_project_input(args.json(0));
  if (!input.ok())
    return call.responder.fail("invalid args `input` for command `project_create`: " + input.error());
  call.responder.ok(project_create(env.app_state, *input));
}

RestartHost system_restart_host() {
  RestartHost host;
  host.executable_path = []() -> Result<std::string, std::string> {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(AppError::os(errno).display());
    // readlink writes no terminating zero and returns the number of bytes, so the string is cut to
    // that length.
    buf.resize(size_t(n));
    return buf;
  };
  host.current_dir = []() -> Result<std::string, std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return err(AppError::os(errno).display());
    return std::string(buf);
  };
  host.spawn_detached = [](const std::string& program, const std::string& dir) -> Result<void, std::string> {
    ProcessCommand c;
    c.program = program;
    // The new instance gets only the program name; arguments of the current run are not passed on.
    // Environment, directory and standard streams are.
    c.argv = {program};
    for (char** e = environ; e && *e; ++e) c.envp.emplace_back(*e);
    c.current_dir = dir;
    c.in = c.out = c.err = StdioMode::Inherit;
    c.new_session = true;
    auto child = spawn_process(c);
    if (!child.ok()) return err(AppError::io(child.error()).display());
    return {};
  };
  host.exit_now = [](int status) {
    // _exit skips the usual flushing of C streams, so buffered output would be lost without these
    // two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  };
  return host;
}

// With a host whose exit_now ends the process, this returns only on failure, so the returned text
// is an error. The new instance is started before anything is removed: if a step up to there
// fails, the current run goes on with its directories intact.
std::string project_restart(AppState& state, RestartHost& host) {
  auto exe = host.executable_path();
  if (!exe.ok()) return exe.error();
  auto cwd = host.current_dir();
  if (!cwd.ok()) return cwd.error();
  if (auto spawned = host.spawn_detached(*exe, *cwd); !spawned.ok()) return spawned.error();
  // No orderly shutdown follows, so the run's private copies would stay:
  // they go now, and nothing else does.
  std::vector<std::string> copies;
  // The paths are copied under the lock and removed after it is released. If the state cannot be
  // locked, the list stays empty and the restart goes ahead without the removal.
  if (auto plan = lock_runtime_state(state); plan.ok()) {
    const LaunchPlan& p = **plan;
    if (p.local_service && p.local_service->dir && p.local_service->dir->path())
      copies.push_back(*p.local_service->dir->path());
    if (p.app_vm_dir && p.app_vm_dir->path()) copies.push_back(*p.app_vm_dir->path());
  }
  for (const std::string& dir : copies) {
    // A directory that cannot be removed must not stop the restart, because the new instance is
    // already running.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  host.exit_now(0);
  return "the process did not end";
}

void project_restart_command(CommandEnv& env, ArgList&, CommandCall& call) {
  // Only a desktop run replaces itself: anywhere else (a test binary) the
  // new instance would be that program again.
  if (DesktopShell::current() == nullptr)
    return call.responder.fail(AppError::io("the desktop shell is not running").display());
  static RestartHost host = system_restart_host();
  // Coming back from project_restart at all means that the restart failed, so its text goes
  // straight to fail.
  call.responder.fail(project_restart(env.app_state, host));
}

}  // namespace qx
