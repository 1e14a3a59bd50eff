// The bodies that exist so far; every other row answers as an unknown
// command until its part adds one here.
#include "app/api/app_commands.h"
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
