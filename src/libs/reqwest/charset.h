#pragma once
// Decoding of HTTP response bodies to text: the charset of the Content-Type
// header by the web's label table, a byte order mark first, undecodable
// bytes as U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The canonical encoding name a label stands for ("latin1" -> "windows-1252"),
// nothing for an unknown label. Labels are trimmed and compared without case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value (quotes removed), or nothing.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `body` as UTF-8 text: a byte order mark decides; else the encoding the
// charset names; else UTF-8.
std::string decode_http_body(std::string_view body, std::string_view content_type);

}  // namespace qx
