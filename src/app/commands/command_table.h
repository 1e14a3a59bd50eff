#pragma once
// The page commands: each row names a command, its payload arguments in the
// order they are taken, its capability check, and whether it runs on the
// framework's asynchronous runtime. Bodies are attached by the dispatcher.
#include <cstdint>
#include <span>
#include <string_view>

#include "app/commands/ipc_args.h"

namespace qx {

enum class CommandCheck : uint8_t {
  None,
  Desktop,        // require_desktop
  DesktopScreen,  // require_screen: desktop, then screen
  Screen,         // screen alone
  // desktop, then the capability of what the command does
  DesktopFs,       // reads or writes files
  DesktopProcess,  // starts or stops programs (openers included)
  DesktopHttp,     // makes HTTP requests
};

struct CommandSpec {
  std::string_view name;
  bool window;  // takes the calling window
  std::span<const ArgSpec> args;
  CommandCheck check;
  bool async;
};

inline constexpr size_t kCommandCount = 90;
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";

// The 90 rows, in the catalogue's order.
std::span<const CommandSpec, kCommandCount> command_specs();
// Exact, case-sensitive; null when the name is not a dispatcher command.
const CommandSpec* find_command(std::string_view name);
// Its row number, or kCommandCount.
size_t command_index(std::string_view name);
// One of the 92 names pages may invoke at all: the 90 and the two event
// commands of the framework.
bool is_page_command(std::string_view name);

}  // namespace qx
