#pragma once
// Lexical path texts of Path values, also used by the desktop runtime for the
// paths it reports to pages. "/" is the only separator; a backslash is an
// ordinary character until path_to_slashes turns it into "/".
#include <string>
#include <string_view>

namespace qx {

// The path as UTF-8 (invalid sequences as U+FFFD) with every backslash as "/".
std::string path_to_slashes(std::string_view path);
// "." dropped, ".." removes a preceding name (and nothing above the root),
// through path_to_slashes; an empty result is the empty text, not ".".
std::string normalize_path_lexically(std::string_view path);

// The last component when it is a name ("" for "/", "..", a path ending in
// ".." and the empty path), as UTF-8.
std::string path_basename(std::string_view path);
// That name without its extension, and the extension: the text after its
// last "."; a name whose only "." is its first character has none.
std::string path_filename(std::string_view path);
std::string path_extension(std::string_view path);

}  // namespace qx
