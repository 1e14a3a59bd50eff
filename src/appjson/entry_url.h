#pragma once
// The entry rule of the server and remote modes: an absolute http or https URL.
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// "Invalid {mode} entry URL: {parser's text}", or "{mode} mode entry point
// must begin with http:// or https://", or nothing.
std::optional<std::string> check_entry_url(std::string_view mode, std::string_view entry);

}  // namespace qx
