/*
 * Compiles glob patterns into tokens, matches texts against them, and expands a pattern into the
 * paths that exist under a root. Expansion first compiles the whole pattern to check it, then
 * splits it at '/' and gives the components to an Expander. That walks the file system one
 * component at a time: plain names are looked up directly, wildcard names are matched against
 * directory listings, and `**` recurses. Results gather in one list, which is sorted and freed of
 * duplicates at the end.
 */
#include "bundle/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "value/utf8.h"

namespace qx {

namespace {

// Code points of a text; a byte that is not UTF-8 stands for itself above
// the Unicode range, so it matches only itself and `?`.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const int n = utf8_decode(p + i, s.size() - i, &cp);
    if (n > 0) {
      out.push_back(cp);
      i += static_cast<size_t>(n);
    } else {
      // The offset puts byte 0xFF at 0x1100FF, past the last code point 0x10FFFF, so it cannot
      // equal a decoded character.
      out.push_back(0x110000u + p[i]);
      ++i;
    }
  }
  return out;
}

// `pos` is a zero-based index in code points, not bytes.
std::string syntax_error(size_t pos, const char* what) {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + what;
}

}  // namespace

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.text_ = std::string(pattern);
  const std::vector<uint32_t> cp = code_points(pattern);
  const size_t n = cp.size();
  for (size_t i = 0; i < n;) {
    const uint32_t c = cp[i];
    if (c == '*') {
      size_t run = 0;
      while (i + run < n && cp[i + run] == '*') ++run;
      if (run >= 2) {
        const bool starts = i == 0 || cp[i - 1] == '/';
        const bool ends = i + run == n || cp[i + run] == '/';
        // Refuses "***", and also "a**" or "**b", where the run shares its component with other
        // characters.
        if (run > 2 || !starts || !ends) return err(syntax_error(i, "recursive wildcards must form a single path component"));
        if (i + run == n) {
          g.tokens_.push_back(Token::of(Token::AnyRest));
          i += run;
        } else {
          g.tokens_.push_back(Token::of(Token::AnyDirs));
          i += run + 1;  // the '/' belongs to the token
        }
        continue;
      }
      g.tokens_.push_back(Token::of(Token::Star));
      ++i;
    } else if (c == '?') {
      g.tokens_.push_back(Token::of(Token::Any));
      ++i;
    } else if (c == '[') {
      const size_t open = i;
      Token t = Token::of(Token::Class);
      size_t j = i + 1;
      if (j < n && cp[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A ']' right after the opening (or after '!') is a member, not the end.
      bool first = true;
      bool closed = false;
      while (j < n) {
        if (cp[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        uint32_t lo = cp[j], hi = cp[j];
        // A '-' makes a range only with a member on both sides: in "[a-]" the next character is
        // the closing bracket, so 'a' and '-' are two single members.
        if (j + 2 < n && cp[j + 1] == '-' && cp[j + 2] != ']') {
          hi = cp[j + 2];
          if (hi < lo) return err(syntax_error(j, "invalid range pattern"));
          j += 3;
        } else {
          ++j;
        }
        t.ranges.emplace_back(lo, hi);
      }
      // The error points at the opening bracket, since the scan has run to the end of the pattern
      // by now.
      if (!closed) return err(syntax_error(open, "invalid range pattern"));
      g.tokens_.push_back(std::move(t));
      i = j + 1;
    } else {
      g.tokens_.push_back(Token::of(Token::Char, c));
      ++i;
    }
  }
  return g;
}

// Fills the table from the last token to the first, keeping two rows. For "a*" on "ab" the Star
// row is 1,1,1; the row of 'a' then needs t[0] == 'a' and next[1], so next[0] ends as 1 and the
// text matches.
bool GlobPattern::matches(std::string_view path, bool literal_separator) const {
  const std::vector<uint32_t> t = code_points(path);
  const size_t n = t.size();
  // after_slash[j]: the position just past the next '/' at or after j, or none.
  std::vector<size_t> after_slash(n + 1, SIZE_MAX);
  for (size_t j = n; j-- > 0;) after_slash[j] = t[j] == '/' ? j + 1 : after_slash[j + 1];
  // next[j]: tokens i+1.. match t[j..]; cur[j]: tokens i.. match t[j..].
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  // With no tokens left, only the empty rest of the text matches.
  next[n] = 1;
  for (size_t i = tokens_.size(); i-- > 0;) {
    const Token& k = tokens_[i];
    // Runs downwards because Star, AnyDirs and AnyRest read cur at a later position, which must
    // already belong to this row and not to the one swapped out.
    for (size_t j = n + 1; j-- > 0;) {
      bool ok = false;
      switch (k.kind) {
        case Token::Char: ok = j < n && t[j] == k.ch && next[j + 1]; break;
        case Token::Any: ok = j < n && !(literal_separator && t[j] == '/') && next[j + 1]; break;
        case Token::Class: {
          // Tested before the negation, so "[!a]" does not match '/' either when separators are
          // literal.
          if (j >= n || (literal_separator && t[j] == '/')) break;
          bool in = false;
          for (const auto& [lo, hi] : k.ranges) in = in || (t[j] >= lo && t[j] <= hi);
          ok = in != k.negated && next[j + 1];
          break;
        }
        case Token::Star:
          ok = next[j] || (j < n && !(literal_separator && t[j] == '/') && cur[j + 1]);
          break;
        case Token::AnyDirs:
          // Zero directories, or one whole component and its '/' and again.
          ok = next[j] || (after_slash[j] != SIZE_MAX && cur[after_slash[j]]);
          break;
        case Token::AnyRest: ok = next[j] || (j < n && cur[j + 1]); break;
      }
      cur[j] = ok;
    }
    std::swap(cur, next);
  }
  return next[0];
}

namespace {

// Expands one pattern: run() once, then take() once, which moves the results out. `root` is held
// by reference and must outlive the object.
class Expander {
 public:
  Expander(const std::string& root, std::vector<std::string> comps) : root_(root), comps_(std::move(comps)) {}

  Result<void> run() {
    for (const std::string& c : comps_) {
      if (c == "**" || !has_glob_chars(c)) {
        // The empty placeholder keeps parts_ and comps_ on the same index k.
        parts_.emplace_back();
        continue;
      }
      QX_TRY(g, GlobPattern::compile(c));
      parts_.push_back(std::move(g));
    }
    return walk(root_, "", 0);
  }
  std::vector<std::string> take() {
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return std::move(found_);
  }

 private:
  static bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Names in a directory; a missing directory has none, an unreadable one is an error.
  Result<std::vector<std::string>> list(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return names;
      return err("attempting to read `" + dir + "` resulted in an error: " + std::strerror(errno) + " (os error " +
                 std::to_string(errno) + ")");
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }

  static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

  // `abs` is the directory reached, `rel` the same place relative to the root, and `k` the next
  // component to match. A path is recorded when the components run out, so directories can be
  // results too.
  Result<void> walk(const std::string& abs, const std::string& rel, size_t k) {
    if (k == comps_.size()) {
      if (!rel.empty()) found_.push_back(root_ + "/" + rel);
      return {};
    }
    const std::string& c = comps_[k];
    if (c == "**") {
      // Zero directories here, then each subdirectory, each canonical one once.
      QX_TRY_VOID(walk(abs, rel, k + 1));
      char here[PATH_MAX];
      // Marks the starting directory as walked, so a link below that leads back to it is not
      // entered again.
      if (::realpath(abs.c_str(), here)) walked_.insert(here);
      QX_TRY(names, list(abs));
      for (const std::string& name : names) {
        const std::string child = abs + "/" + name;
        if (!is_dir(child)) {
          // A trailing `**` takes files as well; before further components a plain file leads
          // nowhere.
          if (k + 1 == comps_.size()) found_.push_back(root_ + "/" + join(rel, name));
          continue;
        }
        char buf[PATH_MAX];
        // A failed insert means the directory was already entered, which ends cycles of links.
        if (!::realpath(child.c_str(), buf) || !walked_.insert(buf).second) continue;
        // Passes k, not k + 1, so the same `**` goes on to deeper levels.
        QX_TRY_VOID(walk(child, join(rel, name), k));
      }
      return {};
    }
    if (!has_glob_chars(c)) {
      const std::string child = abs + "/" + c;
      struct stat st;
      // A plain name that does not exist is simply no match, not an error.
      if (::stat(child.c_str(), &st) != 0) return {};
      if (k + 1 < comps_.size() && !S_ISDIR(st.st_mode)) return {};
      return walk(child, join(rel, c), k + 1);
    }
    QX_TRY(names, list(abs));
    for (const std::string& name : names) {
      if (!parts_[k].matches(name, true)) continue;
      const std::string child = abs + "/" + name;
      if (k + 1 < comps_.size() && !is_dir(child)) continue;
      QX_TRY_VOID(walk(child, join(rel, name), k + 1));
    }
    return {};
  }

  const std::string& root_;
  std::vector<std::string> comps_;
  std::vector<GlobPattern> parts_;  // compiled wildcard components (empty for the others)
  std::unordered_set<std::string> walked_;
  std::vector<std::string> found_;
};

}  // namespace

Result<std::vector<std::string>> glob_expand(const std::string& root, std::string_view pattern) {
  // The whole pattern first, so its syntax errors are reported as such.
  QX_TRY_VOID([&]() -> Result<void> {
    // Compiling components alone would count positions from the component's start: for "src/a["
    // the whole pattern reports 5, the component would report 1.
    auto whole = GlobPattern::compile(pattern);
    if (!whole.ok()) return err(std::move(whole).error());
    return {};
  }());
  std::vector<std::string> comps;
  for (size_t start = 0; start <= pattern.size();) {
    const size_t end = std::min(pattern.find('/', start), pattern.size());
    const std::string_view c = pattern.substr(start, end - start);
    // Empty and "." components are dropped, so "src//./a" is walked as src, then a.
    if (!c.empty() && c != ".") comps.emplace_back(c);
    start = end + 1;
  }
  if (comps.empty()) return std::vector<std::string>();
  Expander e(root, std::move(comps));
  QX_TRY_VOID(e.run());
  return e.take();
}

}  // namespace qx
