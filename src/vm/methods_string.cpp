/*
 * Turns a method name or enum value, a receiver text and an argument list into a result value. The
 * three entry points wrap the receiver in a small view struct and go through one switch, which
 * answers short methods in place and hands longer ones to helpers. Those helpers lean on shared
 * pieces: one maps character positions to bytes, one clamps positions, one reads integer arguments
 * with a default. The replace core stands apart because it is also entered from the callback
 * template in the header, which gives it a function pointer and context. No state outlives a call.
 */
#include "vm/methods_string.h"

#include <algorithm>
#include <array>
#include <vector>

#include "value/json.h"
#include "value/utf8.h"
#include "vm/text_util.h"

namespace qx {

namespace {

using text::ArgText;

// In the order of StringMethod.
constexpr std::array<std::string_view, kStringMethodCount> kMethodNames = {
    "len",         "trim",          "trim_start",      "trim_end",        "char_at",
    "char_code_at", "parse_json",   "parse_radix_int", "parse_radix_str", "concat",
    "starts_with", "ends_with",     "contains",        "index_of",        "last_index_of",
    "repeat",      "to_lowercase",  "to_uppercase",    "to_number",       "to_string",
    "slice",       "substr",        "replace",         "replace_all",     "search",
    "match",       "split",         "pad_start",       "pad_end",
};

// The receiver's text, and the String value holding it when the caller has
// one, so that a result equal to the receiver is shared rather than copied.
struct Receiver {
  // A borrowed view and a borrowed pointer; both must stay valid for the whole call. A null
  // pointer means the caller had bare text, so same() then has to build a new String.
  std::string_view text;
  const Value* value;

  Value same() const { return value ? *value : Value::string(text); }
  // Only sizes are compared, so p must be a piece cut from text: a piece of full length is then
  // the whole text. Passing unrelated text of equal length would return the receiver by mistake.
  Value part(std::string_view p) const {
    return (value && p.size() == text.size()) ? *value : Value::string(p);
  }
};

// A text with its length in characters; byte and character positions
// coincide for pure ASCII, which skips every walk.
struct Chars {
  // Building one scans the text once, so callers make it once and reuse it. In non-ASCII text
  // positions drift apart: in "é1" character 1 starts at byte 2.
  std::string_view str;
  bool ascii;
  std::size_t count;

  explicit Chars(std::string_view t)
      : str(t), ascii(text::is_ascii(t)), count(ascii ? t.size() : text::char_count(t)) {}
  std::size_t byte_of(std::size_t index) const noexcept {
    // The cap gives the end of the text for an index past it, as size() is the largest valid start
    // for a cut.
    return ascii ? std::min(index, str.size()) : text::char_to_byte(str, index);
  }
  // The text of characters [from, to), from <= to <= count.
  std::string_view range(std::size_t from, std::size_t to) const noexcept {
    if (ascii) return str.substr(from, to - from);
    const std::size_t begin = text::char_to_byte(str, from);
    // The second walk starts at begin, not at the front, so the skipped characters are not walked
    // twice.
    const std::size_t end = begin + text::char_to_byte(str.substr(begin), to - from);
    return str.substr(begin, end - begin);
  }
};

// The fallback applies only to a missing argument; one that is present goes through to_i64
// whatever its kind.
int64_t int_arg(std::span<const Value> args, std::size_t i, int64_t fallback) noexcept {
  return i < args.size() ? args[i].to_i64() : fallback;
}

// A slice position: negative counts from the end (stopping at 0), the rest is
// capped at n.
std::size_t clamp_position(int64_t v, std::size_t n) noexcept {
  if (v < 0) {
    // Negating as unsigned keeps the smallest int64 defined, where -v would overflow. With n = 5,
    // v = -2 gives back = 2 and position 3, while v = -9 gives back = 9 and stops at 0.
    const uint64_t back = 0 - static_cast<uint64_t>(v);
    return back >= n ? 0 : n - static_cast<std::size_t>(back);
  }
  return std::min(static_cast<uint64_t>(v), static_cast<uint64_t>(n));
}

// Digit value of an ASCII letter or digit, or 99.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Must stay at or above the largest radix, 36, so that the d >= radix test in parse_digits
  // rejects characters that are no digits.
  return 99;
}

// Unsigned digits (at least one) in `radix`, at most `max`.
std::optional<uint64_t> parse_digits(std::string_view s, int radix, uint64_t max) noexcept {
  // A lone sign ends up here as empty text once its caller has removed the prefix, so "-" is no
  // number.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    const uint64_t ud = static_cast<uint64_t>(d);
    // Tests for overflow before multiplying. With max 255 and radix 10, v = 25 and digit 5 give
    // 250 / 10 = 25 and pass, making 255; digit 6 gives 249 / 10 = 24 and fails. max must be no
    // smaller than a single digit, or max - ud would wrap.
    if (v > (max - ud) / static_cast<uint64_t>(radix)) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + ud;
  }
  return v;
}

// A missing radix means 10. Anything outside 2 to 36 gives nullopt, which both callers turn into
// Null, and the range check comes before the narrowing to int.
std::optional<int> radix_arg(std::span<const Value> args) noexcept {
  const int64_t r = int_arg(args, 0, 10);
  if (r < 2 || r > 36) return std::nullopt;
  return static_cast<int>(r);
}

// Accepts one optional sign followed by digits up to the end of the text. Spaces, a second sign or
// a value outside int64 give Null; nothing is trimmed first.
Value parse_radix_int(std::string_view s, std::span<const Value> args) {
  const auto radix = radix_arg(args);
  if (!radix || s.empty()) return Value::null();
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  // The negative side reaches one further, to 2^63, so that the smallest int64 can be parsed.
  const uint64_t max = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  const auto mag = parse_digits(s, *radix, max);
  if (!mag) return Value::null();
  // The negation is done in unsigned arithmetic, where it wraps: a magnitude of 2^63 maps to
  // itself and casts to the smallest int64.
  return Value::integer(static_cast<int64_t>(negative ? 0 - *mag : *mag));
}

// Reads tokens separated by Unicode spaces as byte values and joins the bytes into a text. With
// radix 16, "48 69" gives "Hi". A token that is no number or exceeds 255 is skipped without
// failing the call.
Value parse_radix_str(std::string_view s, std::span<const Value> args) {
  const auto radix = radix_arg(args);
  if (!radix) return Value::null();
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (qx::is_unicode_space(text::char_at(s, i))) {
      i += text::char_len_at(s, i);
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && !qx::is_unicode_space(text::char_at(s, i))) i += text::char_len_at(s, i);
    std::string_view token = s.substr(start, i - start);
    // The token has at least one character, since the loop above started on a non-space, so
    // token[0] exists. A token of just "+" becomes empty and is skipped by parse_digits.
    if (token[0] == '+') token.remove_prefix(1);
    if (const auto byte = parse_digits(token, *radix, 255)) out.push_back(static_cast<char>(*byte));
  }
  // Checked on the joined bytes, not token by token, because one character may span several
  // tokens: "c3 a9" in radix 16 is the single character "é".
  if (!qx::utf8_valid(out)) return Value::null();
  return Value::string(out);
}

// Integers are tried first, so a text that both parsers accept becomes an Int and not a Float.
// Text that neither accepts gives Null, not an error.
Value to_number(std::string_view s) {
  if (const auto i = parse_integer_text(s)) return Value::integer(*i);
  if (const auto f = parse_float_text(s)) return Value::floating(*f);
  return Value::null();
}

// Builds the message from the method table, so Repeat is reported under "string.repeat".
Result<Value> too_large(StringMethod m) {
  std::string op = "string.";
  op += string_method_name(m);
  return err(text::too_large_message(op));
}

// Appends `piece` until `total` bytes were added, doubling what is already
// written; `out` must have room reserved.
void append_repeated(std::string& out, std::string_view piece, std::size_t total) {
  if (total == 0 || piece.empty()) return;
  // Marks where the repetition begins, so text already in out, such as the receiver in pad_end, is
  // not repeated with it.
  const std::size_t start = out.size();
  out.append(piece.substr(0, std::min(piece.size(), total)));
  while (out.size() - start < total) {
    const std::size_t have = out.size() - start;
    // Copies what has been written so far, cut to what is still missing. For "ab" and a total of 7
    // the length goes 2, 4, 7, giving "abababa". The cut counts bytes, so the caller must choose a
    // total that ends between characters.
    out.append(out, start, std::min(have, total - have));
  }
}

Result<Value> repeat(const Receiver& r, std::span<const Value> args) {
  const int64_t count = int_arg(args, 0, 0);
  // Returning early for empty text also keeps the division by the text's size below from dividing
  // by zero.
  if (count < 1 || r.text.empty()) return Value::string(std::string_view());
  if (count == 1) return r.same();
  const uint64_t ucount = static_cast<uint64_t>(count);
  // Dividing the limit instead of multiplying the sizes means a huge count cannot overflow; the
  // product on the next line is then known to fit.
  if (ucount > text::kMaxStringBytes / r.text.size()) return too_large(StringMethod::Repeat);
  const std::size_t total = r.text.size() * static_cast<std::size_t>(ucount);
  std::string out;
  out.reserve(total);
  append_repeated(out, r.text, total);
  return Value::string(out);
}

// The target is a length in characters, while the limit and the buffer are in bytes, so the
// padding is split into whole fills and a remainder. Padding "abc" to 8 with "xy" needs 5
// characters: 2 whole fills and 1 character more, "xyxyx".
Result<Value> pad(const Receiver& r, std::span<const Value> args, bool at_start) {
  const int64_t target_arg = int_arg(args, 0, 0);
  const uint64_t target = target_arg < 1 ? 0 : static_cast<uint64_t>(target_arg);
  const Chars self(r.text);
  if (self.count >= target) return r.same();
  const ArgText fill_arg(args, 1);
  // A missing or empty fill becomes one space; with an empty fill the divisions by its count and
  // size below would divide by zero.
  const std::string_view fill = fill_arg.view().empty() ? std::string_view(" ") : fill_arg.view();
  const Chars fill_chars(fill);
  const uint64_t need = target - self.count;
  const uint64_t whole = need / fill_chars.count;
  // Converts the leftover characters to bytes, so that the last partial fill ends between
  // characters even when they take several bytes.
  const std::size_t rest_bytes = fill_chars.byte_of(static_cast<std::size_t>(need % fill_chars.count));
  // The inner min lets the budget stop at 0 instead of wrapping when the receiver and the
  // remainder already exceed the limit.
  const std::size_t budget = text::kMaxStringBytes - std::min(text::kMaxStringBytes, r.text.size() + rest_bytes);
  if (whole > budget / fill.size()) return too_large(at_start ? StringMethod::PadStart : StringMethod::PadEnd);
  const std::size_t pad_bytes = static_cast<std::size_t>(whole) * fill.size() + rest_bytes;
  std::string out;
  out.reserve(pad_bytes + r.text.size());
  if (!at_start) out.append(r.text);
  append_repeated(out, fill, pad_bytes);
  if (at_start) out.append(r.text);
  return Value::string(out);
}

// Start and end are both clamped, and the end is exclusive. On "hello", slice(1, -1) gives s = 1
// and e = 4, so "ell". A start at or after the end gives the empty text, never a swapped range.
Value slice(const Receiver& r, std::span<const Value> args) {
  const Chars c(r.text);
  const std::size_t s = clamp_position(int_arg(args, 0, 0), c.count);
  const std::size_t e = args.size() > 1 ? clamp_position(args[1].to_i64(), c.count) : c.count;
  if (s < c.count && s < e) return r.part(c.range(s, e));
  return Value::string(std::string_view());
}

// Takes a start and a character count, where slice takes two positions. On "hello", substr(-3, 2)
// gives s = 2 and e = 4, so "ll". A negative count acts as 0.
Value substr(const Receiver& r, std::span<const Value> args) {
  const Chars c(r.text);
  const std::size_t s = clamp_position(int_arg(args, 0, 0), c.count);
  const int64_t count_arg = args.size() > 1 ? args[1].to_i64() : static_cast<int64_t>(c.count);
  const uint64_t count = count_arg < 0 ? 0 : static_cast<uint64_t>(count_arg);
  // Comparing with the characters left, which cannot go negative because s is clamped, avoids
  // adding a huge count to s.
  const std::size_t e = count >= c.count - s ? c.count : s + static_cast<std::size_t>(count);
  if (s < c.count && s < e) return r.part(c.range(s, e));
  return Value::string(std::string_view());
}

// The character at position i (i below 1 counts as 0): its bytes, or an
// empty view when i is out of range.
std::string_view char_at_index(std::string_view s, int64_t i) noexcept {
  const uint64_t index = i < 1 ? 0 : static_cast<uint64_t>(i);
  if (text::is_ascii(s)) return index < s.size() ? s.substr(static_cast<std::size_t>(index), 1) : std::string_view();
  std::size_t pos = 0;
  // Stops at the end of the text, so a huge index costs no more than one walk over it.
  for (uint64_t k = 0; k < index && pos < s.size(); ++k) pos += text::char_len_at(s, pos);
  if (pos >= s.size()) return {};
  return s.substr(pos, text::char_len_at(s, pos));
}

Value split(const Receiver& r, std::span<const Value> args) {
  const ArgText sep(args, 0);
  std::vector<Value> parts;
  const std::string_view s = r.text;
  // An empty separator splits into characters and must be handled apart: the loops further down
  // advance by the separator's size and would never move. An empty receiver gives an empty array
  // here, but an array of one empty text with a non-empty separator.
  if (sep.view().empty()) {
    if (text::is_ascii(s)) {
      parts.reserve(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) parts.push_back(Value::string(s.substr(i, 1)));
    } else {
      parts.reserve(text::char_count(s));
      for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = text::char_len_at(s, i);
        parts.push_back(Value::string(s.substr(i, len)));
        i += len;
      }
    }
    return Value::array(std::move(parts));
  }
  const std::string_view needle = sep.view();
  // Counting first is cheap next to growing a vector of values.
  std::size_t count = 1;
  // Steps over each hit as the building loop does, so both find the same pieces. "a,b," has two
  // hits, hence three pieces, the last one empty.
  for (std::size_t at = 0; (at = text::find(s, needle, at)) != text::npos; at += needle.size()) ++count;
  parts.reserve(count);
  std::size_t from = 0;
  for (std::size_t hit; (hit = text::find(s, needle, from)) != text::npos; from = hit + needle.size())
    parts.push_back(Value::string(s.substr(from, hit - from)));
  // from is still 0 only when nothing was found, since a hit moves it past a non-empty separator;
  // the whole receiver can then be shared.
  parts.push_back(from == 0 ? r.same() : Value::string(s.substr(from)));
  return Value::array(std::move(parts));
}

// The shape of a miss depends on the pattern: a global Regex gives an empty array, while a Regex
// without the flag and a plain text give Empty. A regex without a matcher counts as a miss.
Value match(const Receiver& r, std::span<const Value> args) {
  if (!args.empty() && args[0].is(Kind::Regex)) {
    const CompiledRegex* re = regex_matcher(args[0]);
    if (regex_is_global(args[0].as_regex().flags))
      return re ? regex_match_all(*re, r.text) : Value::array(std::vector<Value>{});
    return re ? regex_first_groups(*re, r.text) : Value::empty();
  }
  const ArgText needle(args, 0);
  if (text::find(r.text, needle.view()) == text::npos) return Value::empty();
  std::vector<Value> one;
  // A String argument is reused as the element; other kinds need a new String made from their
  // display text.
  one.push_back(!args.empty() && args[0].is_string() ? args[0] : Value::string(needle.view()));
  return Value::array(std::move(one));
}

// Gives a byte offset, or -1 when nothing is found or the regex has no matcher.
Value search(const Receiver& r, std::span<const Value> args) {
  if (!args.empty() && args[0].is(Kind::Regex)) {
    const CompiledRegex* re = regex_matcher(args[0]);
    return Value::integer(re ? regex_search(*re, r.text) : -1);
  }
  const ArgText needle(args, 0);
  const std::size_t at = text::find(r.text, needle.view());
  return Value::integer(at == text::npos ? -1 : static_cast<int64_t>(at));
}

// Every occurrence of `pattern` replaced by `rep`, literally; the empty
// pattern matches before every character and at the end.
Result<Value> replace_all_text(const Receiver& r, std::string_view pattern, std::string_view rep) {
  const std::string_view s = r.text;
  // Raised to the receiver's size when that is larger, so limit - s.size() below cannot wrap.
  const std::size_t limit = std::max(text::kMaxStringBytes, s.size());
  std::string out;
  if (pattern.empty()) {
    const Chars c(s);
    // An empty pattern inserts rep once per character and once at the end: "ab" with "-" becomes
    // "-a-b-", three insertions. The division tests that total without overflow, and the size of
    // rep is checked first because it is the divisor.
    if (rep.size() != 0 && c.count + 1 > (limit - s.size()) / rep.size()) return too_large(StringMethod::ReplaceAll);
    out.reserve(s.size() + (c.count + 1) * rep.size());
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t len = c.ascii ? 1 : text::char_len_at(s, i);
      out.append(rep);
      out.append(s.substr(i, len));
      i += len;
    }
    out.append(rep);
    return Value::string(out);
  }
  std::size_t from = 0;
  std::size_t hit = text::find(s, pattern, 0);
  if (hit == text::npos) return r.same();
  for (; hit != text::npos; hit = text::find(s, pattern, from)) {
    // Tested before appending, which keeps out.size() within limit, so the subtraction stays valid
    // in the next round and for the tail.
    if ((hit - from) + rep.size() > limit - out.size()) return too_large(StringMethod::ReplaceAll);
    out.append(s.substr(from, hit - from));
    out.append(rep);
    // Continues behind the match, so matches do not overlap and inserted text is not searched:
    // "aaa" with pattern "aa" has one hit, leaving "a".
    from = hit + pattern.size();
  }
  if (s.size() - from > limit - out.size()) return too_large(StringMethod::ReplaceAll);
  out.append(s.substr(from));
  return Value::string(out);
}

// Passes true for replacing all matches, so a Regex pattern needs no "g" flag here, unlike in
// replace. A regex without a matcher leaves the receiver unchanged.
Result<Value> replace_all(const Receiver& r, std::span<const Value> args) {
  const ArgText rep(args, 1);
  if (!args.empty() && args[0].is(Kind::Regex)) {
    const CompiledRegex* re = regex_matcher(args[0]);
    if (!re) return r.same();
    QX_TRY(out, regex_replace(*re, r.text, rep.view(), true, "string.replace_all"));
    return Value::string(out);
  }
  const ArgText pattern(args, 0);
  return replace_all_text(r, pattern.view(), rep.view());
}

Result<Value> call(const Receiver& r, StringMethod m, std::span<const Value> args) {
  const std::string_view s = r.text;
  switch (m) {
    case StringMethod::Len:
      return Value::integer(static_cast<int64_t>(text::is_ascii(s) ? s.size() : text::char_count(s)));
    case StringMethod::Trim:
      return r.part(text::trim(s));
    case StringMethod::TrimStart:
      return r.part(text::trim_start(s));
    case StringMethod::TrimEnd:
      return r.part(text::trim_end(s));
    case StringMethod::CharAt: {
      const std::string_view c = char_at_index(s, int_arg(args, 0, 0));
      // A character has at least one byte, so an empty view can only mean that the index is out of
      // range.
      return c.empty() ? Value::empty() : Value::string(c);
    }
    case StringMethod::CharCodeAt: {
      const std::string_view c = char_at_index(s, int_arg(args, 0, 0));
      return c.empty() ? Value::empty() : Value::integer(text::char_at(c, 0));
    }
    case StringMethod::ParseJson: {
      auto parsed = json_parse_value(s);
      // Text that does not parse gives Null instead of an error, so a script cannot tell it from
      // the JSON text null.
      return parsed ? std::move(*parsed) : Value::null();
    }
    case StringMethod::ParseRadixInt:
      return parse_radix_int(s, args);
    case StringMethod::ParseRadixStr:
      return parse_radix_str(s, args);
    case StringMethod::Concat: {
      if (args.empty()) return r.same();
      std::string out(s);
      for (const Value& a : args) a.append_display(out);
      return Value::string(out);
    }
    case StringMethod::StartsWith: {
      const ArgText t(args, 0);
      // present() makes a missing argument answer false. An empty text that is given still answers
      // true, because it is a prefix of any text.
      return Value::boolean(t.present() && s.starts_with(t.view()));
    }
    case StringMethod::EndsWith: {
      const ArgText t(args, 0);
      return Value::boolean(t.present() && s.ends_with(t.view()));
    }
    case StringMethod::Contains: {
      const ArgText t(args, 0);
      return Value::boolean(t.present() && text::find(s, t.view()) != text::npos);
    }
    case StringMethod::IndexOf: {
      const ArgText t(args, 0);
      const std::size_t at = text::find(s, t.view());
      return Value::integer(at == text::npos ? -1 : static_cast<int64_t>(at));
    }
    case StringMethod::LastIndexOf: {
      const ArgText t(args, 0);
      const std::size_t at = text::rfind(s, t.view());
      return Value::integer(at == text::npos ? -1 : static_cast<int64_t>(at));
    }
    case StringMethod::Repeat:
      return repeat(r, args);
    case StringMethod::ToLowercase:
    case StringMethod::ToUppercase: {
      std::string out;
      out.reserve(s.size());
      if (m == StringMethod::ToLowercase) text::append_lowercase(out, s);
      else text::append_uppercase(out, s);
      // The converted text is always built and then compared, so an unchanged receiver can be
      // shared and the copy dropped.
      return out == s ? r.same() : Value::string(out);
    }
    case StringMethod::ToNumber:
      return to_number(s);
    case StringMethod::ToString:
      return r.same();
    case StringMethod::Slice:
      return slice(r, args);
    case StringMethod::Substr:
      return substr(r, args);
    case StringMethod::Replace: {
      // Without a machine a function replacement stands for its display text.
      detail::ReplaceCore core = detail::string_replace_core(r.value, s, args, nullptr, nullptr);
      // With no callback passed, the core can end only in Done or TooLarge, so any other status
      // here carries a message.
      if (core.status == CallbackReplace::Done) return std::move(core.value);
      return err(std::move(core.message));
    }
    case StringMethod::ReplaceAll:
      return replace_all(r, args);
    case StringMethod::Search:
      return search(r, args);
    case StringMethod::Match:
      return match(r, args);
    case StringMethod::Split:
      return split(r, args);
    case StringMethod::PadStart:
      return pad(r, args, true);
    case StringMethod::PadEnd:
      return pad(r, args, false);
  }
  return Value::empty();
}

}  // namespace

// The index in the name table is cast straight to the enum, so the table and StringMethod must
// change together. The match is exact, including case.
std::optional<StringMethod> find_string_method(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<StringMethod>(i);
  return std::nullopt;
}

// Indexes without a bounds check; m must be a declared enumerator.
std::string_view string_method_name(StringMethod m) noexcept { return kMethodNames[static_cast<std::size_t>(m)]; }

// An unknown name gives Empty, not an error.
Result<Value> string_call_method(std::string_view receiver, std::string_view method, std::span<const Value> args) {
  const auto m = find_string_method(method);
  if (!m) return Value::empty();
  return call(Receiver{receiver, nullptr}, *m, args);
}

Result<Value> string_call_method(std::string_view receiver, StringMethod method, std::span<const Value> args) {
  return call(Receiver{receiver, nullptr}, method, args);
}

// The receiver must hold a String, as as_string is called without a check.
Result<Value> string_call_method(const Value& receiver, StringMethod method, std::span<const Value> args) {
  return call(Receiver{receiver.as_string(), &receiver}, method, args);
}

namespace detail {

// Replaces one match, or all for a Regex with the global flag, along three paths: a regex with a
// script function, a regex with replacement text, and a literal search. receiver_value may be
// null; if set, it must hold the same text as receiver, since it is returned for unchanged
// results.
ReplaceCore string_replace_core(const Value* receiver_value, std::string_view receiver, std::span<const Value> args,
                                void* ctx, ReplaceCall call) {
  const Receiver r{receiver, receiver_value};
  ReplaceCore core;
  auto finish = [&](Result<std::string> built) {
    if (built) {
      core.value = Value::string(*built);
    } else {
      core.status = CallbackReplace::TooLarge;
      core.message = std::move(built).error();
    }
    return std::move(core);
  };
  if (!args.empty() && args[0].is(Kind::Regex)) {
    const CompiledRegex* re = regex_matcher(args[0]);
    if (!re) {
      core.value = r.same();
      return core;
    }
    const bool all = regex_is_global(args[0].as_regex().flags);
    // call is null when there is no way to run scripts; a function argument then falls through to
    // the display text path below.
    if (call && args.size() > 1 && args[1].is_script_function()) {
      const Value& fn = args[1];
      // Made once before matching, so the callbacks can all be given the same receiver value
      // instead of a new copy per match.
      const Value text_value = r.same();
      auto each = [&](std::span<const Value> cargs, std::string& out) { return call(ctx, fn, cargs, out); };
      std::string out;
      core.status = regex_replace_calling(*re, receiver, text_value, all, MatchCallbackRef(each), out);
      // After a failed callback neither value nor message is set: the partial text is dropped, and
      // the error stays in the caller's ctx.
      if (core.status == CallbackReplace::Done) core.value = Value::string(out);
      else if (core.status == CallbackReplace::TooLarge) core.message = text::too_large_message("string.replace");
      return core;
    }
    const ArgText rep(args, 1);
    return finish(regex_replace(*re, receiver, rep.view(), all, "string.replace"));
  }
  const ArgText pattern(args, 0);
  const ArgText rep(args, 1);
  const std::size_t at = text::find(receiver, pattern.view());
  if (at == text::npos) {
    core.value = r.same();
    return core;
  }
  std::string out;
  // The pattern was found inside the receiver, so the subtraction cannot go below zero.
  out.reserve(receiver.size() - pattern.view().size() + rep.view().size());
  out.append(receiver.substr(0, at));
  out.append(rep.view());
  // Only the first hit is replaced: "a-b-c" with "-" and "+" gives "a", "+" and then "b-c"
  // untouched.
  out.append(receiver.substr(at + pattern.view().size()));
  core.value = Value::string(out);
  return core;
}

}  // namespace detail

}  // namespace qx
