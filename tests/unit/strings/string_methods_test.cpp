/*
 * Checks the string methods of script values, mostly through tables that pair a receiver, a method
 * name and arguments with the expected result in text form. run_cases sends each row through the
 * call by name and, when the name is known, through the call taking a Value and a method id, so
 * both must agree. Separate tests cover what a table can't show: shared text, refused huge results
 * and running time on repetitive input. The last group calls string_replace_with_callback
 * directly, with lambdas in place of script functions, and compares the arguments they receive and
 * the text that comes out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"
#include "vm/methods_string.h"
#include "vm/text_util.h"

namespace qx {
namespace {

using namespace qx::test;

// The receiver is a C string, so its text ends at the first NUL byte. The expected text names the
// kind as well as the JSON, which keeps Float:2 apart from Int:2 and Empty:null apart from
// Null:null.
struct Case {
  const char* receiver;
  const char* method;
  std::vector<Value> args;
  std::string expected;  // show() of the result
};

// The checks are EXPECT, not ASSERT, so one wrong row doesn't hide the rows after it; the streamed
// receiver and method name tell which row failed.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result<Value> by_name = string_call_method(c.receiver, c.method, c.args);
    EXPECT_EQ(show(by_name), c.expected) << '"' << c.receiver << "\"." << c.method << " with "
                                         << c.args.size() << " argument(s)";
    // The Value entry (which may hand back the receiver itself) agrees.
    if (const auto m = find_string_method(c.method)) {
      // Rows with an unknown name never get here and are checked by name alone. The receiver is
      // held in a variable so that its text can be compared again after the call.
      const Value receiver = Value::string(c.receiver);
      EXPECT_EQ(show(string_call_method(receiver, *m, c.args)), c.expected) << c.receiver << "." << c.method;
      EXPECT_EQ(receiver.as_string(), c.receiver) << "receiver changed by " << c.method;
    }
  }
}

// Lengths and positions count characters, not bytes: the three-character Japanese text is nine
// bytes long but has length 3. A negative position or a text that is no number counts as 0, 1.9 is
// cut to 1, and a position at or past the end gives Empty instead of an error.
TEST(StringMethods, LengthAndCharacters) {
  run_cases({
      {"hello", "len", {}, "Int:5"},
      {"h\u00e9llo", "len", {}, "Int:5"},
      {"", "len", {}, "Int:0"},
      {"\u65e5\u672c\u8a9e", "len", {}, "Int:3"},
      {"\U0001F600a", "len", {}, "Int:2"},
      {"h\u00e9llo", "char_at", {I(1)}, "String:\"\u00e9\""},
      {"abc", "char_at", {I(-1)}, "String:\"a\""},
      {"abc", "char_at", {I(3)}, "Empty:null"},
      {"abc", "char_at", {}, "String:\"a\""},
      {"abc", "char_at", {S("2")}, "String:\"c\""},
      {"abc", "char_at", {F(1.9)}, "String:\"b\""},
      {"abc", "char_at", {S("x")}, "String:\"a\""},
      {"", "char_at", {}, "Empty:null"},
      {"\U0001F600\u00e9", "char_at", {I(1)}, "String:\"\u00e9\""},
      {"\U0001F600\u00e9", "char_at", {I(2)}, "Empty:null"},
      {"h\u00e9llo", "char_code_at", {I(1)}, "Int:233"},
      {"\U0001F600", "char_code_at", {}, "Int:128512"},
      {"abc", "char_code_at", {I(-7)}, "Int:97"},
      {"abc", "char_code_at", {I(5)}, "Empty:null"},
  });
}

// White space inside the text stays, and a receiver made only of white space becomes an empty
// String rather than Empty or Null.
TEST(StringMethods, Trim) {
  run_cases({
      {"  a b  ", "trim", {}, "String:\"a b\""},
      {"\t\n\r x \v\f", "trim", {}, "String:\"x\""},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEXT LINE are White_Space.
      {"\u00a0\u3000x\u2028\u0085", "trim", {}, "String:\"x\""},
      // ZERO WIDTH SPACE is not.
      {"\u200bx", "trim", {}, "String:\"\u200bx\""},
      {"  a  ", "trim_start", {}, "String:\"a  \""},
      {"  a  ", "trim_end", {}, "String:\"  a\""},
      {"\u2003\u00e9\u2003", "trim_end", {}, "String:\"\u2003\u00e9\""},
      {" \t ", "trim", {}, "String:\"\""},
      {"", "trim_start", {}, "String:\"\""},
  });
}

// Malformed input gives Null, not an error, and so does a second value after the first, as in "1
// 2". A number written with a fraction stays a Float although its JSON prints as 1, and object
// keys come out sorted whatever their order in the source.
TEST(StringMethods, ParseJson) {
  run_cases({
      {"[1,2", "parse_json", {}, "Null:null"},
      {" 3 ", "parse_json", {}, "Int:3"},
      {"1.0", "parse_json", {}, "Float:1"},
      {"{\"b\":1,\"a\":[true,null,\"\u00e9\"]}", "parse_json", {}, "Object:{\"a\":[true,null,\"\u00e9\"],\"b\":1}"},
      {"", "parse_json", {}, "Null:null"},
      {"1 2", "parse_json", {}, "Null:null"},
      {"\"x\"", "parse_json", {}, "String:\"x\""},
  });
}

// parse_radix_int takes radixes 2 to 36, 10 when none is given, and turns a stray character, a
// prefix, a blank or a value outside int64 into Null. parse_radix_str instead splits at white
// space and drops tokens that aren't a byte value: of "256 72 -1 x +105" only 72 and 105 remain,
// giving "Hi". The bytes must then form valid UTF-8, so c3 a9 becomes one character while a lone
// ff gives Null.
TEST(StringMethods, ParseRadix) {
  run_cases({
      {"ff", "parse_radix_int", {I(16)}, "Int:255"},
      {"FF", "parse_radix_int", {I(16)}, "Int:255"},
      {"0x10", "parse_radix_int", {I(16)}, "Null:null"},
      {"-10", "parse_radix_int", {I(2)}, "Int:-2"},
      {"+17", "parse_radix_int", {}, "Int:17"},
      {"z", "parse_radix_int", {I(36)}, "Int:35"},
      {"9223372036854775807", "parse_radix_int", {}, "Int:9223372036854775807"},
      {"-9223372036854775808", "parse_radix_int", {}, "Int:-9223372036854775808"},
      {"9223372036854775808", "parse_radix_int", {}, "Null:null"},
      {"ffffffffffffffff", "parse_radix_int", {I(16)}, "Null:null"},
      {"12", "parse_radix_int", {I(1)}, "Null:null"},
      {"12", "parse_radix_int", {I(37)}, "Null:null"},
      {"2", "parse_radix_int", {I(2)}, "Null:null"},
      {" 1", "parse_radix_int", {}, "Null:null"},
      {"", "parse_radix_int", {}, "Null:null"},
      {"-", "parse_radix_int", {}, "Null:null"},
      {"1_0", "parse_radix_int", {}, "Null:null"},
      {"48 69", "parse_radix_str", {I(16)}, "String:\"Hi\""},
      {"72\t105\n", "parse_radix_str", {}, "String:\"Hi\""},
      {"256 72 -1 x +105", "parse_radix_str", {}, "String:\"Hi\""},
      {"c3\u3000a9", "parse_radix_str", {I(16)}, "String:\"\u00e9\""},
      {"ff", "parse_radix_str", {I(16)}, "Null:null"},
      {"1000001 1000010", "parse_radix_str", {I(2)}, "String:\"AB\""},
      {"", "parse_radix_str", {}, "String:\"\""},
      {"41", "parse_radix_str", {I(99)}, "Null:null"},
  });
}

// Arguments are joined by display text, where null reads "null" and Empty adds nothing. For the
// three tests a missing argument is not the same as an empty text: the empty text is found
// everywhere, the missing one gives false.
TEST(StringMethods, ConcatAndTests) {
  run_cases({
      {"a", "concat", {I(1), N(), B(true)}, "String:\"a1nulltrue\""},
      {"\u00e9", "concat", {F(2.5), E(), S("\u00fc")}, "String:\"\u00e92.5\u00fc\""},
      {"a", "concat", {}, "String:\"a\""},
      {"h\u00e9llo", "starts_with", {S("h\u00e9")}, "Bool:true"},
      {"hello", "starts_with", {S("el")}, "Bool:false"},
      {"hello", "starts_with", {}, "Bool:false"},
      {"hello", "starts_with", {S("")}, "Bool:true"},
      {"h\u00e9llo", "ends_with", {S("llo")}, "Bool:true"},
      {"hello", "ends_with", {}, "Bool:false"},
      {"a5b", "contains", {I(5)}, "Bool:true"},
      {"abc", "contains", {S("")}, "Bool:true"},
      {"abc", "contains", {}, "Bool:false"},
      {"abc", "contains", {S("abcd")}, "Bool:false"},
  });
}

TEST(StringMethods, IndexOf) {
  run_cases({
      {"h\u00e9llo", "index_of", {S("l")}, "Int:3"},
      {"abc", "index_of", {S("")}, "Int:0"},
      {"abc", "index_of", {}, "Int:0"},
      {"abc", "index_of", {S("z")}, "Int:-1"},
      {"a1a1", "index_of", {I(1)}, "Int:1"},
      {"abc", "last_index_of", {S("")}, "Int:3"},
      {"abc", "last_index_of", {}, "Int:3"},
      {"h\u00e9llo", "last_index_of", {S("l")}, "Int:4"},
      {"abcabc", "last_index_of", {S("bc")}, "Int:4"},
      {"abcabc", "last_index_of", {S("abcabcx")}, "Int:-1"},
      {"xx0123456789abcdefghij0123456789abcdefghijyy", "last_index_of", {S("0123456789abcdefghij")},
       "Int:22"},
      {"0123456789abcdefghij", "last_index_of", {S("0123456789abcdefghiX")}, "Int:-1"},
  });
}

// A negative or missing count repeats zero times. An empty receiver must accept even an enormous
// count, because the result stays empty and no size limit applies. Case changes can alter the
// number of characters, so the output length can't be taken from the input.
TEST(StringMethods, RepeatAndCase) {
  run_cases({
      {"ab", "repeat", {I(3)}, "String:\"ababab\""},
      {"ab", "repeat", {I(-1)}, "String:\"\""},
      {"ab", "repeat", {}, "String:\"\""},
      {"ab", "repeat", {I(1)}, "String:\"ab\""},
      {"\u00e9", "repeat", {S("2")}, "String:\"\u00e9\u00e9\""},
      {"", "repeat", {I(9000000000000000000)}, "String:\"\""},
      {"HeLLo 1!", "to_lowercase", {}, "String:\"hello 1!\""},
      {"HeLLo 1!", "to_uppercase", {}, "String:\"HELLO 1!\""},
      // Final sigma at the end of a word, ordinary sigma inside one.
      {"\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3", "to_lowercase", {},
       "String:\"\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1\u03c2\""},
      // Full mappings: one character may become several.
      {"stra\u00dfe", "to_uppercase", {}, "String:\"STRASSE\""},
      {"\ufb03", "to_uppercase", {}, "String:\"FFI\""},
      {"\u0130", "to_lowercase", {}, "String:\"i\u0307\""},
      {"\u00c9COLE", "to_lowercase", {}, "String:\"\u00e9cole\""},
      {"\u01c6", "to_uppercase", {}, "String:\"\u01c4\""},
  });
}

// to_number keeps the kind that the spelling implies: 2.0 and 1e3 are Floats, -0 is the integer 0.
// Unlike parse_json it accepts no white space around the number.
TEST(StringMethods, Conversions) {
  run_cases({
      {"42", "to_number", {}, "Int:42"},
      {"-0", "to_number", {}, "Int:0"},
      {"2.5", "to_number", {}, "Float:2.5"},
      {"2.0", "to_number", {}, "Float:2"},
      {"1e3", "to_number", {}, "Float:1000"},
      {" 1", "to_number", {}, "Null:null"},
      {"abc", "to_number", {}, "Null:null"},
      {"", "to_number", {}, "Null:null"},
      {"h\u00e9", "to_string", {}, "String:\"h\u00e9\""},
  });
}

// Both count in characters, and a negative start counts from the end: slice(-3) on six characters
// starts at 6 - 3 = 3. The second argument is an end position for slice but a length for substr,
// so (1, 2) gives two characters there. The rows with the int64 extremes need clamping before any
// addition, since 1 + 9223372036854775807 would overflow. The smallest value is spelled as a
// subtraction because its digits alone don't fit the type.
TEST(StringMethods, SliceAndSubstr) {
  run_cases({
      {"h\u00e9llo", "slice", {I(1), I(3)}, "String:\"\u00e9l\""},
      {"abcdef", "slice", {I(-3)}, "String:\"def\""},
      {"abcdef", "slice", {I(4), I(2)}, "String:\"\""},
      {"abcdef", "slice", {I(-100)}, "String:\"abcdef\""},
      {"abcdef", "slice", {I(2), I(100)}, "String:\"cdef\""},
      {"abcdef", "slice", {I(1), I(-1)}, "String:\"bcde\""},
      {"abcdef", "slice", {}, "String:\"abcdef\""},
      {"abc", "slice", {I(3)}, "String:\"\""},
      {"abc", "slice", {I(-9223372036854775807 - 1), I(9223372036854775807)}, "String:\"abc\""},
      {"\u00e9\u00e8\u00ea", "slice", {I(-2)}, "String:\"\u00e8\u00ea\""},
      {"abcdef", "substr", {I(1), I(2)}, "String:\"bc\""},
      {"abcdef", "substr", {I(-2)}, "String:\"ef\""},
      {"abcdef", "substr", {I(2), I(-1)}, "String:\"\""},
      {"abcdef", "substr", {I(1), I(9223372036854775807)}, "String:\"bcdef\""},
      {"h\u00e9llo", "substr", {I(1), I(2)}, "String:\"\u00e9l\""},
      {"abc", "substr", {I(5), I(1)}, "String:\"\""},
      {"abc", "substr", {}, "String:\"abc\""},
  });
}

TEST(StringMethods, ReplaceAndReplaceAll) {
  run_cases({
      {"aaa", "replace", {S("a"), S("x")}, "String:\"xaa\""},
      {"aaa", "replace_all", {S("a"), S("x")}, "String:\"xxx\""},
      {"abc", "replace", {S(""), S("-")}, "String:\"-abc\""},
      {"abc", "replace", {S("z"), S("-")}, "String:\"abc\""},
      {"a$b", "replace", {S("$"), S("$$")}, "String:\"a$$b\""},
      {"abc", "replace_all", {S(""), S("-")}, "String:\"-a-b-c-\""},
      {"h\u00e9", "replace_all", {S(""), S(".")}, "String:\".h.\u00e9.\""},
      {"", "replace_all", {S(""), S("x")}, "String:\"x\""},
      {"a.b.c", "replace_all", {S(".")}, "String:\"abc\""},
      {"a.b.c", "replace_all", {S("."), I(0)}, "String:\"a0b0c\""},
      {"aaaa", "replace_all", {S("aa"), S("b")}, "String:\"bb\""},
      {"abc", "replace_all", {S("z"), S("y")}, "String:\"abc\""},
      // Literal replacement: no $ expansion without a regex.
      {"a-b", "replace_all", {S("-"), S("$0")}, "String:\"a$0b\""},
      {"me:host", "replace_all", {R("([a-z]+):([a-z]+)"), S("$2 at $1")}, "String:\"host at me\""},
      {"foo", "replace_all", {R("o"), S("0")}, "String:\"f00\""},
      {"foo", "replace", {R("o"), S("0")}, "String:\"f0o\""},
      {"foo", "replace", {R("o", "g"), S("0")}, "String:\"f00\""},
      {"a1b2", "replace", {R("(\\d)", "g"), S("<$1>")}, "String:\"a<1>b<2>\""},
      // A function stands for its display text when no machine calls it.
      {"abc", "replace", {S("b"), Value::function_ref(0)}, "String:\"afnc\""},
  });
}

// search returns a byte offset or -1. The shape of a match result depends on the g flag: without
// it the array holds the whole match and then its groups, null for a group that took no part, and
// no match gives Empty. With g it lists whole matches only, and no match gives an empty Array.
TEST(StringMethods, SearchAndMatch) {
  run_cases({
      {"h\u00e9llo", "search", {S("l")}, "Int:3"},
      {"h\u00e9llo", "search", {R("l+")}, "Int:3"},
      {"hello", "search", {}, "Int:0"},
      {"hello", "search", {S("zz")}, "Int:-1"},
      {"hello", "search", {R("z")}, "Int:-1"},
      {"abc", "match", {S("b")}, "Array:[\"b\"]"},
      {"abc", "match", {S("z")}, "Empty:null"},
      {"abc", "match", {}, "Array:[\"\"]"},
      {"a5", "match", {I(5)}, "Array:[\"5\"]"},
      {"a1b22", "match", {R("[0-9]+", "g")}, "Array:[\"1\",\"22\"]"},
      {"abc", "match", {R("z", "g")}, "Array:[]"},
      {"a1", "match", {R("(\\d)(x)?")}, "Array:[\"1\",\"1\",null]"},
      {"key=v", "match", {R("(?<k>\\w+)=(\\w*)")}, "Array:[\"key=v\",\"key\",\"v\"]"},
      {"abc", "match", {R("z")}, "Empty:null"},
      {"\u00e9t\u00e9", "match", {R(".", "g")}, "Array:[\"\u00e9\",\"t\",\"\u00e9\"]"},
      {"a/,/b", "match", {S("/,/")}, "Array:[\"/,/\"]"},
  });
}

// Empty pieces are kept, also at both ends. Splitting an empty receiver gives one empty piece with
// a separator but no pieces without one. The scan takes the leftmost match, so in "b---c" the
// first two dashes separate and the third stays with c.
TEST(StringMethods, Split) {
  run_cases({
      {",a,,b,", "split", {S(",")}, "Array:[\"\",\"a\",\"\",\"b\",\"\"]"},
      {"ab", "split", {}, "Array:[\"a\",\"b\"]"},
      {"", "split", {S(",")}, "Array:[\"\"]"},
      {"", "split", {}, "Array:[]"},
      {"h\u00e9", "split", {S("")}, "Array:[\"h\",\"\u00e9\"]"},
      {"a--b---c", "split", {S("--")}, "Array:[\"a\",\"b\",\"-c\"]"},
      {"abc", "split", {S(";")}, "Array:[\"abc\"]"},
      {"a1b1c", "split", {I(1)}, "Array:[\"a\",\"b\",\"c\"]"},
      // A Regex is not a pattern here: its display text "/,/" is the separator.
      {"a,b/,/c", "split", {R(",")}, "Array:[\"a,b\",\"c\"]"},
  });
}

// The width counts characters of the result, and the fill is repeated and cut to fit: "x" padded
// to 5 with "ab" needs four characters, "abab". A width not above the present length leaves the
// text alone, and a missing or empty fill means blanks, which also avoids repeating nothing
// forever.
TEST(StringMethods, Pad) {
  run_cases({
      {"x", "pad_start", {I(5), S("ab")}, "String:\"ababx\""},
      {"x", "pad_end", {I(3)}, "String:\"x  \""},
      {"abc", "pad_start", {I(2)}, "String:\"abc\""},
      {"abc", "pad_start", {}, "String:\"abc\""},
      {"x", "pad_start", {I(4), S("")}, "String:\"   x\""},
      {"x", "pad_start", {I(-1), S("z")}, "String:\"x\""},
      {"x", "pad_end", {I(4), S("abcdef")}, "String:\"xabc\""},
      {"\u00e9", "pad_start", {I(3), S("\u00fc")}, "String:\"\u00fc\u00fc\u00e9\""},
      {"\u00e9", "pad_end", {I(4), S("\u00fcv")}, "String:\"\u00e9\u00fcv\u00fc\""},
      {"1", "pad_start", {I(3), I(0)}, "String:\"001\""},
  });
}

// A wrong name is not an error for the caller, and names are case-sensitive, so "Len" is as
// unknown as a name that was never there.
TEST(StringMethods, UnknownNamesGiveEmpty) {
  run_cases({
      {"abc", "no_such_method", {}, "Empty:null"},
      {"abc", "Len", {}, "Empty:null"},
      {"abc", "", {}, "Empty:null"},
  });
}

// Casting each integer from 0 up to the count relies on the method ids being consecutive from
// zero. A new method whose name is missing or shared with another one fails here.
TEST(StringMethods, MethodNamesRoundTrip) {
  for (int i = 0; i < kStringMethodCount; ++i) {
    const auto m = static_cast<StringMethod>(i);
    const auto found = find_string_method(string_method_name(m));
    ASSERT_TRUE(found.has_value()) << string_method_name(m);
    EXPECT_EQ(*found, m);
  }
}

// Each call here leaves the text as it is: nothing to trim, no capitals, no arguments. Comparing
// the data pointers, not the characters, proves that no copy was made.
TEST(StringMethods, ResultsEqualToTheReceiverShareItsText) {
  const Value receiver = Value::string("unchanged");
  for (const char* name : {"to_string", "trim", "to_lowercase", "concat", "slice", "pad_start"}) {
    const auto r = string_call_method(receiver, *find_string_method(name), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->as_string().data(), receiver.as_string().data()) << name;
  }
}

// The size must be worked out before any memory is requested, and without wrapping: 1000 bytes
// repeated 9223372036854775807 times doesn't fit in 64 bits, so a plain product could look small.
TEST(StringMethods, HugeResultsAreRefusedWithoutAllocating) {
  struct Huge {
    const char* method;
    std::vector<Value> args;
    const char* op;
  };
  // The empty pattern matches 1001 times in the 1000-character receiver, so replace_all would
  // insert 1001 * 2,000,000 bytes, about 2.0 GB and above the limit of 1073741824.
  const std::string big(2'000'000, 'r');
  const std::vector<Huge> cases = {
      {"repeat", {I(int64_t{1} << 40)}, "string.repeat"},
      {"repeat", {I(9223372036854775807)}, "string.repeat"},
      {"pad_start", {I(int64_t{1} << 40)}, "string.pad_start"},
      {"pad_end", {I(9223372036854775807), S("\u00e9")}, "string.pad_end"},
      {"replace_all", {S(""), S(big)}, "string.replace_all"},
  };
  const std::string receiver(1000, 'a');
  for (const Huge& h : cases) {
    const auto r = string_call_method(receiver, h.method, h.args);
    ASSERT_FALSE(r.ok()) << h.method;
    EXPECT_EQ(r.error(), std::string(h.op) + ": result would be larger than 1073741824 bytes");
  }
}

TEST(StringMethods, SearchesStayLinearOnAdversarialTexts) {
  // A naive search costs |text| * |needle| here (~10^10 steps); a linear one
  // finishes in milliseconds.
  const std::string text(2'000'000, 'a');
  std::string needle(50'000, 'a');
  needle.front() = 'b';  // a backward scan matches the long tail every step
  // The mirror image for forward scans: the odd character is at the end, so a scan from the front
  // matches 49,999 characters before it fails.
  std::string needle_fwd(50'000, 'a');
  needle_fwd.back() = 'b';
  // One clock covers all five calls, so a single slow search path is enough to break the limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(string_call_method(text, "last_index_of", std::vector<Value>{S(needle)})), "Int:-1");
  EXPECT_EQ(show(string_call_method(text, "index_of", std::vector<Value>{S(needle_fwd)})), "Int:-1");
  EXPECT_EQ(show(string_call_method(text, "contains", std::vector<Value>{S(needle_fwd)})), "Bool:false");
  const auto split = string_call_method(text, "split", std::vector<Value>{S(needle_fwd)});
  ASSERT_TRUE(split.ok());
  // The needle never occurs, so split has to give the whole text as one piece and replace_all a
  // text of the same size.
  EXPECT_EQ(split->as_array().size(), 1u);
  const auto replaced = string_call_method(text, "replace_all", std::vector<Value>{S(needle_fwd), S("x")});
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->as_string().size(), text.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
}

// ---- replace through a callback --------------------------------------------------

struct FakeError {
  // A type other than the std::string error of Result<Value>, which shows that the callback form
  // carries the caller's own error type.
  std::string text;
};

// The callback receives the whole match, one value per group, the offset and the full text, in
// that order. A group that took no part is passed as null, so the positions of the later arguments
// don't shift.
TEST(StringReplaceCallback, CallsTheFunctionPerMatchWithGroupsOffsetAndText) {
  std::vector<std::string> seen;
  auto call = [&](const Value& fn, std::span<const Value> args) -> Result<Value, FakeError> {
    EXPECT_TRUE(fn.is_script_function());
    std::string joined;
    for (const Value& a : args) joined += show(a) + " ";
    seen.push_back(joined);
    std::string wrapped = "<";
    // Appends the bare text; show() would add the kind and quotes to the replacement.
    args[0].append_display(wrapped);
    wrapped += '>';
    return Value::string(wrapped);
  };
  auto runtime = [](std::string m) { return FakeError{std::move(m)}; };
  const Value fn = Value::function_ref(7);

  auto all = string_replace_with_callback("a1b2x", std::vector<Value>{R("(\\d)(x)?", "g"), fn}, call, runtime);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->as_string(), "a<1>b<2x>");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "String:\"1\" String:\"1\" Null:null Int:1 String:\"a1b2x\" ");
  EXPECT_EQ(seen[1], "String:\"2x\" String:\"2\" String:\"x\" Int:3 String:\"a1b2x\" ");

  seen.clear();
  // Without the g flag only the first match is replaced, so the callback runs once and the 2
  // stays.
  auto first = string_replace_with_callback("a1b2", std::vector<Value>{R("\\d"), fn}, call, runtime);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->as_string(), "a<1>b2");
  EXPECT_EQ(seen.size(), 1u);

  // Byte offsets, and the untouched text when nothing matches.
  seen.clear();
  auto offsets = string_replace_with_callback("\u00e9\u00e9x", std::vector<Value>{R("x", "g"), fn}, call, runtime);
  ASSERT_TRUE(offsets.ok());
  EXPECT_EQ(offsets->as_string(), "\u00e9\u00e9<x>");
  // Two characters of two bytes each come before the x, hence 4. at() throws if the callback was
  // never called, where [] would be undefined.
  EXPECT_EQ(seen.at(0), "String:\"x\" Int:4 String:\"\u00e9\u00e9x\" ");
  auto none = string_replace_with_callback("abc", std::vector<Value>{R("z", "g"), fn}, call, runtime);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->as_string(), "abc");
}

// Three matches are waiting, but the first error ends the replacing: the callback has run once,
// and its error comes back unchanged.
TEST(StringReplaceCallback, AFailingCallbackFailsTheWholeCall) {
  int calls = 0;
  auto call = [&](const Value&, std::span<const Value>) -> Result<Value, FakeError> {
    ++calls;
    return Err<FakeError>{FakeError{"boom"}};
  };
  auto runtime = [](std::string m) { return FakeError{std::move(m)}; };
  auto r = string_replace_with_callback("aaa", std::vector<Value>{R("a", "g"), Value::function_ref(1)}, call, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "boom");
  EXPECT_EQ(calls, 1);
}

// When the pattern isn't a Regex or the replacement isn't a function, the result is that of plain
// replace, including $ groups and missing arguments. With no arguments at all, an empty match is
// replaced by nothing.
TEST(StringReplaceCallback, WithoutAFunctionNoCallIsMade) {
  int calls = 0;
  auto call = [&](const Value&, std::span<const Value>) -> Result<Value, FakeError> {
    ++calls;
    return Value::null();
  };
  auto runtime = [](std::string m) { return FakeError{std::move(m)}; };
  struct Row {
    const char* receiver;
    std::vector<Value> args;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"aaa", {S("a"), S("x")}, "xaa"},
      {"aaa", {S("a")}, "aa"},
      {"aaa", {}, "aaa"},
      {"me:host", {R("([a-z]+):([a-z]+)"), S("$2@$1")}, "host@me"},
      {"foo", {R("o", "g"), S("0")}, "f00"},
      // A function given with a text pattern is only its display text.
      {"abc", {S("b"), Value::function_ref(2)}, "afnc"},
  };
  for (const Row& row : rows) {
    auto r = string_replace_with_callback(row.receiver, row.args, call, runtime);
    ASSERT_TRUE(r.ok()) << row.receiver;
    EXPECT_EQ(r->as_string(), row.expected) << row.receiver;
  }
  EXPECT_EQ(calls, 0);
}

// The callback needn't return a String: Int 10 is inserted as "10", null as "null" and Empty as
// nothing, so the third digit vanishes and the last dash ends the text.
TEST(StringReplaceCallback, CallbackResultsAreDisplayTexts) {
  auto call = [](const Value&, std::span<const Value> args) -> Result<Value, FakeError> {
    if (args[0].to_string() == "1") return Value::integer(10);
    if (args[0].to_string() == "2") return Value::null();
    return Value::empty();
  };
  auto runtime = [](std::string m) { return FakeError{std::move(m)}; };
  auto r = string_replace_with_callback("1-2-3", std::vector<Value>{R("\\d", "g"), Value::function_ref(0)}, call,
                                        runtime);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_string(), "10-null-");
}

}  // namespace
}  // namespace qx
