#pragma once
// The page scripts the main window injects at the start of each document:
// the bridge (the IPC object and window.qx) and the developer-tools keys.
// Their texts are compiled in from bridge.js and devtools_keys.js.
#include <string>
#include <string_view>

namespace qx {

// The bridge as written, with the key's place held by "%QX_IPC_KEY%".
std::string_view page_bridge_template();
// The bridge with `key` (the process's bridge key) in place.
std::string page_bridge_script(std::string_view key);
std::string_view devtools_keys_script();

}  // namespace qx
