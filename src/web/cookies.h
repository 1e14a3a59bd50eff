#pragma once
// The Cookie request header, read leniently as browsers send it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// One item of a Cookie header as it arrived.
struct CookieItem {
  std::string name;
  std::string value;  // blanks trimmed, one pair of double quotes removed
  std::string sent;   // the value as sent (quotes kept); what goes back when nothing changed it
  bool has_value = false;  // the item had an "=" (an item without one is a value of its own to browsers)
};

// Every item with a name, in order.
std::vector<CookieItem> parse_cookie_items(std::string_view header);

// name=value pairs in order; surrounding blanks trimmed, one pair of double
// quotes around a value removed, items without a name skipped.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

}  // namespace qx
