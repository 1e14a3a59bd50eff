#pragma once
// Regular expressions of QX on RE2: leftmost-first matching in time linear in
// the text, no backreferences or look-around, numbered and named groups.
//
// A Regex value keeps its pattern and flags texts unchanged and shares one
// CompiledRegex (its RegexCell::matcher) between every copy. Flag letters:
// "i" case-insensitive, "m" ^ and $ at line ends, "s" dot matches a line feed,
// "g" (global) read by replace and match; other letters stay in the flags text
// and do nothing.
//
// Successive matches never overlap: each search starts where the previous
// match ended, and an empty match right where the previous match ended is
// skipped by moving one character on (RE2's own rule for global replace).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/rc.h"
#include "value/result.h"
#include "value/value.h"
#include "vm/text_util.h"

namespace re2 {
class RE2;
}

namespace qx {

class CompiledRegex final : public RcObject {
 public:
  explicit CompiledRegex(std::unique_ptr<re2::RE2> re);
  ~CompiledRegex() override;

  const re2::RE2& re() const noexcept { return *re_; }
  // Number of capture groups (group 0, the whole match, not counted).
  int group_count() const noexcept { return groups_; }
  // Number of the group called `name`, or -1.
  int group_index(std::string_view name) const;

 private:
  std::unique_ptr<re2::RE2> re_;
  int groups_;
};

// Compiles `pattern` with the options of the letters of `flags`. Fails with
// "Regular expression compilation failed: {}" and the engine's description.
// `(?<name>...)` is accepted as well as `(?P<name>...)`.
Result<Rc<CompiledRegex>> compile_regex(std::string_view pattern, std::string_view flags);
// A Regex value of `pattern` and `flags` (compiled once, here).
Result<Value> make_regex_value(std::string_view pattern, std::string_view flags);
// The compiled matcher of a Regex value (compiled again, and kept, when the
// value was made without one; null only when that fails).
const CompiledRegex* regex_matcher(const Value& regex);

// True when the flags text holds the letter "g".
bool regex_is_global(std::string_view flags) noexcept;

// The methods of a Regex value: test, match, replace, to_string; any other
// name gives Empty. Fails only when a replace result would pass
// text::kMaxStringBytes.
Result<Value> regex_call_method(const CompiledRegex& re, std::string_view pattern, std::string_view flags,
                                std::string_view method, std::span<const Value> args);

// ---- operations shared with the string methods --------------------------------

// Whether the pattern matches anywhere in `text`.
bool regex_test(const CompiledRegex& re, std::string_view text);
// Byte offset where the first match starts, or -1.
int64_t regex_search(const CompiledRegex& re, std::string_view text);
// Array of the texts of every non-overlapping match, left to right.
Value regex_match_all(const CompiledRegex& re, std::string_view text);
// The first match's groups: Array of the whole match then each group's text
// (Null for a group that took no part); Empty when nothing matches.
Value regex_first_groups(const CompiledRegex& re, std::string_view text);

// `text` with its first match (every match when `all`) replaced by the
// expansion of `replacement`: "$name", "${name}", "$1", "${1}" insert a group
// (group 0 is the whole match; nothing for a group that does not exist or took
// no part), "$$" a dollar sign, any other "$" stays literal. An unbraced name
// is the longest run of ASCII letters, digits and underscores. Fails when the
// result would pass `limit` (and the text's own size); `op` names the
// operation in that message.
Result<std::string> regex_replace(const CompiledRegex& re, std::string_view text, std::string_view replacement,
                                  bool all, std::string_view op, std::size_t limit = text::kMaxStringBytes);

// A non-owning callable for replace callbacks: given the callback arguments
// (the whole match, each group or Null, the match's start as Int, the whole
// text), appends the replacement text to `out`; false when the callback failed
// (the caller keeps the failure).
class MatchCallbackRef {
 public:
  template <class F>
  MatchCallbackRef(F& f) noexcept
      : obj_(&f), call_([](void* o, std::span<const Value> args, std::string& out) {
          return (*static_cast<F*>(o))(args, out);
        }) {}
  bool operator()(std::span<const Value> args, std::string& out) const { return call_(obj_, args, out); }

 private:
  void* obj_;
  bool (*call_)(void*, std::span<const Value>, std::string&);
};

// Outcome of regex_replace_calling beyond the built text.
enum class CallbackReplace : uint8_t { Done, CallbackFailed, TooLarge };

// Replaces the first match (every match when `all`) by what `callback`
// appends. `text_value` is the String passed as the last callback argument
// (the text itself). Stops at the first failing callback.
CallbackReplace regex_replace_calling(const CompiledRegex& re, std::string_view text, const Value& text_value,
                                      bool all, MatchCallbackRef callback, std::string& out);

}  // namespace qx
