#pragma once
// The page commands of workspaces, native processes and streaming requests,
// and what the production state's release stops.
#include <string>

#include "app/api/production/production_state.h"
#include "app/commands/dispatcher.h"

namespace qx {

// The registered root of `workspace_id` (checked), copied under the lock.
Result<std::string, std::string> workspace_root(ProductionState& state, const std::string& workspace_id);

void workspace_open_command(CommandEnv& env, ArgList& args, CommandCall& call);
void workspace_close_command(CommandEnv& env, ArgList& args, CommandCall& call);
void workspace_list_command(CommandEnv& env, ArgList& args, CommandCall& call);
void workspace_read_command(CommandEnv& env, ArgList& args, CommandCall& call);
void workspace_atomic_write_command(CommandEnv& env, ArgList& args, CommandCall& call);

void process_start_command(CommandEnv& env, ArgList& args, CommandCall& call);
void process_status_command(CommandEnv& env, ArgList& args, CommandCall& call);
void process_stop_command(CommandEnv& env, ArgList& args, CommandCall& call);
void process_stop_task_command(CommandEnv& env, ArgList& args, CommandCall& call);

void http_stream_start_command(CommandEnv& env, ArgList& args, CommandCall& call);
void http_stream_cancel_command(CommandEnv& env, ArgList& args, CommandCall& call);

// The option records' reading and every check that needs no state, as the
// commands apply them (for fuzzing).
Result<void, std::string> check_process_start_options(const JsonValue& options);
Result<void, std::string> check_http_stream_options(const JsonValue& options);

// The release of the production state: every stream cancelled without an
// event, every native process's group killed; workspaces stay.
void shutdown_production_state(ProductionState& state);

}  // namespace qx
