#pragma once
// Notification bodies for a service that parses markup ("body-markup"):
// &, < and > escaped so the text shows as given. Header-only: the shell
// module uses it too.
#include <string>
#include <string_view>

namespace qx {

inline std::string escape_notification_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace qx
