/*
 * Answers page commands about the application and its engine through the call's responder, reading
 * the version and the arguments from the launch plan in the runtime state and the rest from
 * constants.
 */
#include "app/api/app_commands.h"

#include "app/launch_plan.h"

namespace qx {

void app_version_command(CommandEnv& env, ArgList&, CommandCall& call) {
  std::string version;
  {
    // The value is copied out inside this block, so the plan handle is gone before the success
    // reply is sent.
    auto plan = lock_runtime_state(env.app_state);
    if (!plan.ok()) return call.responder.fail(plan.error().display());
    version = (*plan)->config.app.version;
  }
  call.responder.ok(JsonValue::make_string(std::move(version)));
}

void app_engine_version_command(CommandEnv&, ArgList&, CommandCall& call) {
  call.responder.ok(JsonValue::make_string(std::string(kEngineVersion)));
}

void app_platform_command(CommandEnv&, ArgList&, CommandCall& call) {
  call.responder.ok(JsonValue::make_string(std::string(kPlatformName)));
}

void app_args_command(CommandEnv& env, ArgList&, CommandCall& call) {
  JsonValue list = JsonValue::make_array();
  {
    auto plan = lock_runtime_state(env.app_state);
    if (!plan.ok()) return call.responder.fail(plan.error().display());
    for (const std::string& arg : (*plan)->args) list.push_back(JsonValue::make_string(arg));
  }
  call.responder.ok(std::move(list));
}

void app_quit_command(CommandEnv& env, ArgList&, CommandCall& call) {
  // The reply is sent only once exit has returned.
  env.app.exit(0);
  call.responder.ok(JsonValue::make_null());
}

}  // namespace qx
