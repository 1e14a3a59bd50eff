#pragma once
// HTTP dates (IMF-fixdate): the Date and Last-Modified headers and the
// If-Modified-Since comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

std::string format_http_date(int64_t unix_seconds);
// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing otherwise.
std::optional<int64_t> parse_http_date(std::string_view text);
// The current Date header text, formatted at most once a second.
std::string current_http_date();

}  // namespace qx
