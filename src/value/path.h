#pragma once
// Lexical path helpers: no file-system access, Linux separators for
// splitting and joining, Windows spellings understood by the display form and
// the absolute-path test.
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// One component of a split path.
struct PathComponent {
  enum Type : unsigned char { Root, CurDir, ParentDir, Name } type;
  std::string_view name;  // the text of a Name
  friend bool operator==(const PathComponent& a, const PathComponent& b) {
    return a.type == b.type && (a.type != Name || a.name == b.name);
  }
};

// Splits as the platform path library does on Linux: leading slashes are the
// root, empty components vanish, "." survives only as the first component of
// a relative path.
std::vector<PathComponent> path_components(std::string_view path);
// Component-wise equality (a doubled separator, an inner "." or a trailing
// separator make no difference).
bool paths_equal(std::string_view a, std::string_view b);
// `base` joined with `rest`; an absolute `rest` (leading '/') replaces `base`.
std::string join_path(std::string_view base, std::string_view rest);

// The lexical normal form; "." for an empty result.
std::string normalize_path(std::string_view path);
inline std::string normalize_path_str(std::string_view path) { return normalize_path(path); }
inline std::string normalize_path_slice(std::string_view path) { return normalize_path(path); }

// "@" is the root directory, "@/x" (or "@" and a backslash) is under it, an
// absolute path stands alone, anything else is under `base`; normalized.
std::string resolve_path(std::string_view text, std::string_view root, std::string_view base);
bool is_absolute_path(std::string_view text);
bool is_path_like(std::string_view text);
// `path` relative to `base` when base is a component-wise prefix, in display
// form; "." for an empty result.
std::string display_relative_path(std::string_view path, std::string_view base);
// Text for messages and script-visible paths: invalid UTF-8 replaced by
// U+FFFD, backslashes as '/', verbatim prefixes removed.
std::string display_path(std::string_view path);

}  // namespace qx
