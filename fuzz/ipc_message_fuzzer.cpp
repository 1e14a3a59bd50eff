// Arbitrary text as a message of the page bridge: it parses or fails with a
// message; a parsed one is routed, and every command's arguments are taken
// from its payload, without a crash and with an answer for each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/commands/command_table.h"
#include "app/commands/ipc_message.h"
#include "app/launch_plan.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qx::parse_ipc_message(text);
  if (!parsed.ok()) {
    if (parsed.error().rfind("Invalid IPC message: ", 0) != 0) qx::fuzz::fail("message error without its prefix");
    return 0;
  }
  static qx::AppState state(qx::LaunchPlan(qx::Vfs(qx::DirectorySource{"/nonexistent"}), "/nonexistent",
                                           qx::error_page_config(), qx::ResourceOrigin::BuiltInPage),
                            false);
  const qx::AccessCheck allow_all = [](std::string_view, std::string_view, std::string_view, const qx::LaunchPlan&) {
    return true;
  };
  const std::string key = parsed->key;
  const qx::IpcRouting routed = qx::route_ipc_message(*parsed, key.empty() ? "k" : key, "main", parsed->url, state, allow_all);
  if (routed.route == qx::IpcRoute::Refuse && routed.error.empty()) qx::fuzz::fail("a refusal without its text");
  if (routed.route == qx::IpcRoute::Invoke && !qx::find_command(parsed->cmd)) qx::fuzz::fail("an unknown command routed");
  for (const qx::CommandSpec& spec : qx::command_specs()) {
    auto fresh = qx::parse_ipc_message(text);
    for (const qx::ArgSpec& arg : spec.args) {
      auto taken = qx::take_arg(spec.name, arg, fresh->args);
      if (!taken.ok()) {
        if (taken.error().rfind("invalid args `", 0) != 0) qx::fuzz::fail("argument error without its form");
        break;
      }
    }
  }
  return 0;
}
