#pragma once
// The glob matcher of resource lists: `?` one character, `*` a run of
// characters, `[...]` one of a set or range (`[!...]` negated), `**` as a
// whole component any number of directories. Case-sensitive; wildcards match
// names that begin with a dot. Matching is a table over (pattern, text)
// positions, so no pattern can make it backtrack exponentially.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

class GlobPattern {
 public:
  // Refuses an unclosed bracket and a `**` that is not a whole component;
  // the error is the matcher's description of where and what.
  static Result<GlobPattern> compile(std::string_view pattern);

  // Whether the whole of `path` matches. With `literal_separator` the
  // single-component wildcards never match '/' (expansion over the file
  // system); without, they do (watch patterns).
  bool matches(std::string_view path, bool literal_separator) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind : uint8_t { Char, Any, Star, Class, AnyDirs, AnyRest } kind;
    static Token of(Kind k, uint32_t c = 0) {
      Token t;
      t.kind = k;
      t.ch = c;
      return t;
    }
    uint32_t ch = 0;                                    // Char
    bool negated = false;                               // Class
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // Class
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// True when the text holds `*`, `?` or `[`.
bool has_glob_chars(std::string_view text);

// The paths under `root` (taken literally, never as pattern text) that match
// the relative `pattern`, as root + "/" + the matched relative path, sorted.
// Directory links are followed; each canonical directory is walked once. A
// directory that exists but cannot be read fails with "attempting to read
// `{}` resulted in an error: {}".
Result<std::vector<std::string>> glob_expand(const std::string& root, std::string_view pattern);

}  // namespace qx
