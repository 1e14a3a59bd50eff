// prepare_launch: server.qx, the App VM worker, the entry check, in that
// order, before any window exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "app/app_vm.h"
#include "app/launch_plan.h"
#include "app/materialize.h"
#include "compiler/compiler.h"
#include "source/source.h"
#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/vm.h"

namespace qx {

namespace {

// The directory a script runs from, and the copy that was made for it.
struct ScriptDir {
  // The directory that holds the script. For resources that are already a directory this is their
  // own root, so scripts there run in place.
  std::string dir;
  // Set only when script_dir_of wrote a copy, and then equal to dir. Cleanup looks at this field
  // and never at dir, so the user's own project directory is not deleted.
  std::optional<std::string> copy;
};

// Does nothing without a copy. A failed removal is dropped, so the caller can still report the
// error that led here.
void remove_copy(const std::optional<std::string>& copy) {
  if (!copy) return;
  std::error_code ignored;
  std::filesystem::remove_all(*copy, ignored);
}

// Works on the text alone: "/srv/app/server.qx" gives "/srv/app", "/server.qx" gives "/" and
// "server.qx" gives ".".
std::string parent_or_dot(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// stat follows links, so a link to a regular file passes, while a directory, a dangling link or a
// failed lookup does not.
bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file as UTF-8 text; the error is the system's text.
Result<std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  auto bytes = read_fd_to_end(fd);
  if (!bytes.ok()) return err(bytes.error().message);
  std::string text(bytes->begin(), bytes->end());
  if (!utf8_valid(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Directory resources are used where they are and embedded ones are refused with the caller's
// text. Any other source is written out by materialize_copy, and from then on the caller has to
// remove the copy or hand it to a guard.
AppResult<ScriptDir> script_dir_of(const LaunchPlan& plan, CopyUse use, const char* embedded_refusal) {
  const VfsSource& source = plan.vfs.source();
  if (const auto* dir = std::get_if<DirectorySource>(&source)) return ScriptDir{dir->root, std::nullopt};
  if (std::holds_alternative<EmbeddedSource>(source)) return err(AppError::config(embedded_refusal));
  QX_TRY(copy, materialize_copy(plan.vfs, use, system_temp_dir(), copy_name_stem(use, plan.config.app.name),
                                copy_time_value()));
  return ScriptDir{copy, copy};
}

// Returns nothing outside server mode, which is not an error. In server mode the entry must parse
// as an http or https URL, and the result is the trimmed text as configured, not the parser's form
// of it.
AppResult<std::optional<std::string>> service_url(const AppInfo& app) {
  if (app.mode != "server") return std::optional<std::string>();
  const std::string entry(trim_unicode_space(app.entry));
  if (entry.empty()) return err(AppError::config("app.entry cannot be empty in server mode"));
  auto url = parse_url(entry);
  if (!url.ok()) return err(AppError::config("Invalid server-mode entry URL: " + url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return err(AppError::config("Server-mode entry must start with http:// or https://"));
  return std::optional<std::string>(entry);
}

// Runs the script to its end on this thread and turns each kind of failure into a Config error.
// The caller keeps ownership of the directory, so no cleanup happens here.
AppResult<void> run_server_script(const std::string& dir) {
  const std::string script = dir + "/server.qx";
  if (!is_regular(script)) return err(AppError::config("Required server-mode script does not exist: " + script));
  char buf[PATH_MAX];
  // Links are resolved first, so the base directory is that of the real file: a server.qx linking
  // to /srv/x/server.qx runs with base /srv/x.
  if (::realpath(script.c_str(), buf) == nullptr)
    return err(AppError::config("Failed to resolve path `" + script + "`: " + os_error_text(errno)));
  const std::string resolved(buf);
  auto text = read_utf8_file(resolved);
  if (!text.ok()) return err(AppError::config("Failed to read `" + resolved + "`: " + text.error()));
  // The directive is checked before compiling, so a template is refused without any of it being
  // run.
  auto directive = parse_source_directive(resolved, *text);
  if (!directive.ok()) return err(AppError::config(std::move(directive).error()));
  if (directive->is_template) return err(AppError::config(resolved + ":1:1: The Web entry file must be a regular QX script"));
  const std::string base = parent_or_dot(resolved);
  auto chunk = compile_source_text(display_path(resolved), base, *text);
  if (!chunk.ok()) return err(AppError::config(std::move(chunk).error()));
  Vm vm = Vm::with_base_dir_str(base);
  if (auto installed = vm.install_extensions(); !installed.ok()) return err(AppError::config(installed.error()));
  auto out = vm.run_top_level(*chunk);
  if (!out.ok()) {
    // What the script printed before failing goes in front of the error, on lines of its own:
    // output "step 1" and error E become "step 1", a newline, then E. Without the added newline
    // both would share a line.
    std::string message = std::move(vm.output);
    if (!message.empty() && message.back() != '\n') message += '\n';
    message += out.error().fmt();
    return err(AppError::config(std::move(message)));
  }
  // Services the script opened live in the process, not in its machine.
  if (!out->empty()) {
    // Reached only after success; the output of a failed run travels in the error message instead.
    write_stdout(*out);
    flush_stdout();
  }
  return {};
}

// The URL is checked before a directory is prepared, so a bad entry fails without leaving a copy
// or starting the script.
AppResult<void> server_step(LaunchPlan& plan) {
  QX_TRY(url, service_url(plan.config.app));
  QX_TRY(where, script_dir_of(plan, CopyUse::Server, "The embedded setup page does not support server mode"));
  if (auto ran = run_server_script(where.dir); !ran.ok()) {
    // No guard owns the copy yet, so this path must remove it by hand.
    remove_copy(where.copy);
    return err(std::move(ran).error());
  }
  // From here the plan's guard owns the copy. For a project directory where.copy is empty and the
  // guard removes nothing.
  plan.local_service = LocalService{std::move(url), std::make_shared<TempDirGuard>(where.copy)};
  return {};
}

// An empty result means that no worker is wanted. A missing main.qx under Auto is such a case,
// while a missing file that the configuration names under Path is an error.
AppResult<std::optional<std::string>> main_script_name(const LaunchPlan& plan) {
  const AppMain& main = plan.config.app.main;
  std::string name;
  switch (main.kind) {
    case AppMain::Kind::Disabled: return std::optional<std::string>();
    case AppMain::Kind::Auto:
      if (!plan.vfs.exists("main.qx")) return std::optional<std::string>();
      name = "main.qx";
      break;
    case AppMain::Kind::Path:
      if (!plan.vfs.exists(main.path)) return err(AppError::config("app.main file does not exist: " + main.path));
      name = main.path;
      break;
  }
  std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(trimmed));
}

// Reads the script and starts its worker, touching the plan only once everything has succeeded.
AppResult<void> app_vm_step(LaunchPlan& plan) {
  QX_TRY(name, main_script_name(plan));
  if (!name) return {};
  std::string base;
  std::shared_ptr<TempDirGuard> guard;
  const VfsSource& source = plan.vfs.source();
  if (const auto* dir = std::get_if<DirectorySource>(&source)) {
    char buf[PATH_MAX];
    // If the root cannot be resolved, the plan's project directory serves as the base instead of
    // failing the launch.
    base = ::realpath(dir->root.c_str(), buf) != nullptr ? std::string(buf) : plan.project_dir;
  } else {
    QX_TRY(where, script_dir_of(plan, CopyUse::AppVm, "the built-in setup page does not support app.main"));
    base = where.dir;
    guard = std::make_shared<TempDirGuard>(where.copy);
  }
  // From here on a failure releases the guard, which removes the copy.
  const std::string script = base + "/" + *name;
  auto text = read_utf8_file(script);
  if (!text.ok()) return err(AppError::io(text.error()));
  const size_t slash = name->find_last_of('/');
  // The third value is the script's own directory: with base "/p", "jobs/a.qx" gives "/p/jobs" and
  // "main.qx" gives "/p/.". The last value stays the resource root in both cases.
  AppVmScript start{display_path(script), std::move(text).value(),
                    base + "/" + (slash == std::string::npos ? std::string(".") : name->substr(0, slash)), base};
  QX_TRY(vm, start_app_vm(std::move(start)));
  // Both fields are set together after the start succeeded, which keeps the rule that app_vm_dir
  // never exists without app_vm.
  plan.app_vm = std::move(vm);
  plan.app_vm_dir = std::move(guard);
  return {};
}

}  // namespace

// Stops at the first failure, so a failed server script means no worker is started. Services from
// earlier steps stay in the returned plan, since set_startup_error leaves them alone; they end
// with stop_services or the plan's destruction.
LaunchPlan prepare_launch(LaunchPlan plan) {
  if (plan.vfs.exists("server.qx")) {
    if (auto served = server_step(plan); !served.ok()) {
      plan.set_startup_error(served.error().display());
      return plan;
    }
  }
  if (auto started = app_vm_step(plan); !started.ok()) {
    plan.set_startup_error(started.error().display());
    return plan;
  }
  // Checked last and only for its error; the URL itself is discarded here.
  auto url = entry_url(plan);
  if (!url.ok()) plan.set_startup_error(url.error().display());
  return plan;
}

}  // namespace qx
