#include "app/commands/bridge.h"

namespace qx {

std::string page_bridge_script(std::string_view key) {
  static constexpr std::string_view kPlace = "%QX_IPC_KEY%";
  std::string text(page_bridge_template());
  if (const size_t at = text.find(kPlace); at != std::string::npos) text.replace(at, kPlace.size(), key);
  return text;
}

}  // namespace qx
