#include "appjson/entry_url.h"

namespace qx {

std::optional<std::string> check_entry_url(std::string_view mode, std::string_view entry) {
  // PENDING-URL: parse with the URL parser once it is on main.
  const size_t colon = entry.find(':');
  std::string scheme(entry.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https")
    return std::string(mode) + " mode entry point must begin with http:// or https://";
  return std::nullopt;
}

}  // namespace qx
