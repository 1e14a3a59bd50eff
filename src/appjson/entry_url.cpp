#include "appjson/entry_url.h"

#include "url/url.h"

namespace qx {

std::optional<std::string> check_entry_url(std::string_view mode, std::string_view entry) {
  auto url = parse_url(entry);
  if (!url.ok()) return "Invalid " + std::string(mode) + " entry URL: " + url.error();
  // The parser gives the scheme in lower case.
  if (url->scheme != "http" && url->scheme != "https")
    return std::string(mode) + " mode entry point must begin with http:// or https://";
  return std::nullopt;
}

}  // namespace qx
