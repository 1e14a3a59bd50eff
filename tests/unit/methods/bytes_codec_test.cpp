#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/bytes_codec.h"

namespace qx {
namespace {

std::vector<uint8_t> of(std::string_view s) { return {s.begin(), s.end()}; }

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
    ASSERT_TRUE(back.ok()) << r.text << ": " << back.error();
    EXPECT_EQ(back.value(), of(r.data));
  }
}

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

TEST(ValueToBytes, ByKind) {
  EXPECT_TRUE(value_to_bytes(Value::null(), "op").value().empty());
  EXPECT_EQ(value_to_bytes(Value::string("hé"), "op").value(), of("hé"));
  EXPECT_EQ(value_to_bytes(Value::integer(65), "op").value(), of("65"));
  EXPECT_EQ(value_to_bytes(Value::array({Value::integer(1), Value::floating(255.9)}), "op").value(),
            (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(value_to_bytes(Value::array({Value::integer(1), Value::integer(256)}), "bytes.append").error(),
            "bytes.append: invalid byte `256`");
  EXPECT_EQ(check_bytes_limit("x", kBytesLimitDefault + 1).error(),
            "x: byte length 16777217 exceeds QX_BYTES_LIMIT 16777216");
  EXPECT_TRUE(check_bytes_limit("x", kBytesLimitDefault).ok());
}

TEST(Hex, Separators) {
  const std::vector<uint8_t> b{1, 2, 0xab};
  EXPECT_EQ(bytes_to_hex(b, ""), "0102ab");
  EXPECT_EQ(bytes_to_hex(b, ":"), "01:02:ab");
  EXPECT_EQ(bytes_to_hex({}, ":"), "");
}

}  // namespace
}  // namespace qx
