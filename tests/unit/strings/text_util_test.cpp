#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vm/text_util.h"

namespace qx::text {
namespace {

TEST(TextUtil, AsciiTestLooksAtEveryByte) {
  std::string s(37, 'a');
  EXPECT_TRUE(is_ascii(s));
  EXPECT_TRUE(is_ascii(""));
  for (std::size_t at : {0u, 7u, 8u, 31u, 36u}) {
    std::string t = s;
    t[at] = static_cast<char>(0x80);
    EXPECT_FALSE(is_ascii(t)) << at;
  }
}

TEST(TextUtil, CharactersCountScalarValuesAndMalformedBytesOneEach) {
  struct Row {
    std::string text;
    std::size_t count;
    std::vector<std::size_t> starts;  // byte offset of each character
  };
  const std::vector<Row> rows = {
      {"abc", 3, {0, 1, 2}},
      {"h\u00e9\u20ac\U0001F600", 4, {0, 1, 3, 6}},
      {"\xff" "a", 2, {0, 1}},
      {"\xc3", 1, {0}},             // a cut-off sequence
      {"\xe2\x82" "x", 3, {0, 1, 2}},  // two bytes of a three-byte sequence
      {"\xed\xa0\x80", 3, {0, 1, 2}},  // an encoded surrogate is not a character
      {"\xc0\xaf", 2, {0, 1}},         // an overlong form neither
  };
  for (const Row& r : rows) {
    EXPECT_EQ(char_count(r.text), r.count) << r.text;
    for (std::size_t i = 0; i < r.starts.size(); ++i) EXPECT_EQ(char_to_byte(r.text, i), r.starts[i]) << r.text;
    EXPECT_EQ(char_to_byte(r.text, r.count), r.text.size());
    EXPECT_EQ(char_to_byte(r.text, r.count + 5), r.text.size());
  }
  EXPECT_EQ(char_at("\u20ac", 0), 0x20ACu);
  EXPECT_EQ(char_at("\xff", 0), 0xFFFDu);
}

TEST(TextUtil, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\u2029 x y\u00a0\u1680"), "x y");
  EXPECT_EQ(trim_start("\u205f\u202fx "), "x ");
  EXPECT_EQ(trim_end(" x\u2000\u200a"), " x");
  EXPECT_EQ(trim_end("x\xff "), "x\xff");
  EXPECT_EQ(trim("\u00a0"), "");
}

// Every search agrees with a naive one on random texts over a tiny alphabet,
// where partial matches are everywhere.
TEST(TextUtil, FindAndRfindAgreeWithANaiveSearch) {
  std::mt19937 rng(12345);
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back("ab"[rng() % 2]);
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string hay = random_text(rng() % 120);
    // Half the needles are cut from the text, long enough for every search path.
    std::string needle = random_text(rng() % 40);
    if (round % 2 == 0 && !hay.empty()) {
      const std::size_t at = rng() % hay.size();
      needle = hay.substr(at, rng() % 40);
    }
    const std::string_view h(hay), n(needle);
    EXPECT_EQ(find(h, n), h.find(n)) << hay << " / " << needle;
    const std::size_t from = hay.empty() ? 0 : rng() % (hay.size() + 2);
    EXPECT_EQ(find(h, n, from), from > hay.size() ? npos : h.find(n, from)) << hay << " / " << needle;
    EXPECT_EQ(rfind(h, n), h.rfind(n)) << hay << " / " << needle;
  }
}

TEST(TextUtil, CaseConversionAppendsAndKeepsAsciiFastPathExact) {
  std::string out = "pre:";
  append_lowercase(out, "MiXeD 123 _Z");
  EXPECT_EQ(out, "pre:mixed 123 _z");
  out.clear();
  append_uppercase(out, "a@[`{z");
  EXPECT_EQ(out, "A@[`{Z");
  out.clear();
  append_uppercase(out, "\u00e9t\u00e9 \u00df");
  EXPECT_EQ(out, "\u00c9T\u00c9 SS");
  out.clear();
  // A sigma followed by a letter is not final.
  append_lowercase(out, "\u03a3\u03a3\u03a3.");
  EXPECT_EQ(out, "\u03c3\u03c3\u03c2.");
}

TEST(TextUtil, ArgTextReadsDisplayTexts) {
  const std::vector<Value> args = {Value::string("s"), Value::integer(-4), Value::null(), Value::empty()};
  const std::vector<std::string> expected = {"s", "-4", "null", ""};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgText t(args, i);
    EXPECT_TRUE(t.present());
    EXPECT_EQ(t.view(), expected[i]);
  }
  const ArgText missing(args, 4);
  EXPECT_FALSE(missing.present());
  EXPECT_EQ(missing.view(), "");
  // A String argument is read in place.
  const ArgText in_place(args, 0);
  EXPECT_EQ(in_place.view().data(), args[0].as_string().data());
}

}  // namespace
}  // namespace qx::text
