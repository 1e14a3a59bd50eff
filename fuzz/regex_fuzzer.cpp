// Compiles a pattern and runs every regex operation on a text. The input is
// split at its first three line feeds: pattern, flags, replacement, text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vm/regex.h"

namespace {

// Splits the input into its fields, compiles the pattern and holds the regex operations against
// one another, since no expected result is known for arbitrary input. The yes or no of regex_test
// is the reference that search, match_all and first_groups must agree with. Each take_line call
// shortens the view it is given, so the calls must follow the field order.
std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without a line feed the line takes all that is left and later fields are empty: "a\ni" gives
  // pattern "a", flags "i", and an empty replacement and text.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern = take_line(rest);
  const std::string_view flags = take_line(rest);
  const std::string_view replacement = take_line(rest);
  const std::string_view text = rest;

  auto compiled = qx::compile_regex(pattern, flags);
  if (!compiled.ok()) {
    if (compiled.error().empty()) qx::fuzz::fail("regex compile error without message");
    return 0;
  }
  const qx::CompiledRegex& re = **compiled;
  if (re.group_count() < 0) qx::fuzz::fail("negative group count");

  const bool found = qx::regex_test(re, text);
  const int64_t at = qx::regex_search(re, text);
  if (found != (at >= 0)) qx::fuzz::fail("test and search disagree");
  // A start equal to the size is allowed, since an empty match can sit at the end: "$" on "abc"
  // may give 3.
  if (at > static_cast<int64_t>(text.size())) qx::fuzz::fail("match starts past the text");
  const qx::Value all = qx::regex_match_all(re, text);
  if (!all.is_array()) qx::fuzz::fail("match_all is not an array");
  if (found != (all.as_array().size() > 0)) qx::fuzz::fail("test and match_all disagree");
  const qx::Value groups = qx::regex_first_groups(re, text);
  if (found != !groups.is_empty()) qx::fuzz::fail("test and first_groups disagree");

  // A match replaced by itself leaves the text as it was.
  for (const bool every : {false, true}) {
    auto same = qx::regex_replace(re, text, "$0", every, "replace");
    if (!same.ok() || *same != text) qx::fuzz::fail("replacing matches by $0 changed the text");
    auto braced = qx::regex_replace(re, text, "${0}", every, "replace");
    if (!braced.ok() || *braced != text) qx::fuzz::fail("replacing matches by ${0} changed the text");
    auto out = qx::regex_replace(re, text, replacement, every, "replace");
    if (!out.ok() && out.error().empty()) qx::fuzz::fail("replace error without message");
    // A tight limit: the refusal must come before the text passes it.
    auto small = qx::regex_replace(re, text, replacement, every, "replace", 64);
    // The bound is never below the text's own size: a 100-byte text may give 100 bytes, a 10-byte
    // text up to 64.
    if (small.ok() && small->size() > std::max<std::size_t>(64, text.size())) qx::fuzz::fail("replace passed its limit");
  }
  if (!found) {
    // With nothing to replace, even a replacement that is refused elsewhere must succeed here.
    auto untouched = qx::regex_replace(re, text, replacement, true, "replace");
    if (!untouched.ok() || *untouched != text) qx::fuzz::fail("replace without a match changed the text");
  }
  const qx::Value args[] = {qx::Value::string(std::string(text)), qx::Value::string(std::string(replacement))};
  // Each method gets the same two arguments whatever it expects, and an error is as good as a
  // value; the call only has to return.
  for (std::string_view method : {"test", "match", "replace", "to_string"}) {
    auto r = qx::regex_call_method(re, pattern, flags, method, args);
    (void)r;
  }
  return 0;
}
