/*
 * Carries a page call from its name to its body. The name gives a row number that indexes both the
 * table of specs and the array of bodies; the row's arguments are then taken out of the payload,
 * its check is applied and the body is called. Rows marked async go through the same steps inside
 * a pool job, the others on the caller's thread. An error on the way goes out through the call's
 * responder, whose copies share one flag, so the first answer wins whichever thread gives it.
 */
#include "app/commands/dispatcher.h"

#include <unistd.h>

#include <cerrno>

#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/permissions.h"

namespace qx {

void Responder::respond(IpcAnswer answer) const {
  // The flag is set before the sink is called, so of two threads answering at once only one gets
  // past; the other's answer is dropped silently.
  if (state_->answered.exchange(true, std::memory_order_acq_rel)) return;
  state_->sink(std::move(answer));
}

void Responder::respond_after_event(IpcAnswer answer, std::string_view event, std::string_view detail_json) const {
  // The sink is tested before the flag is touched: a channel without one stays open, and the
  // caller can still use respond.
  if (!state_->with_event || state_->answered.exchange(true, std::memory_order_acq_rel)) return;
  state_->with_event(std::move(answer), event, detail_json);
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

Result<void, std::string> check_capability(const CommandEnv& env, unsigned capability) {
  auto checked = env.require_capability ? env.require_capability(capability) : require_capability(capability);
  if (!checked.ok()) return err(std::move(checked).error());
  return {};
}

Result<void, std::string> require_desktop_and(const CommandEnv& env, unsigned capability) {
  // Desktop is asked first, so a caller lacking both capabilities gets the Desktop error.
  QX_TRY_VOID(check_capability(env, Capability::Desktop));
  return check_capability(env, capability);
}

Result<void, std::string> apply_check(const CommandEnv& env, CommandCheck check) {
  switch (check) {
    case CommandCheck::None: return {};
    case CommandCheck::Desktop: return require_desktop(env);
    case CommandCheck::DesktopScreen: return require_screen(env);
    case CommandCheck::Screen: return check_capability(env, Capability::Screen);
    case CommandCheck::DesktopFs: return require_desktop_and(env, Capability::Fs);
    case CommandCheck::DesktopProcess: return require_desktop_and(env, Capability::Process);
    case CommandCheck::DesktopHttp: return require_desktop_and(env, Capability::Http);
  }
  return {};
}

// Arguments in order, then the check, then the body; the first failure
// answers the call and nothing after it runs.
void run_command(CommandEnv& env, const CommandSpec& spec, CommandBody body, CommandCall& call) {
  ArgList args;
  for (const ArgSpec& arg : spec.args) {
    // A bad argument is reported even to a caller who would also fail the check.
    auto value = take_arg(spec.name, arg, call.payload);
    if (!value.ok()) {
      call.responder.fail(std::move(value).error());
      return;
    }
    args.push(std::move(value).value());
  }
  if (auto checked = apply_check(env, spec.check); !checked.ok()) {
    call.responder.fail(std::move(checked).error());
    return;
  }
  body(env, args, call);
}

}  // namespace

bool invoke_handler(CommandEnv& env, CommandCall call, const CommandBodies& bodies) {
  const size_t row = command_index(call.command);
  // kCommandCount is one past the last body, so it has to be ruled out before the index is used.
  if (row == kCommandCount || bodies[row] == nullptr) return false;
  const CommandSpec& spec = command_specs()[row];
  const CommandBody body = bodies[row];
  if (!spec.async) {
    run_command(env, spec, body, call);
    return true;
  }
  // The call itself moves into the task; nothing of it is looked at here.
  auto moved = std::make_shared<CommandCall>(std::move(call));
  CommandEnv* where = &env;
  // The job keeps only the address of the environment and a reference to the row, so both must
  // outlive it. The call sits behind a shared pointer, which gives the body a mutable call from a
  // const lambda. True is returned once the job is queued, perhaps before any answer.
  env.pool.post([where, &spec, body, moved] { run_command(*where, spec, body, *moved); });
  return true;
}

Result<void, std::string> require_desktop(const CommandEnv& env) { return check_capability(env, Capability::Desktop); }

Result<void, std::string> require_screen(const CommandEnv& env) {
  QX_TRY_VOID(check_capability(env, Capability::Desktop));
  return check_capability(env, Capability::Screen);
}

Result<std::string, std::string> require_non_empty(std::string text, std::string_view label) {
  // Only the test uses the trimmed form; " a " comes back with its spaces.
  if (trim_unicode_space(text).empty()) return err(std::string(label) + " cannot be empty");
  return text;
}

std::string operation_failed(std::string_view label, std::string_view cause) {
  return std::string(label) + " failed: " + std::string(cause);
}

Result<std::string, std::string> absolute_display_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return display_path(path);
  std::string cwd(256, '\0');
  // A buffer too small is doubled, 256 to 512 to 1024 and so on; any other error ends the loop.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return err(operation_failed("Read current directory", os_error_text(errno)));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the NUL, or the joined part would land behind the unused bytes.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  std::string joined = cwd;
  // In the root directory "a" becomes "/a", not "//a". An empty path gives the current directory
  // with a slash at its end.
  if (joined.back() != '/') joined += '/';
  joined += path;
  return display_path(joined);
}

}  // namespace qx
