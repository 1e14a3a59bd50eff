#pragma once
// The page scripts the windows inject at the start of each document: the
// bridge (the IPC object and window.qx), its half in the bridge's own script
// world (the message handler and the key) and the developer-tools keys.
// Their texts are compiled in from bridge.js, ipc_relay.js and
// devtools_keys.js.
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// As written, with the place of the page's half of the road to the bridge's
// own world (ipc_page_channel.js) held by "/*%QX_IPC_PAGE_CHANNEL%*/".
std::string_view page_bridge_template();
std::string_view ipc_page_channel_script();
// `script` with that half in its place.
std::string with_page_channel(std::string_view script);
// The page world's bridge; it holds no key.
std::string page_bridge_script();
std::string_view devtools_keys_script();

// The bridge's own world's script, as written: the key's place held by
// "%QX_IPC_KEY%", the origins' by "%QX_IPC_ORIGINS%".
std::string_view ipc_relay_template();
// It with `key` and the origins ("scheme://host[:port]") whose documents may
// call commands; documents of any other origin never post.
std::string ipc_relay_script(std::string_view key, const std::vector<std::string>& origins);

}  // namespace qx
