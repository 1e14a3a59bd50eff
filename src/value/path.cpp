/*
 * Path text is split into typed components by one shared splitter, and equality, normalization and
 * relative display all work on that list instead of on raw characters. Relative text is first
 * joined to a root or base directory and then normalized; display text takes a separate route
 * through UTF-8 repair and slash conversion. Components hold views into the caller's text, so the
 * source string must outlive the list.
 */
#include "value/path.h"

#include "value/utf8.h"

namespace qx {

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  size_t i = 0;
  const size_t n = path.size();
  if (n > 0 && path[0] == '/') {
    out.push_back({PathComponent::Root, {}});
    while (i < n && path[i] == '/') ++i;
  }
  // True only for a relative path, so "./a" keeps its leading CurDir while "/./a" drops it.
  bool first = out.empty();
  while (i < n) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view part = path.substr(i, j - i);
    if (part.empty()) {
      // repeated or trailing separator
    } else if (part == ".") {
      if (first) out.push_back({PathComponent::CurDir, {}});
    } else if (part == "..") {
      out.push_back({PathComponent::ParentDir, {}});
    } else {
      out.push_back({PathComponent::Name, part});
    }
    if (!part.empty()) first = false;
    // Steps over the separator; after the last part this is n + 1, which also ends the loop.
    i = j + 1;
  }
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string join_path(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return std::string(rest);
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

std::string normalize_path(std::string_view path) {
  // Kept components; `rooted` is the leading root.
  bool rooted = false;
  std::vector<std::string_view> parts;  // names and ".." markers
  for (const PathComponent& c : path_components(path)) {
    switch (c.type) {
      case PathComponent::Root: rooted = true; break;
      case PathComponent::CurDir: break;
      case PathComponent::Name: parts.push_back(c.name); break;
      case PathComponent::ParentDir:
        // A ".." cancels the name before it but never another "..": "a/../../b" pops "a", then
        // keeps one "..", giving "../b".
        if (!parts.empty() && parts.back() != "..") parts.pop_back();
        else parts.push_back("..");
        break;
    }
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return std::string(".");
  return out;
}

bool is_absolute_path(std::string_view t) {
  if (!t.empty() && t[0] == '/') return true;
  // A drive letter needs a separator after the colon, so "C:/x" is absolute and "C:x" is not.
  if (t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':' &&
      (t[2] == '/' || t[2] == '\\'))
    return true;
  return t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
}

bool is_path_like(std::string_view t) {
  if (is_absolute_path(t)) return true;
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return true;
  return !t.empty() && (t[0] == '.' || t[0] == '@');
}

std::string resolve_path(std::string_view text, std::string_view root, std::string_view base) {
  if (is_absolute_path(text)) return normalize_path(text);
  if (text == "@") return normalize_path(root);
  // Both "@" and the separator are dropped before joining, so "@/x" under root "/r" becomes
  // "/r/x". Text such as "@x" has no separator and falls through to `base`.
  if (text.size() >= 2 && text[0] == '@' && (text[1] == '/' || text[1] == '\\'))
    return normalize_path(join_path(root, text.substr(2)));
  return normalize_path(join_path(base, text));
}

std::string display_relative_path(std::string_view path, std::string_view base) {
  const auto pc = path_components(path);
  const auto bc = path_components(base);
  // The size test must come first: it keeps pc[i] in range when `base` has more components than
  // `path`.
  bool prefix = bc.size() <= pc.size();
  for (size_t i = 0; prefix && i < bc.size(); ++i) prefix = pc[i] == bc[i];
  if (!prefix) return display_path(path);
  std::string rest;
  for (size_t i = bc.size(); i < pc.size(); ++i) {
    if (!rest.empty()) rest += '/';
    switch (pc[i].type) {
      case PathComponent::Root: rest += '/'; break;
      case PathComponent::CurDir: rest += '.'; break;
      case PathComponent::ParentDir: rest += ".."; break;
      case PathComponent::Name: rest += pc[i].name; break;
    }
  }
  if (rest.empty()) return ".";
  return display_path(rest);
}

std::string display_path(std::string_view path) {
  std::string s = utf8_lossy(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  constexpr std::string_view unc = "//?/UNC/", verbatim = "//?/";
  // The longer prefix is tested first because the shorter one matches it too. "\\?\UNC\srv\x" has
  // become "//?/UNC/srv/x" by now and ends as "//srv/x".
  if (s.compare(0, unc.size(), unc) == 0) return "//" + s.substr(unc.size());
  if (s.compare(0, verbatim.size(), verbatim) == 0) return s.substr(verbatim.size());
  return s;
}

}  // namespace qx
