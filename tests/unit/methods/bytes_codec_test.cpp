/*
 * Checks the byte codecs: base64 in four engines, hex with separators, the conversion of script
 * values to bytes and the byte limit setting. Most tests are tables of input and expected output,
 * and failures come back as error texts in a Result, which are compared word for word where
 * scripts would see them. The helper of() turns literals into byte vectors for the comparisons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/bytes_codec.h"

namespace qx {
namespace {

std::vector<uint8_t> of(std::string_view s) { return {s.begin(), s.end()}; }

// Each row runs both ways: the data must encode to the text, and the same engine must decode the
// text to the data. For the bytes fb ff the 6-bit groups are 62, 63 and 60, which give `+/8` in
// the standard alphabet and `-_8` in the URL-safe one.
TEST(Base64, EncodeEveryEngine) {
  struct Row {
    std::string_view data;
    Base64Engine engine;
    std::string_view text;
  } rows[] = {
      {"hello", Base64Engine::Standard, "aGVsbG8="},
      {"hello", Base64Engine::StandardNoPad, "aGVsbG8"},
      {"", Base64Engine::Standard, ""},
      {"f", Base64Engine::Standard, "Zg=="},
      {"fo", Base64Engine::Standard, "Zm8="},
      {"foo", Base64Engine::Standard, "Zm9v"},
      {"\xfb\xff", Base64Engine::Standard, "+/8="},
      {"\xfb\xff", Base64Engine::UrlSafe, "-_8="},
      {"\xfb\xff", Base64Engine::UrlSafeNoPad, "-_8"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(base64_encode(of(r.data), r.engine), r.text);
    Result<std::vector<uint8_t>> back = base64_decode(r.text, r.engine);
    // ASSERT stops the test here, so value() below is not asked of a failed Result.
    ASSERT_TRUE(back.ok()) << r.text << ": " << back.error();
    EXPECT_EQ(back.value(), of(r.data));
  }
}

// A text that a lenient decoder would accept must fail here, so that one byte string has one
// spelling per engine. In `Zh==` the second symbol is 33, binary 100001; its low four bits belong
// to no byte and must be zero. A lone `Z` carries 6 bits, less than one byte.
TEST(Base64, DecoderIsStrict) {
  struct Row {
    std::string_view text;
    Base64Engine engine;
  } bad[] = {
      {"aGVsbG8", Base64Engine::Standard},       // padding required
      {"aGVsbG8=", Base64Engine::StandardNoPad},  // padding refused
      {"aGVsbG8==", Base64Engine::Standard},     // too much padding
      {"Zh==", Base64Engine::Standard},          // non-zero trailing bits
      {"Z", Base64Engine::StandardNoPad},        // impossible length
      {"-_8=", Base64Engine::Standard},          // URL-safe symbols in the standard alphabet
      {"+/8=", Base64Engine::UrlSafe},
      {"aGV sbG8=", Base64Engine::Standard},
      {"a=GVsbG8", Base64Engine::Standard},
  };
  for (const Row& r : bad) EXPECT_FALSE(base64_decode(r.text, r.engine).ok()) << r.text;
}

// Offsets count from 0 and symbols are given as byte values, so `*` is 42. Five symbols are one
// group plus a single leftover, which is a length fault, while the three of `aGk` could be
// complete and only lack their padding. In `aGl=` the `l` stands for 37, binary 100101, whose low
// two bits are not zero.
TEST(Base64, FaultDescriptions) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"aGVsbG8*", "invalid symbol 42 at offset 7"},  // in a later group of four
      {"aGVsbG8gd29y*GQ=", "invalid symbol 42 at offset 12"},
      {"aGVsb", "invalid input length"},
      {"aGk", "invalid padding"},
      {"aGl=", "invalid last symbol 108 at offset 2"},
  };
  for (const auto& [text, message] : rows) EXPECT_EQ(base64_decode(text, Base64Engine::Standard).error(), message) << text;
}

// Two readings of the same argument: the option form takes a String as an engine name and falls
// back to Standard for an unknown one, while the number form converts it to an integer first. So
// the String `3` is Standard in one and UrlSafeNoPad in the other.
TEST(Base64, EngineChoice) {
  const Value one = Value::integer(1), url = Value::string("url_safe"), no_pad = Value::string("no_pad"),
              three_text = Value::string("3");
  EXPECT_EQ(base64_engine_for_option(nullptr), Base64Engine::Standard);
  EXPECT_EQ(base64_engine_for_option(&one), Base64Engine::StandardNoPad);
  EXPECT_EQ(base64_engine_for_option(&url), Base64Engine::UrlSafe);
  EXPECT_EQ(base64_engine_for_option(&no_pad), Base64Engine::StandardNoPad);
  EXPECT_EQ(base64_engine_for_option(&three_text), Base64Engine::Standard);  // a String goes by name
  EXPECT_EQ(base64_engine_for_number(&url), Base64Engine::Standard);          // by its integer reading: 0
  EXPECT_EQ(base64_engine_for_number(&three_text), Base64Engine::UrlSafeNoPad);
}

// Surrounding spaces and a plus sign are accepted, and an absent setting means the default. A text
// that does not parse is quoted in the error, while a parsed number outside the range is shown
// bare. The twenty nines exceed 64 bits, so they count as no integer rather than as out of range.
TEST(BytesLimit, SettingTexts) {
  EXPECT_EQ(parse_bytes_limit(std::nullopt).value(), kBytesLimitDefault);
  EXPECT_EQ(parse_bytes_limit(" +1024 ").value(), 1024u);
  EXPECT_EQ(parse_bytes_limit("67108864").value(), kBytesLimitMax);
  EXPECT_EQ(parse_bytes_limit("-1").error(), "QX_BYTES_LIMIT must be an integer, currently `-1`");
  EXPECT_EQ(parse_bytes_limit("").error(), "QX_BYTES_LIMIT must be an integer, currently ``");
  EXPECT_EQ(parse_bytes_limit("0").error(), "QX_BYTES_LIMIT must be between 1..=67108864, currently 0");
  EXPECT_EQ(parse_bytes_limit("99999999999999999999").error(),
            "QX_BYTES_LIMIT must be an integer, currently `99999999999999999999`");
}

// Null gives no bytes, and a number gives its decimal text, so 65 becomes the two characters `65`
// and not one byte. Inside an array each element is one byte: fractions are cut off (255.9 is
// 255), `7` is read as a number and null is 0. Values such as 256 and -1 are refused rather than
// wrapped, with the operation's name in front.
TEST(ValueToBytes, ByKind) {
  EXPECT_TRUE(value_to_bytes_or_error(Value::null(), "op").value().empty());
  EXPECT_EQ(value_to_bytes_or_error(Value::string("hé"), "op").value(), of("hé"));
  EXPECT_EQ(value_to_bytes_or_error(Value::integer(65), "op").value(), of("65"));
  EXPECT_EQ(value_to_bytes_or_error(Value::array({Value::integer(1), Value::floating(255.9)}), "op").value(),
            (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(value_to_bytes_or_error(Value::array({Value::integer(1), Value::integer(256)}), "bytes.append").error(),
            "bytes.append: invalid byte `256`");
  EXPECT_EQ(value_to_bytes(Value::array({Value::integer(-1)}), "udp.send").error(), "udp.send: invalid byte `-1`");
  EXPECT_EQ(value_to_bytes_or_error(Value::array({Value::floating(2.9), Value::string("7"), Value::null()}), "op")
                .value(),
            (std::vector<uint8_t>{2, 7, 0}));
  EXPECT_EQ(check_bytes_limit("x", kBytesLimitDefault + 1).error(),
            "x: byte length 16777217 exceeds QX_BYTES_LIMIT 16777216");
  EXPECT_TRUE(check_bytes_limit("x", kBytesLimitDefault).ok());
}

// Equal data pointers prove that no copy was made, so the Value has to outlive the view. An
// integer has no byte storage to point into, and its view owns the text instead.
TEST(ValueToBytes, StringsAndBytesAreBorrowed) {
  const Value text = Value::string("borrowed text");
  Result<ByteView> t = value_to_bytes(text, "op");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t.value().is_borrowed());
  // Both sides become void pointers because the view and the string use different element types.
  EXPECT_EQ(static_cast<const void*>(t.value().data()), static_cast<const void*>(text.as_string().data()));

  const Value bytes = Value::bytes({1, 2, 3});
  Result<ByteView> b = value_to_bytes(bytes, "op");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().data(), bytes.as_bytes().data());
  // Owned results survive the move out of the Result.
  ByteView owned = std::move(value_to_bytes(Value::integer(255), "op")).value();
  EXPECT_FALSE(owned.is_borrowed());
  EXPECT_EQ(owned.text(), "255");
  EXPECT_EQ(std::move(owned).take(), of("255"));
}

// Separators and Unicode spaces are dropped before digits are paired, so `a b c` has three digits
// and is odd. A wrong character is reported whole, even when it takes several bytes, as `é` does.
// There is no prefix handling: the `x` of `0x12` is an error.
TEST(Hex, Decoding) {
  struct Row {
    std::string_view text;
    std::string_view bytes_or_error;
    bool ok;
  } rows[] = {
      {"DE:ad be-ef", "\xde\xad\xbe\xef", true},
      {"", "", true},
      {"00ff", std::string_view("\0\xff", 2), true},
      {"0a,0B_0c\t\n0d", "\n\x0b\x0c\r", true},
      {"\u00a0de\u2003ad\u3000", "\xde\xad", true},  // Unicode spaces, counted as no digit
      {"abc", "bytes: hex length must be even", false},
      {"a b c", "bytes: hex length must be even", false},
      {"0x12", "bytes: invalid hex character `x`", false},
      {"12é4", "bytes: invalid hex character `é`", false},
      {"12.4", "bytes: invalid hex character `.`", false},
  };
  for (const Row& r : rows) {
    Result<std::vector<uint8_t>> out = hex_decode_value(r.text);
    ASSERT_EQ(out.ok(), r.ok) << r.text;
    if (r.ok)
      EXPECT_EQ(out.value(), of(r.bytes_or_error)) << r.text;
    else
      EXPECT_EQ(out.error(), r.bytes_or_error) << r.text;
  }
}

// The engine may come as a Value, by name or number, or as an optional name; both forms use the
// standard engine when none is given.
TEST(Base64, DecodeForTheBytesBuiltin) {
  const Value url = Value::string("url_safe"), two = Value::integer(2), upper = Value::string("URL_SAFE");
  EXPECT_EQ(base64_decode_value("aGk=", nullptr).value(), of("hi"));
  EXPECT_EQ(base64_decode_value("-_8=", &url).value(), of("\xfb\xff"));
  EXPECT_EQ(base64_decode_value("-_8=", &two).value(), of("\xfb\xff"));
  EXPECT_FALSE(base64_decode_value("-_8=", &upper).ok());  // names are case-sensitive: standard
  EXPECT_EQ(base64_decode_with_option("-_8=", "url_safe").value(), of("\xfb\xff"));
  EXPECT_EQ(base64_decode_with_option("aGk", "standard_no_pad").value(), of("hi"));
  // Three different causes, missing padding, unwanted padding and stray trailing bits, must share
  // one prefix. Searching backwards from position 0 matches only at the start of the text.
  for (auto [text, option] : {std::pair<std::string_view, std::optional<std::string_view>>{"aGk", std::nullopt},
                              {"aGk=", "standard_no_pad"},
                              {"aGl=", std::nullopt}}) {
    Result<std::vector<uint8_t>> r = base64_decode_with_option(text, option);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().rfind("bytes: base64 decoding failed: ", 0), 0u) << r.error();
  }
}

// The separator stands between bytes only, so one byte or none shows no separator, and each byte
// keeps its leading zero.
TEST(Hex, Separators) {
  const std::vector<uint8_t> b{1, 2, 0xab};
  EXPECT_EQ(bytes_to_hex(std::vector<uint8_t>{0xde, 0xad}, ":"), "de:ad");
  EXPECT_EQ(bytes_to_hex(b, ", "), "01, 02, ab");
  EXPECT_EQ(bytes_to_hex(b, ""), "0102ab");
  EXPECT_EQ(bytes_to_hex(b, ":"), "01:02:ab");
  EXPECT_EQ(bytes_to_hex({}, ":"), "");
}

}  // namespace
}  // namespace qx
