#pragma once
// The pure parts of the static file service: the request path decoder that
// keeps every request inside the static directory, content types by name,
// and the codings a client accepts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct StaticPath {
  std::string relative;        // segments joined by "/", no leading "/"; empty for the directory itself
  bool trailing_slash = false;
};

// Decodes the part of the request path under the static route. Refused
// (nothing): an encoded "/" or "\", a bad percent escape, and after decoding
// a NUL, a backslash or a ".." segment.
std::optional<StaticPath> decode_static_path(std::string_view raw);

// "text/html; charset=utf-8", "image/png", ...; application/octet-stream
// for names it does not know.
std::string_view content_type_for(std::string_view file_name);

// A precompressed variant: the coding's name and the file suffix.
struct Precompressed {
  std::string_view coding;
  std::string_view suffix;
};
// The variants the client accepts, in the order they are preferred.
std::vector<Precompressed> accepted_precompressed(std::string_view accept_encoding);

// Percent-encodes a file name for a link, and escapes text for HTML.
std::string encode_path_segment(std::string_view name);
std::string html_escape_text(std::string_view text);

}  // namespace qx
