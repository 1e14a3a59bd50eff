/*
 * Judges how a request head frames its body and which host it names. One verdict function reads
 * the codings of all Transfer-Encoding lines as one list, the other the Host lines and the
 * authority of an absolute target. A host passes the same check whether it came in a header or in
 * the target. No state is kept between calls, and a first broken rule ends the check.
 */
#include "web/framing.h"

#include <boost/beast/core/string.hpp>

namespace qx {

// The result is a view into the caller's text and lives no longer than it; blanks alone give an
// empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_header_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Spelled-out ranges keep the answer free of the locale; bytes from 0x80 up match neither test
    // and fail.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

namespace {

// Empty text passes, so a host without a port and one ending in a bare colon are both accepted.
bool is_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

HeadVerdict transfer_encoding_verdict(const std::vector<std::string_view>& lines, bool has_length,
                                      unsigned version) {
  if (lines.empty()) return HeadVerdict::Ok;
  // Before HTTP/1.1 the coding is not understood, and a length beside it
  // is the classic way to have two parties frame one body differently.
  if (version < 11 || has_length) return HeadVerdict::BadRequest;
  // Positions run on across lines, so "gzip" and "chunked" on two lines count like "gzip,
  // chunked": codings 2, chunked_at 2, NotImplemented. "chunked, gzip" leaves chunked_at at 1 of 2
  // and is a BadRequest.
  size_t codings = 0;
  size_t chunked_at = 0;
  bool chunked = false;
  bool foreign = false;
  for (std::string_view line : lines) {
    size_t at = 0;
    // The last item ends at line.size(), which puts `at` one past it and stops the loop. Lines of
    // commas alone leave chunked false and are refused below.
    while (at <= line.size()) {
      size_t comma = line.find(',', at);
      if (comma == std::string_view::npos) comma = line.size();
      const std::string_view item = trim_ows(line.substr(at, comma - at));
      at = comma + 1;
      if (item.empty()) continue;  // empty list elements are allowed and mean nothing
      const size_t semi = item.find(';');
      const std::string_view name = trim_ows(item.substr(0, semi));
      if (!is_header_token(name)) return HeadVerdict::BadRequest;
      ++codings;
      if (boost::beast::iequals(name, "chunked")) {
        // Chunked takes no parameters and is applied once.
        if (chunked || semi != std::string_view::npos) return HeadVerdict::BadRequest;
        chunked = true;
        chunked_at = codings;
      } else {
        foreign = true;
      }
    }
  }
  // Without chunked last, where the body ends is unknown.
  if (!chunked || chunked_at != codings) return HeadVerdict::BadRequest;
  return foreign ? HeadVerdict::NotImplemented : HeadVerdict::Ok;
}

bool valid_host_value(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdefABCDEF:.vV") != std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, inside is "::1" and after is ":8080"; anything but a colon
    // behind the bracket fails.
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
    return is_digits(port);
  }
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so a second one lands in the port: "a:1:2" gives the port "1:2",
    // which is not digits.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (host.empty() || !is_digits(port)) return false;
  }
  // A registered name or an IPv4 address: unreserved, percent-escapes and sub-delimiters.
  for (unsigned char c : host) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<std::string> absolute_target_authority(std::string_view target) {
  size_t skip = 0;
  if (target.size() >= 7 && boost::beast::iequals(target.substr(0, 7), "http://"))
    skip = 7;
  else if (target.size() >= 8 && boost::beast::iequals(target.substr(0, 8), "https://"))
    skip = 8;
  else
    return std::nullopt;
  const std::string_view rest = target.substr(skip);
  // Without a slash, query or fragment the whole rest is the authority. '@' is no host character,
  // so "user@host" comes back as the empty text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information has no place in an http target.
  if (authority.empty() || !valid_host_value(authority)) return std::string();
  return std::string(authority);
}

HeadVerdict host_verdict(const std::vector<std::string_view>& hosts, std::string_view target, unsigned version) {
  if (hosts.size() > 1) return HeadVerdict::BadRequest;
  if (hosts.empty() && version >= 11) return HeadVerdict::BadRequest;
  if (hosts.size() == 1 && !valid_host_value(hosts.front())) return HeadVerdict::BadRequest;
  if (std::optional<std::string> authority = absolute_target_authority(target); authority && authority->empty())
    return HeadVerdict::BadRequest;
  return HeadVerdict::Ok;
}

}  // namespace qx
