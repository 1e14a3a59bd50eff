/*
 * Holds the single set of desktop interfaces that commands share, and words the error for
 * unreadable options.
 */
#include "app/api/desktop_ops.h"

#include "app/commands/dispatcher.h"

namespace qx {

DesktopApi& desktop_api() {
  static DesktopApi api;
  return api;
}

std::string option_error(const CommandCall& call, std::string_view reason) {
  return "invalid args `options` for command `" + call.command + "`: " + std::string(reason);
}

}  // namespace qx
