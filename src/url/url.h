#pragma once
// The URL parser: the standard web URL parser (no base URL), its serialiser,
// the credential setters and the origin. Shared by the Url values of scripts
// and by everything that reads URLs given to it (clients, DSNs, redaction).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

struct UrlRecord {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // serialised host; "" for file: and empty opaque hosts
  std::optional<uint16_t> port;     // absent when not written or the scheme's default
  // The serialised path: for a hierarchical URL "/" before each segment ("" for
  // no segment); for an opaque one (mailto:x) the text after the ":".
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const noexcept;
  // Port of a special scheme (http 80, ...), absent for file: and others.
  std::optional<uint16_t> default_port() const noexcept;
  // False for URLs without a host, with the empty host, and for file: URLs.
  bool can_have_credentials() const noexcept;
};

// Parses an absolute URL. A refusal is a short English description
// ("invalid port number", "missing scheme", ...).
Result<UrlRecord> parse_url(std::string_view input);

// The URL text; `exclude_fragment` leaves out "#..." (as for origins and requests).
std::string serialize_url(const UrlRecord& url, bool exclude_fragment = false);
void append_serialized_url(std::string& out, const UrlRecord& url, bool exclude_fragment = false);
// The serialised origin: "scheme://host[:port]", or "null" when opaque.
std::string url_origin(const UrlRecord& url);
void append_url_origin(std::string& out, const UrlRecord& url);
// A serialised host naming this machine: "localhost", "[::1]" or an IPv4
// address in 127.0.0.0/8 (the parser writes every IPv4 form as four decimal parts).
bool is_loopback_host(std::string_view host);

// The username and password setters: ignored when the URL cannot have
// credentials; otherwise the value is percent-encoded (userinfo set).
void url_set_username(UrlRecord& url, std::string_view value);
void url_set_password(UrlRecord& url, std::string_view value);

// The special schemes' default ports; nullopt for file: and non-special schemes.
std::optional<uint16_t> scheme_default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

// Percent-encode sets of the URL grammar, in growing order.
enum class PercentSet : uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };
// Appends `text` (UTF-8 bytes) to `out`, each byte in the set written as %XX
// (upper-case hex).
void percent_encode_append(std::string& out, std::string_view text, PercentSet set);
// Bytes of %XX escapes decoded; other bytes, and a "%" without two hex digits
// after it, kept as they are.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query ("+" a space, escapes
// decoded, invalid UTF-8 replaced by U+FFFD), in order, repeats kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace qx
