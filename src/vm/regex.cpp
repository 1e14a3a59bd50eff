/*
 * Compiles script regular expressions with RE2 and runs the test, search, match and replace
 * operations on them. A pattern is first rewritten into RE2's syntax, then compiled, and the
 * result is kept in the regex value's cell, where later lookups find it. The operations that need
 * match positions share one loop, which hands each match's groups and byte offsets to a callback;
 * a plain test asks RE2 directly. Both replace functions build their output left to right, copying
 * the text between matches, and stop with a failure once it would pass a size limit.
 */
#include "vm/regex.h"

#include <re2/re2.h>

#include <algorithm>

#include "vm/text_util.h"

namespace qx {

namespace {

using re2::RE2;
using re2::StringPiece;

// RE2 marks a group that took no part with a null data pointer, so the text
// searched must never have one itself (an empty view may).
std::string_view non_null(std::string_view text) noexcept {
  // Static storage keeps the pointer valid after the return; the view has length zero, so the byte
  // itself is never part of the text.
  static const char kNothing[1] = {0};
  return text.data() ? text : std::string_view(kNothing, 0);
}

bool has_flag(std::string_view flags, char letter) noexcept {
  return flags.find(letter) != std::string_view::npos;
}

// RE2 knows named groups only as (?P<name>...). Rewrites (?<name> outside
// character classes, escapes and \Q...\E quotes; look-behind openings
// (?<= and (?<! stay as they are and are refused by the engine.
std::string rewrite_named_groups(std::string_view p) {
  // Each rewritten group adds one byte, the 'P', so the spare 8 bytes cover eight named groups
  // before the string has to grow.
  std::string out;
  out.reserve(p.size() + 8);
  const std::size_t n = p.size();
  // Where the last ":]" starts, so a class full of "[:" never rescans the tail.
  const std::size_t last_posix_close = p.rfind(":]");
  bool in_class = false;
  std::size_t class_first = 0;  // a ']' here is a member, not the end
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') {
      // A quote is copied whole, since a '[' or "(?<" inside it is literal text. Without a closing
      // \E it runs to the end of the pattern. `i` is left on the last copied byte because the loop
      // increment moves past it.
      if (i + 1 < n && p[i + 1] == 'Q') {
        const std::size_t e = p.find("\\E", i + 2);
        const std::size_t stop = e == std::string_view::npos ? n : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      // An escape is copied as a pair, so an escaped '[' opens no class and an escaped ']' closes
      // none. A lone backslash at the end is passed on for RE2 to judge.
      out.push_back(c);
      if (i + 1 < n) out.push_back(p[++i]);
      continue;
    }
    if (in_class) {
      // A POSIX name such as [:alpha:] is copied in one go, otherwise its ']' would end the class
      // early. In "[[:alpha:]]" the inner '[' is at 1 and ":]" at 8, so bytes 1 to 9 are copied
      // and the ']' at 10 closes the class. The test against `last_posix_close` also guarantees
      // that the find below succeeds.
      if (c == '[' && i + 1 < n && p[i + 1] == ':' && last_posix_close != std::string_view::npos &&
          i + 2 <= last_posix_close) {
        const std::size_t e = p.find(":]", i + 2);
        out.append(p.substr(i, e + 2 - i));
        i = e + 1;
        continue;
      }
      if (c == ']' && i != class_first) in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      // In "[]a]" the first possible member is at index 1, in "[^]a]" at index 2; a ']' at that
      // index does not close the class.
      class_first = (i + 1 < n && p[i + 1] == '^') ? i + 2 : i + 1;
      out.push_back(c);
      continue;
    }
    // "(?<n>x)" becomes "(?P<n>x)". Skipping two bytes plus the loop increment lands on the first
    // byte of the name, which is then copied as ordinary text.
    if (c == '(' && i + 3 < n && p[i + 1] == '?' && p[i + 2] == '<' && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The inline flag opens no capturing group, so group numbers are the same with and without it.
std::string compile_source(std::string_view pattern, bool multi_line) {
  std::string source = rewrite_named_groups(pattern);
  // RE2 has no multi-line option outside its POSIX mode, which would also
  // drop \d, \b and non-greedy repetition; the inline flag does the same job.
  if (multi_line) source.insert(0, "(?m)");
  return source;
}

// Calls on_match(groups, start, end) for each match, left to right, with
// `nsub` (>= 1) groups filled; stops after the first unless `all`, or when
// on_match returns false.
template <class F>
void for_each_match(const RE2& re, std::string_view text, int nsub, bool all, F&& on_match) {
  text = non_null(text);
  const StringPiece whole(text.data(), text.size());
  const std::size_t n = text.size();
  // Up to eight groups, the whole match included, need no heap allocation.
  StringPiece small[8];
  std::vector<StringPiece> large;
  StringPiece* groups = small;
  if (nsub > 8) {
    large.resize(static_cast<std::size_t>(nsub));
    groups = large.data();
  }
  std::size_t pos = 0;
  std::size_t last_end = text::npos;
  while (pos <= n) {
    // The whole text is passed with a start offset instead of a shortened view, so that anchors
    // and \b are judged against the real surroundings of `pos`.
    if (!re.Match(whole, pos, n, RE2::UNANCHORED, groups, nsub)) break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    // For "a*" on "baac" the matches are the empty one at 0, "aa" at 1 to 3 and the empty one at
    // 4. The empty match at 3 is skipped because "aa" ended there. Advancing by a character rather
    // than a byte keeps the next search from starting inside a multi-byte sequence.
    if (start == end && start == last_end) {
      // An empty match where the last one ended would not move the search on.
      if (pos >= n) break;
      pos += text::char_len_at(text, pos);
      continue;
    }
    if (!on_match(static_cast<const StringPiece*>(groups), start, end)) return;
    pos = end;
    last_end = end;
    if (!all) break;
  }
}

// A group that took no part becomes null, while one that matched nothing becomes an empty string.
// The distinction relies on the searched text having gone through non_null.
Value piece_value(const StringPiece& sp) {
  return sp.data() ? Value::string(std::string_view(sp.data(), sp.size())) : Value::null();
}

// A replacement text parsed once per replace call, so each match costs only
// its output.
class ReplacementTemplate {
 public:
  // Splits the text into literal runs and group references: "a$1b" gives the literal "a", group 1
  // and the literal "b". Only a view of `rep` is kept, so the replacement text must outlive the
  // template.
  ReplacementTemplate(const CompiledRegex& re, std::string_view rep) : rep_(rep) {
    const std::size_t n = rep.size();
    std::size_t lit = 0;  // start of the pending literal run
    auto flush = [&](std::size_t upto) {
      if (upto > lit) pieces_.push_back({lit, upto - lit, -1});
    };
    auto is_name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::size_t i = 0;
    while (i < n) {
      if (rep[i] != '$' || i + 1 >= n) {
        ++i;
        continue;
      }
      const char next = rep[i + 1];
      if (next == '$') {
        // "$$1" therefore yields the literal "$1": scanning resumes after the second dollar sign,
        // and the digit is not read as a reference.
        flush(i + 1);  // keeps the first dollar sign, drops the second
        i += 2;
        lit = i;
        continue;
      }
      std::string_view name;
      std::size_t after;
      if (next == '{') {
        const std::size_t close = rep.find('}', i + 2);
        // An unclosed "${" stays in the pending literal run, as does a '$' followed by no name
        // character.
        if (close == std::string_view::npos) {
          ++i;
          continue;
        }
        name = rep.substr(i + 2, close - (i + 2));
        after = close + 1;
      } else {
        // The name is as long as possible: "$1a" asks for a group named "1a", and "${1}a" is the
        // way to put a letter after group 1.
        std::size_t j = i + 1;
        while (j < n && is_name_char(rep[j])) ++j;
        if (j == i + 1) {
          ++i;
          continue;
        }
        name = rep.substr(i + 1, j - (i + 1));
        after = j;
      }
      flush(i);
      const int group = resolve(re, name);
      // A reference to a group that does not exist inserts nothing; its own text is dropped too,
      // since the literal run resumes after it.
      if (group >= 0) {
        pieces_.push_back({0, 0, group});
        max_group_ = std::max(max_group_, group);
      }
      i = after;
      lit = i;
    }
    flush(n);
  }

  // Groups the matcher must fill: every group the template inserts, and the whole match.
  int groups_needed() const noexcept { return std::max(max_group_, 0) + 1; }

  // Gives exactly the bytes expand will append, so a caller can check its limit before writing. A
  // group that took no part counts as zero.
  std::size_t expanded_size(const StringPiece* groups) const noexcept {
    std::size_t size = 0;
    for (const Piece& p : pieces_) size += p.group < 0 ? p.size : groups[p.group].size();
    return size;
  }

  void expand(std::string& out, const StringPiece* groups) const {
    for (const Piece& p : pieces_) {
      if (p.group < 0) {
        out.append(rep_.substr(p.begin, p.size));
      } else if (const StringPiece& g = groups[p.group]; g.data()) {
        out.append(g.data(), g.size());
      }
    }
  }

 private:
  struct Piece {
    std::size_t begin;
    std::size_t size;
    int group;  // -1 for a literal
  };

  // Group number of a name or a decimal number, or -1 when there is none.
  static int resolve(const CompiledRegex& re, std::string_view name) {
    if (name.empty()) return -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      long long number = 0;
      for (char c : name) {
        number = number * 10 + (c - '0');
        // Leaving as soon as the number passes the group count keeps a long digit string from
        // overflowing. With 3 groups, "12" stops at 12 and gives -1; "0" is the whole match.
        if (number > re.group_count()) return -1;
      }
      return static_cast<int>(number);
    }
    return re.group_index(name);
  }

  std::string_view rep_;
  std::vector<Piece> pieces_;
  int max_group_ = -1;
};

}  // namespace

// ---- CompiledRegex ---------------------------------------------------------------

CompiledRegex::CompiledRegex(std::unique_ptr<re2::RE2> re)
    : re_(std::move(re)), groups_(re_->NumberOfCapturingGroups()) {}

CompiledRegex::~CompiledRegex() = default;

int CompiledRegex::group_index(std::string_view name) const {
  const auto& names = re_->NamedCapturingGroups();
  const auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

Result<Rc<CompiledRegex>> compile_regex(std::string_view pattern, std::string_view flags) {
  RE2::Options options;
  // The error goes back to the caller as text, so RE2 need not log it as well.
  options.set_log_errors(false);
  options.set_case_sensitive(!has_flag(flags, 'i'));
  options.set_dot_nl(has_flag(flags, 's'));
  const bool multi_line = has_flag(flags, 'm');
  auto re = std::make_unique<RE2>(compile_source(pattern, multi_line), options);
  if (!re->ok()) {
    std::string message = re->error();
    if (multi_line) {
      // Describe the fault in the script's own pattern, without the inline flag.
      const RE2 plain(compile_source(pattern, false), options);
      if (!plain.ok()) message = plain.error();
    }
    return err("Regular expression compilation failed: " + message);
  }
  return make_rc<CompiledRegex>(std::move(re));
}

Result<Value> make_regex_value(std::string_view pattern, std::string_view flags) {
  QX_TRY(compiled, compile_regex(pattern, flags));
  return Value::regex(std::string(pattern), std::string(flags), Rc<RcObject>(std::move(compiled)));
}

// Returns the matcher cached in the cell, compiling and storing it on first need; null when the
// pattern does not compile. A failure is not remembered, so the next call compiles again. The cell
// owns the matcher, and the pointer is good only while the cell keeps it.
const CompiledRegex* regex_matcher(const Value& regex) {
  RegexCell& cell = regex.as_regex();
  if (const auto* m = dynamic_cast<const CompiledRegex*>(cell.matcher.get())) return m;
  auto compiled = compile_regex(cell.pattern, cell.flags);
  if (!compiled) return nullptr;
  cell.matcher = Rc<RcObject>(std::move(*compiled));
  return static_cast<const CompiledRegex*>(cell.matcher.get());
}

bool regex_is_global(std::string_view flags) noexcept { return has_flag(flags, 'g'); }

// ---- matching ------------------------------------------------------------------------

bool regex_test(const CompiledRegex& re, std::string_view text) {
  text = non_null(text);
  // Asking for no groups spares RE2 the work of locating the match.
  return re.re().Match(StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// The result is a byte offset, not a character count, or -1 without a match.
int64_t regex_search(const CompiledRegex& re, std::string_view text) {
  int64_t found = -1;
  for_each_match(re.re(), text, 1, false, [&](const StringPiece*, std::size_t start, std::size_t) {
    found = static_cast<int64_t>(start);
    return false;
  });
  return found;
}

// Collects whole matches only, without their groups; no match gives an empty array.
Value regex_match_all(const CompiledRegex& re, std::string_view text) {
  std::vector<Value> items;
  for_each_match(re.re(), text, 1, true, [&](const StringPiece* g, std::size_t, std::size_t) {
    items.push_back(Value::string(std::string_view(g[0].data(), g[0].size())));
    return true;
  });
  return Value::array(std::move(items));
}

// Item 0 is the whole match and item k is group k. Without a match the default-constructed Value
// is returned, not an array.
Value regex_first_groups(const CompiledRegex& re, std::string_view text) {
  Value result;
  const int nsub = re.group_count() + 1;
  for_each_match(re.re(), text, nsub, false, [&](const StringPiece* g, std::size_t, std::size_t) {
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(nsub));
    for (int k = 0; k < nsub; ++k) items.push_back(piece_value(g[k]));
    result = Value::array(std::move(items));
    return false;
  });
  return result;
}

Result<std::string> regex_replace(const CompiledRegex& re, std::string_view text, std::string_view replacement,
                                  bool all, std::string_view op, std::size_t max_bytes) {
  text = non_null(text);
  const ReplacementTemplate tpl(re, replacement);
  // A replace that does not grow the text is never refused.
  const std::size_t limit = std::max(max_bytes, text.size());
  std::string out;
  std::size_t copied = 0;  // end of the text already written
  bool too_large = false;
  for_each_match(re.re(), text, tpl.groups_needed(), all, [&](const StringPiece* g, std::size_t start,
                                                              std::size_t end) {
    const std::size_t add = (start - copied) + tpl.expanded_size(g);
    // `out` never grows past `limit`, so the subtraction cannot wrap. The check comes before the
    // appends, so an oversized result is refused without being built.
    if (add > limit - out.size()) {
      too_large = true;
      return false;
    }
    out.append(text.substr(copied, start - copied));
    tpl.expand(out, g);
    copied = end;
    return true;
  });
  // The text after the last replaced match counts too. Replacing only the first "-" of "a-b-c"
  // with "+" leaves `copied` at 2, and "b-c" is appended here.
  if (too_large || text.size() - copied > limit - out.size()) return err(text::too_large_message(op, max_bytes));
  out.append(text.substr(copied));
  return out;
}

// The callback gets the whole match, each group, the match's byte offset and the full text, and
// appends its replacement to `out` itself. Whatever `out` holds on entry counts towards the limit
// and must not already exceed it. On any outcome but Done, `out` is left with partial output.
CallbackReplace regex_replace_calling(const CompiledRegex& re, std::string_view text, const Value& text_value,
                                      bool all, MatchCallbackRef callback, std::string& out) {
  text = non_null(text);
  const std::size_t limit = std::max(text::kMaxStringBytes, text.size());
  const int nsub = re.group_count() + 1;
  std::vector<Value> args;
  args.reserve(static_cast<std::size_t>(nsub) + 2);
  std::size_t copied = 0;
  CallbackReplace outcome = CallbackReplace::Done;
  for_each_match(re.re(), text, nsub, all, [&](const StringPiece* g, std::size_t start, std::size_t end) {
    if (start - copied > limit - out.size()) {
      outcome = CallbackReplace::TooLarge;
      return false;
    }
    out.append(text.substr(copied, start - copied));
    copied = end;
    args.clear();
    for (int k = 0; k < nsub; ++k) args.push_back(piece_value(g[k]));
    args.push_back(Value::integer(static_cast<int64_t>(start)));
    args.push_back(text_value);
    if (!callback(args, out)) {
      outcome = CallbackReplace::CallbackFailed;
      return false;
    }
    // The size of the callback's output is known only afterwards. Checking it here also keeps
    // `limit - out.size()` from wrapping at the next match and at the tail.
    if (out.size() > limit) {
      outcome = CallbackReplace::TooLarge;
      return false;
    }
    return true;
  });
  if (outcome != CallbackReplace::Done) return outcome;
  if (text.size() - copied > limit - out.size()) return CallbackReplace::TooLarge;
  out.append(text.substr(copied));
  return CallbackReplace::Done;
}

// ---- methods -------------------------------------------------------------------------

Result<Value> regex_call_method(const CompiledRegex& re, std::string_view pattern, std::string_view flags,
                                std::string_view method, std::span<const Value> args) {
  if (method == "test") {
    if (args.empty()) return Value::boolean(false);
    const text::ArgText subject(args, 0);
    return Value::boolean(regex_test(re, subject.view()));
  }
  if (method == "match") {
    const text::ArgText subject(args, 0);
    // All matches are collected whether or not the flags hold 'g'; only replace consults that
    // flag.
    return regex_match_all(re, subject.view());
  }
  if (method == "replace") {
    const text::ArgText subject(args, 0);
    const text::ArgText replacement(args, 1);
    QX_TRY(out, regex_replace(re, subject.view(), replacement.view(), regex_is_global(flags), "regex.replace"));
    return Value::string(out);
  }
  if (method == "to_string") {
    std::string out;
    out.reserve(pattern.size() + flags.size() + 2);
    out += '/';
    out += pattern;
    out += '/';
    out += flags;
    return Value::string(out);
  }
  // An unknown method name gives the empty value, not an error.
  return Value::empty();
}

}  // namespace qx
