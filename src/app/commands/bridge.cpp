/*
 * Builds the injected scripts by copying a compiled-in template and filling its marks. Each call
 * returns a fresh string and leaves the template as it was.
 */
#include "app/commands/bridge.h"


namespace qx {

namespace {

// Replaces the first occurrence only, and leaves the text unchanged when the mark is absent, so a
// repeated mark would stay in the script.
void fill(std::string& text, std::string_view place, std::string_view value) {
  if (const size_t at = text.find(place); at != std::string::npos) text.replace(at, place.size(), value);
}

}  // namespace

std::string with_page_channel(std::string_view script) {
  std::string text(script);
  fill(text, "/*%QX_IPC_PAGE_CHANNEL%*/", ipc_page_channel_script());
  return text;
}

std::string page_bridge_script() { return with_page_channel(page_bridge_template()); }

std::string ipc_relay_script(std::string_view key, const std::vector<std::string>& origins) {
  std::string joined;
  for (const std::string& o : origins) {
    // Origins are serialised URLs: no space, quote or backslash in them.
    if (o.find_first_of(" \"\\\n") != std::string::npos) continue;
    if (!joined.empty()) joined += ' ';
    joined += o;
  }
  std::string text(ipc_relay_template());
  fill(text, "%QX_IPC_KEY%", key);
  fill(text, "%QX_IPC_ORIGINS%", joined);
  return text;
}

}  // namespace qx
