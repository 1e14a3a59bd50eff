#pragma once
// The application commands that reach outside the application: inspecting
// and launching .qxr files, the desktop's opener and file manager, and the
// documents directory.
#include "app/commands/dispatcher.h"

namespace qx {

inline constexpr size_t kMaxLaunchArgs = 256;
inline constexpr size_t kMaxLaunchArgBytes = 32768;
inline constexpr uint64_t kMaxIconBytes = 16777216;

void app_info_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_run_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_open_url_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_open_path_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_reveal_path_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_documents_dir_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
