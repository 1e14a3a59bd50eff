/*
 * Splits a Cookie header at each ";" in a single pass, and reduces the items to plain name and
 * value pairs for callers that need no more. Nothing is refused: an item with an empty name is
 * dropped and reading goes on.
 */
#include "web/cookies.h"

#include "web/framing.h"

namespace qx {

std::vector<CookieItem> parse_cookie_items(std::string_view header) {
  std::vector<CookieItem> out;
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view item = header.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find('=');
    const std::string_view name = trim_ows(eq == std::string_view::npos ? item : item.substr(0, eq));
    if (name.empty()) continue;
    const std::string_view sent = eq == std::string_view::npos ? std::string_view() : trim_ows(item.substr(eq + 1));
    std::string_view value = sent;
    // The size test keeps a lone quote from serving as both ends. The item a="x y" yields the
    // value x y, while `sent` keeps its quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back(CookieItem{std::string(name), std::string(value), std::string(sent), eq != std::string_view::npos});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (CookieItem& item : parse_cookie_items(header)) out.emplace_back(std::move(item.name), std::move(item.value));
  return out;
}

}  // namespace qx
