#pragma once
// The Cookie request header, read leniently as browsers send it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// name=value pairs in order; surrounding blanks trimmed, one pair of double
// quotes around a value removed, items without a name skipped.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

}  // namespace qx
