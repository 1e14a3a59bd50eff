#pragma once
// What the Url values of scripts do with their text: the fixed percent-encoding
// and -decoding, assembly from an object, and the parsed and query objects.
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// Display text of the key's value; `fallback` when the key is missing or holds
// Null or Empty (an empty text is kept).
std::string url_field_or(const ObjectMap& object, std::string_view key, std::string_view fallback);
// Display text of the key's value when present and not empty.
std::optional<std::string> url_field(const ObjectMap& object, std::string_view key);

// Letters, digits and "-._~" kept; every other byte as %XX (upper-case hex).
std::string url_encode(std::string_view text);
// %XX escapes decoded (other bytes kept), then invalid UTF-8 replaced by U+FFFD.
std::string url_decode(std::string_view text);
// A URL text assembled from scheme, username, password, host, port, path,
// query and fragment; host and path are written as they are.
std::string url_build(const ObjectMap& parts);

// The parsed URL as an object (scheme, username, password, host, port, path,
// query, fragment, origin, url); the error is the parser's description.
Result<Value> url_parse_object(std::string_view text);
// The query's name/value pairs as an object: first position, last value.
Result<Value> url_query_object(std::string_view text);

}  // namespace qx
