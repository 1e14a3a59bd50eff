// QxValueBinary: the byte vectors of the format, every refusal of both
// directions, and the limits at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "extensions/value_binary/value_binary.h"
#include "value/json.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// Limits for most tests here. The refusals below show what they allow: strings of 4194304 bytes,
// Bytes of 16777216, arrays of 65536 items and 64 levels of nesting.
const ValueBinaryLimits kRunner = extension_value_limits(16777216);

// Lowest byte first, as the format stores counts and lengths: 65537 becomes 01 00 01 00. Each cast
// keeps only the low eight bits of the shifted value.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The depth counts arrays, not the integer in the middle: 0 gives a bare 1, and 2 gives [[1]].
Value nested_arrays(int depth) {
  Value v = Value::integer(1);
  for (int i = 0; i < depth; ++i) v = Value::array({v});
  return v;
}

// Success gives a fixed text in parentheses, so that one string comparison covers both outcomes
// and a failed test prints the message it got.
std::string encode_error(const Value& v, const ValueBinaryLimits& limits = kRunner) {
  auto r = encode_value_binary(v, limits);
  return r.ok() ? "(encoded)" : r.error();
}

// Takes a whole envelope, so the bytes must start with the result marker and not with a value tag.
std::string decode_error(const Bytes& b, const ValueBinaryLimits& limits = kRunner) {
  auto r = decode_call_result(b, limits);
  return r.ok() ? "(decoded)" : r.error();
}

TEST(ValueBinary, EncodesTheFormatsByteVectors) {
  // A value is a tag byte and its payload, with numbers in little-endian order: -2 is fe followed
  // by seven ff, and 1.5, whose bits are 0x3ff8000000000000, ends in f8 3f. The extension object
  // is written in another order than its initializer: the 7, then the 3 in four bytes, then the 9,
  // then the length and text of the name.
  const struct {
    Value value;
    Bytes bytes;
  } rows[] = {
      {Value::empty(), {0x00}},
      {Value::null(), {0x01}},
      {Value::boolean(true), {0x02, 0x01}},
      {Value::integer(-2), {0x03, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {Value::floating(1.5), {0x04, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {Value::array({Value::integer(1), Value::string("a")}),
       {0x07, 0x02, 0, 0, 0, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x61}},
      {Value::bytes({0xde, 0xad}), {0x06, 0x02, 0, 0, 0, 0xde, 0xad}},
      {Value::ext_object({"Tally", 7, 9, 3}),
       cat({{0x09, 7, 0, 0, 0, 0, 0, 0, 0}, le32(3), {9, 0, 0, 0, 0, 0, 0, 0}, le32(5), {'T', 'a', 'l', 'l', 'y'}})},
  };
  for (const auto& row : rows) {
    auto r = encode_value_binary(row.value, kRunner);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, row.bytes) << row.value.type_name();
  }
}

TEST(ValueBinary, RoundTripKeepsKindsOrderAndSharedArraysApart) {
  ObjectMap fields;
  // The insertion order z, a, first is not alphabetical, so a decoder that sorted its keys would
  // fail the comparison below.
  fields.insert("z", Value::integer(9007199254740993));  // 2^53 + 1: no double in between
  fields.insert("a", Value::floating(-0.0));
  // Sharing is no cycle: the encoder has to accept the same array under two fields. The text has
  // five characters but seven bytes in UTF-8, so a length counted in characters would not survive
  // the trip.
  const Value shared = Value::array({Value::string("grüße")});
  fields.insert("first", shared);
  fields.insert("second", shared);
  fields.insert("empty", Value::empty());
  fields.insert("null", Value::null());
  const Value object = Value::object_from_map(std::move(fields));
  auto bytes = encode_value_binary(object, kRunner);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The encoder writes a bare value while the decoder reads a call result, so the success marker
  // 0x00 has to be put in front.
  Bytes envelope{0x00};
  envelope.insert(envelope.end(), bytes->begin(), bytes->end());
  auto back = decode_call_result(envelope, kRunner);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_FALSE(back->is_error);
  const ObjectMap& m = back->value.as_object();
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "first", "second", "empty", "null"}));
  EXPECT_EQ(m.find("z")->as_int(), 9007199254740993);
  // -0.0 compares equal to 0.0, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(m.find("a")->as_float()));
  EXPECT_TRUE(m.find("empty")->is(Kind::Empty));
  EXPECT_TRUE(m.find("null")->is(Kind::Null));
  // The array stored twice comes back as two arrays.
  EXPECT_NE(m.find("first")->identity(), m.find("second")->identity());
  EXPECT_EQ(m.find("second")->as_array()[0].as_string(), "grüße");
}

TEST(ValueBinary, EncoderRefusals) {
  const Value cyclic_object = Value::object_from_map({});
  // Copies of an object Value refer to the same map, which is why inserting the object into itself
  // closes a loop.
  cyclic_object.as_object().insert("self", cyclic_object);
  const Value cyclic_array = Value::array({});
  // This loop runs through an inner array, so comparing an item with its direct parent would not
  // find it.
  cyclic_array.as_array().items.push_back(Value::array({cyclic_array}));
  std::vector<Value> many(65537, Value::null());
  const struct {
    Value value;
    std::string message;
  } rows[] = {
      {Value::floating(std::nan("")), "QxValueBinary does not support transporting NaN or Infinity"},
      {Value::floating(-std::numeric_limits<double>::infinity()),
       "QxValueBinary does not support transporting NaN or Infinity"},
      {cyclic_object, "QxValueBinary does not support cyclic object references"},
      {cyclic_array, "QxValueBinary does not support cyclic array references"},
      {Value::native_function("print"), "QxValueBinary does not support encoding values of type `Fn`"},
      {Value::string(std::string(4194305, 'x')), "QxValueBinary string length 4194305 exceeds the limit of 4194304"},
      {Value::bytes(Bytes(16777217)), "QxValueBinary Bytes length 16777217 exceeds the limit of 16777216"},
      {Value::array(many), "QxValueBinary array item count 65537 exceeds the limit of 65536"},
      {nested_arrays(65), "QxValueBinary nesting depth 65 exceeds the limit of 64"},
  };
  // Raised to 67108864 bytes, above the size of every row, so that each is refused for its own
  // reason and not for the total size.
  ValueBinaryLimits roomy = kRunner;
  roomy.max_total_bytes = 64 << 20;
  for (const auto& row : rows) EXPECT_EQ(encode_error(row.value, roomy), row.message);
  // A string and a nesting depth exactly at their limits still encode; the rows above go one over.
  EXPECT_EQ(encode_error(Value::string(std::string(4194304, 'x')), roomy), "(encoded)");
  EXPECT_EQ(encode_error(nested_arrays(64)), "(encoded)");
  // Reference cycles are never freed: break them.
  cyclic_object.as_object().remove("self");
  cyclic_array.as_array().items.clear();
}

TEST(ValueBinary, EncodedSizeLimitIsInclusive) {
  const Value v = Value::array({Value::integer(1)});  // 5 + 9 bytes
  ValueBinaryLimits l = kRunner;
  l.max_total_bytes = 14;
  EXPECT_EQ(encode_error(v, l), "(encoded)");
  // One byte less is enough to refuse the same value.
  l.max_total_bytes = 13;
  EXPECT_EQ(encode_error(v, l), "QxValueBinary encoded size 14 exceeds the limit of 13 bytes");
}

TEST(ValueBinary, DecoderRefusals) {
  // Serves as the payload of an Int and as either 64-bit field of an extension object.
  const Bytes eight(8, 0);
  // Each row is broken in one place, with the bytes before it well formed. In the first UTF-8 row,
  // c3 opens a two-byte sequence that 28 cannot continue; in the second, the declared length of 1
  // cuts e2 off from its sequence although another byte follows. The last two rows declare a count
  // or length one over the limit and carry no content, so the limit must be checked before the
  // remaining bytes, or they would fail as truncated.
  const struct {
    Bytes bytes;
    std::string message;
  } rows[] = {
      {{}, "Truncated QxValueBinary data: need 1 bytes, 0 bytes remain"},
      {{0x00, 0x00, 0x00}, "QxValueBinary contains 1 trailing bytes"},
      {{0x02, 0x01}, "Unsupported QxValueBinary call result marker 0x02"},
      // The value is judged before the marker: truncation wins.
      {{0x02, 0x03, 0x01}, "Truncated QxValueBinary data: need 8 bytes, 1 bytes remain"},
      {cat({{0x01, 0x03}, eight}), "QxValueBinary call error envelope must contain a string, found Int"},
      {{0x00, 0x0a}, "Unsupported QxValueBinary value tag 0x0a"},
      {{0x00, 0x02, 0x07}, "Invalid QxValueBinary bool byte 7"},
      {cat({{0x00, 0x04}, {0, 0, 0, 0, 0, 0, 0xf8, 0x7f}}), "QxValueBinary does not support decoding NaN or Infinity"},
      {cat({{0x00, 0x08}, le32(2), le32(1), {'a', 0x01}, le32(1), {'a', 0x01}}),
       "QxValueBinary object contains duplicate field `a`"},
      {cat({{0x00, 0x09}, eight, le32(0), eight, le32(1), {'T'}}),
       "QxValueBinary extension object type_id must not be 0"},
      {cat({{0x00, 0x09}, eight, le32(1), eight, le32(0)}), "QxValueBinary extension object type name must not be empty"},
      {cat({{0x00, 0x05}, le32(2), {0xc3, 0x28}}),
       "QxValueBinary string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {cat({{0x00, 0x08}, le32(1), le32(1), {0xe2}, {0x01}}),
       "QxValueBinary object field name is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {cat({{0x00, 0x07}, le32(65537)}), "QxValueBinary array item count 65537 exceeds the limit of 65536"},
      {cat({{0x00, 0x05}, le32(4194305)}), "QxValueBinary string length 4194305 exceeds the limit of 4194304"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_error(row.bytes), row.message);
}

TEST(ValueBinary, CallErrorCarriesTheGuestsText) {
  // Marker 0x01 means a call error, and its payload is an ordinary string value: tag 05, length 2,
  // text.
  auto r = decode_call_result(Bytes{0x01, 0x05, 0x02, 0, 0, 0, 'h', 'i'}, kRunner);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->message, "hi");
  auto null = decode_call_result(Bytes{0x00, 0x01}, kRunner);
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->value.is(Kind::Null));
}

TEST(ValueBinary, InputSizeLimitIsInclusive) {
  ValueBinaryLimits l = kRunner;
  // The marker counts towards the limit: two bytes are the marker and the tag of null.
  l.max_total_bytes = 2;
  EXPECT_EQ(decode_error({0x00, 0x01}, l), "(decoded)");
  // Refused before any byte is read: the bad tag is never seen.
  EXPECT_EQ(decode_error({0x00, 0x0a, 0x00}, l), "QxValueBinary input size 3 exceeds the limit of 2 bytes");
}

TEST(ValueBinary, DeepDeclaredCountsOnAShortEnvelopeFailAsTruncated) {
  // 64 levels of arrays each declaring 65536 items in well under 1 KiB: room
  // comes from the bytes that are there, so this fails quickly as truncated.
  Bytes b{0x00};
  // Both numbers sit exactly at their limits, 64 levels and 65536 items, so neither limit can
  // refuse the data first. The envelope is 1 + 64 * 5 = 321 bytes, and the decoder runs out when
  // it looks for the tag of the innermost array's first item.
  for (int i = 0; i < 64; ++i) {
    b.push_back(0x07);
    const Bytes n = le32(65536);
    b.insert(b.end(), n.begin(), n.end());
  }
  EXPECT_LT(b.size(), 1024u);
  EXPECT_EQ(decode_error(b), "Truncated QxValueBinary data: need 1 bytes, 0 bytes remain");
}

}  // namespace
}  // namespace qx
