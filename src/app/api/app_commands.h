#pragma once
// The application commands of the `app` group that need neither the
// desktop's opener nor the bundle reader.
#include "app/commands/dispatcher.h"

namespace qx {

inline constexpr std::string_view kEngineVersion = "1.1.3";
inline constexpr std::string_view kPlatformName = "linux";

void app_version_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_engine_version_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_platform_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_args_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_quit_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
