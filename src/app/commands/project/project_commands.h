#pragma once
// The setup page's two commands: project_create writes a new project into
// the working directory, project_restart starts qx_app again there and ends
// this process.
#include <functional>
#include <string>

#include "app/commands/dispatcher.h"

namespace qx {

struct CreateProjectInput {
  std::string app_name, title, version, mode, entry;
  bool watch = true, devtools = true, console = false;
  uint32_t width = 0, height = 0;
  bool resizable = true, fullscreen = false, hide_titlebar = false, transparent = false, always_on_top = false;
};

// The record reader's rules; the error is the reason of an argument error.
Result<CreateProjectInput, std::string> read_create_project_input(const JsonValue& v);

// {error: true, message, data: null}.
JsonValue command_reply(std::string message);

// The fifteen checks, the files, under the plan's lock: the reply record.
JsonValue project_create(AppState& state, const CreateProjectInput& input);

void project_create_command(CommandEnv& env, ArgList& args, CommandCall& call);
void project_restart_command(CommandEnv& env, ArgList& args, CommandCall& call);

// What project_restart asks of the process, so tests can stand in for it.
struct RestartHost {
  std::function<Result<std::string, std::string>()> executable_path;
  std::function<Result<std::string, std::string>()> current_dir;
  // Starts the program without arguments in the directory; returns at once.
  std::function<Result<void, std::string>(const std::string& program, const std::string& dir)> spawn_detached;
  // Ends the process at once with the status.
  std::function<void(int)> exit_now;
};
RestartHost system_restart_host();

// Spawns, removes the plan's temporary copies and exits; returns only the
// rejection text of a failure.
std::string project_restart(AppState& state, RestartHost& host);

}  // namespace qx
