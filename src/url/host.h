#pragma once
// Host parsing of the URL parser: domains (with IDNA), IPv4 and IPv6
// addresses and opaque hosts, each returned in its serialised form.
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx::url_detail {

inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `opaque` for the hosts of non-special schemes.
Result<std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII: lower case for ASCII names, UTS #46 processing
// (non-transitional) for the others; a refused name is an error.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qx::url_detail
