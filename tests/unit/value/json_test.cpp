// JSON writers (compact, pretty) and the JSON reader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "value/json.h"
#include "value/value.h"

namespace qx {
namespace {

// Members keep the order given here, and the writer follows it: {b, a} prints `b` first. Values
// from json_parse_value have sorted keys instead, so expected texts differ between the two
// sources.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMap m;
  for (const auto& [k, v] : members) m.insert(k, v);
  return Value::object_from_map(std::move(m));
}

TEST(JsonWrite, CompactPerKind) {
  auto def = make_rc<ClassDef>("Point", FieldMap{});
  auto cell = make_rc<InstanceCell>();
  cell->class_name = "P";
  cell->fields.insert("x", Member{Value::integer(1), true});
  // The false flag keeps `y` out of the JSON: the instance row below expects only `x` and `z`.
  cell->fields.insert("y", Member{Value::integer(2), false});
  cell->fields.insert("z", Member{Value::string("s"), true});
  // Floats without a JSON form (NaN, infinities) become null, and 3.0 loses its point. In the bad
  // UTF-8 row the lone \xFF and the cut-off pair \xE2\x82 each become one U+FFFD. That literal is
  // split before "end" because a hex escape would otherwise swallow the `e` as another digit.
  const struct {
    Value v;
    const char* json;
  } cases[] = {
      {Value::null(), "null"},
      {Value(), "null"},
      {Value::integer(-3), "-3"},
      {Value::floating(1.5), "1.5"},
      {Value::floating(3.0), "3"},
      {Value::floating(1e21), "1000000000000000000000"},
      {Value::floating(std::nan("")), "null"},
      {Value::floating(-INFINITY), "null"},
      {Value::boolean(false), "false"},
      {Value::string("a\"b\\c/\x7f"), R"("a\"b\\c/)" "\x7f\""},
      {Value::string("\b\t\n\f\r\x1b\x01"), R"("\b\t\n\f\r\u001b\u0001")"},
      {Value::string("\xC3\xA9\xE2\x82\xAC"), "\"\xC3\xA9\xE2\x82\xAC\""},
      {Value::string("bad\xFF" "end\xE2\x82"), "\"bad\xEF\xBF\xBD" "end\xEF\xBF\xBD\""},
      {Value::bytes({1, 2}), R"({"type":"bytes","encoding":"base64","data":"AQI="})"},
      {Value::bytes({}), R"({"type":"bytes","encoding":"base64","data":""})"},
      {Value::bytes({'a', 'b', 'c'}), R"({"type":"bytes","encoding":"base64","data":"YWJj"})"},
      {Value::array({Value::integer(1), Value::array({}), obj({})}), "[1,[],{}]"},
      {obj({{"b", Value::integer(1)}, {"a", Value::integer(2)}}), R"({"b":1,"a":2})"},
      {Value::instance(cell), R"({"x":1,"z":"s"})"},
      {Value::function_ref(1), "\"fn\""},
      {Value::class_value(def), "\"class Point\""},
      {Value::task(make_rc<ArcObject>()), "\"task\""},
      {Value::ffi_module(), "null"},
      {Value::ffi_buffer(make_rc<FfiBufferState>()), "null"},
      {Value::native_function("len"), "\"native:len\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_json(), c.json);
}

TEST(JsonWrite, PrettyLayout) {
  Value v = Value::array({Value::integer(1), obj({{"a", Value::boolean(true)}})});
  EXPECT_EQ(v.to_json_pretty(), "[\n  1,\n  {\n    \"a\": true\n  }\n]");
  EXPECT_EQ(obj({{"list", Value::array({})}, {"o", obj({})}}).to_json_pretty(),
            "{\n  \"list\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(Value::array({}).to_json_pretty(), "[]");
  // Bytes differ by writer: pretty gives a plain hex string, compact the tagged base64 object.
  EXPECT_EQ(Value::bytes({1, 2}).to_json_pretty(), "\"0102\"");
  EXPECT_EQ(Value::floating(std::nan("")).to_json_pretty(), "null");
  EXPECT_EQ(Value::string("q\"").to_json_pretty(), R"("q\"")");
  EXPECT_EQ(Value::ffi_module().to_json_pretty(), "\"ffi\"");  // compact gives null
  EXPECT_EQ(Value().to_json_pretty(), "null");
  auto cell = make_rc<InstanceCell>();
  cell->fields.insert("x", Member{Value::integer(1), true});
  cell->fields.insert("h", Member{Value::integer(2), false});
  // Inside pretty output an instance is its compact JSON put in a quoted string, hence the escaped
  // quotes. The member with the false flag is left out here too.
  EXPECT_EQ(Value::array({Value::instance(cell)}).to_json_pretty(), "[\n  \"{\\\"x\\\":1}\"\n]");
}

TEST(JsonWrite, CyclesAreCutWithNull) {
  Value a = Value::array({Value::integer(1)});
  // The pushed copy refers to the same cell, so the array really holds itself. The writers put
  // null where they meet a cell they are still inside.
  a.as_array().items.push_back(a);  // a contains itself
  EXPECT_EQ(a.to_json(), "[1,null]");
  EXPECT_EQ(a.to_string(), "[1,null]");
  EXPECT_EQ(a.to_json_pretty(), "[\n  1,\n  null\n]");
  Value o = obj({});
  // This cycle runs through two cells, object to array and back to the object. The cut falls where
  // the object comes round again, so the array is still written and holds the null.
  o.as_object().insert("self", Value::array({o}));
  EXPECT_EQ(o.to_json(), R"({"self":[null]})");
  // A repeated (not cyclic) cell is written each time.
  Value shared = Value::array({Value::integer(7)});
  EXPECT_EQ(Value::array({shared, shared}).to_json(), "[[7],[7]]");
  a.as_array().items.clear();  // break the cycle so the cells are freed
  o.as_object().clear();
}

TEST(JsonWrite, DeepNestingUsesNoNativeStack) {
  Value v = Value::integer(1);
  const int depth = 100000;
  // Even steps wrap the value in an object and odd steps in an array, so both container kinds
  // alternate down the whole depth.
  for (int i = 0; i < depth; ++i) v = (i % 2) ? Value::array({std::move(v)}) : obj({{"k", v}});
  std::string compact = v.to_json();
  // Half of the levels are arrays adding 2 characters, "[" and "]". The other half are objects
  // adding 6, the characters of {"k":}. The last 1 is the innermost digit.
  EXPECT_EQ(compact.size(), static_cast<size_t>(depth / 2) * 2 + static_cast<size_t>(depth / 2) * 6 + 1);
  // Pretty text grows with the square of the depth (indentation), so a
  // shallower graph shows the same: no native recursion.
  Value p = Value::integer(1);
  for (int i = 0; i < 3000; ++i) p = Value::array({std::move(p)});
  const std::string pretty = p.to_json_pretty();
  // Each level adds 4 characters, two brackets and two line breaks. Level k, from 0, indents its
  // content by 2(k+1) and its closing bracket by 2k, which sums to 2n² over n levels. For n = 1
  // that is 4 + 2 + 1 = 7, the length of "[\n  1\n]".
  EXPECT_EQ(pretty.size(), 4u * 3000 + 2u * 3000 * 3000 + 1);
  auto back = json_parse_value(compact);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->to_json(), compact);
}

// Long plain runs are scanned a block at a time: every byte that ends a run
// (and the plain bytes at the edges of the stopping set) is met at each
// offset of a block and of the step over several blocks, before tails of
// every length, and what the writer makes reads back.
TEST(JsonWrite, StringEscapesAtEveryOffset) {
  // The bytes around the limits are here on purpose: \x1f is the last control byte that gets
  // escaped, while space and \x7f stay as they are. The last row has two escapes with one plain
  // byte between them, so a scan must resume correctly right after a stop.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"\"", "\\\""},  {"\\", "\\\\"}, {"\n", "\\n"},          {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},   {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"},
      {"/", "/"},        {" ", " "},     {"\x80", "\xef\xbf\xbd"}, {"\"x\\", "\\\"x\\\\"},
  };
  for (const auto& [raw, written] : rows) {
    for (size_t at = 0; at < 140; ++at) {
      const std::string before(at, 'a');
      // 7 and 71 share no factor, so the first 71 offsets give each tail length from 0 to 70
      // exactly once, in scattered order: 0, 7, 14, up to 70, then 6.
      const std::string after(at * 7 % 71, 'b');
      // The bracket already in the buffer shows that the writer appends and leaves earlier text
      // alone. It is dropped again with substr(1) before parsing, since "[" and a string alone are
      // not a document.
      std::string out = "[";
      std::string value = before;
      value.append(raw).append(after);
      append_json_string(out, value);
      std::string expected = "[\"";
      expected.append(before).append(written).append(after).append(1, '"');
      EXPECT_EQ(out, expected) << raw << " at " << at;
      if (written == "\xef\xbf\xbd") continue;  // replaced: reads back as U+FFFD
      Result<JsonValue> back = json_parse(out.substr(1));
      ASSERT_TRUE(back.ok()) << back.error();
      std::string plain = before;
      plain.append(raw).append(after);
      EXPECT_EQ(back->as_string(), plain) << raw << " at " << at;
    }
  }
}

// The reader's block-at-a-time scan stops at raw control bytes and bad UTF-8
// wherever they stand.
TEST(JsonRead, RawBadBytesInLongStringsAtEveryOffset) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"\x01", "control character"}, {"\x1f", "control character"}, {"\n", "control character"},
      {"\xff", "invalid UTF-8"},      {"\xc3", "invalid UTF-8"},
  };
  for (const auto& [raw, reason] : rows) {
    for (size_t at = 0; at < 140; ++at) {
      std::string text(1, '"');
      // At offset 0 the tail is empty, so the closing quote directly follows the bad byte. For
      // \xc3 this means the missing continuation byte is met both before a `b` and before the end
      // of the string.
      text.append(at, 'a').append(raw).append(at * 7 % 71, 'b').append(1, '"');
      Result<JsonValue> got = json_parse(text);
      ASSERT_FALSE(got.ok()) << at;
      // Only the reason is matched, because the reported position moves with the offset.
      EXPECT_NE(got.error().find(reason), std::string::npos) << got.error();
    }
  }
}

TEST(JsonRead, KindsKeyOrderAndNumbers) {
  // A fraction or exponent makes a Float even for whole numbers such as 1.0 and 1e2. Plain digits
  // make an Int while they fit in int64: 9223372036854775807 does, one more becomes a Float, and
  // the negative limit is one further out.
  auto v = json_parse_value(R"({"b":1,"a":2,"c":[1.0,10,-0,1e2,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,18446744073709551616],"d":null,"e":true,"f":"\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v.ok()) << v.error();
  ObjectMap& m = v->as_object();
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  const auto& c = m.find("c")->as_array().items;
  const Kind kinds[] = {Kind::Float, Kind::Int, Kind::Int, Kind::Float, Kind::Int,
                        Kind::Float, Kind::Int, Kind::Float, Kind::Float};
  ASSERT_EQ(c.size(), std::size(kinds));
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].kind(), kinds[i]) << i;
  EXPECT_EQ(c[4].as_int(), 9223372036854775807);
  EXPECT_EQ(c[5].as_float(), 9223372036854775808.0);
  EXPECT_EQ(c[6].as_int(), std::numeric_limits<int64_t>::min());
  // 2^63 above and 2^64 here are powers of two that a double holds exactly, so plain equality is
  // enough.
  EXPECT_EQ(c[8].as_float(), 18446744073709551616.0);
  EXPECT_TRUE(m.find("d")->is_null());
  EXPECT_TRUE(m.find("e")->as_bool());
  EXPECT_EQ(m.find("f")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonRead, DuplicateKeysLastWinsAndByteOrder) {
  auto v = json_parse_value(R"({"b":1,"B":0,"a":2,"b":3,"\u00e9":4,"aa":5})");
  ASSERT_TRUE(v.ok());
  // Keys sort by their bytes: `B` (0x42) comes before `a` (0x61), a prefix before the longer key,
  // and é (0xC3 first) after all ASCII. The second `b` replaces the value 1 with 3.
  EXPECT_EQ(v->to_json(), R"({"B":0,"a":2,"aa":5,"b":3,"é":4})");
}

TEST(JsonRead, DocumentThenConvert) {
  auto doc = json_parse(" {\"z\":[1,2.5,{\"y\":\"t\"}],\"a\":18446744073709551615} ");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->is_object());
  EXPECT_EQ(doc->keys()[0], "z");  // the document keeps document order
  ASSERT_NE(doc->find("a"), nullptr);
  EXPECT_EQ(doc->find("a")->type(), JsonValue::Type::UInt);
  EXPECT_EQ(doc->find("a")->as_uint(), 18446744073709551615ull);
  // The conversion takes the document over, so the checks on `doc` must come before it.
  Value v = json_to_value(std::move(*doc));
  // Value has no unsigned kind here: the largest u64 becomes a float, rounds to 2^64 and is
  // written with the shortest digits that identify it. The keys are also sorted now, with `a`
  // ahead of `z`.
  EXPECT_EQ(v.to_json(), R"({"a":18446744073709552000,"z":[1,2.5,{"y":"t"}]})");
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
  // Lines and columns count from 1, and running out of input is reported one past the last
  // character: "[1,2" has four, so column 5. In "[01]" the 0 is already a complete number, so the
  // error is the 1 at column 3, where a separator was expected.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = json_parse_value(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRead, DepthLimitAndDeepDocuments) {
  // With default options both readers must take 100000 levels, and so must the conversion from
  // document to value.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = json_parse_value(deep);
  ASSERT_TRUE(v.ok());
  auto doc = json_parse(deep);
  ASSERT_TRUE(doc.ok());
  Value converted = json_to_value(std::move(*doc));
  EXPECT_TRUE(converted.is_array());
  JsonReadOptions limited;
  // The limit is inclusive: exactly 128 open brackets still parse.
  limited.max_depth = 128;
  EXPECT_FALSE(json_parse(deep, limited).ok());
  EXPECT_TRUE(json_parse(std::string(128, '[') + std::string(128, ']'), limited).ok());
  std::string objs;
  for (int i = 0; i < 100000; ++i) objs += "{\"k\":";
  objs += "1" + std::string(100000, '}');
  EXPECT_TRUE(json_parse_value(objs).ok());
}

// Binary mode hands the parser the exact bytes, with no line-end translation. A file that cannot
// be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonRead, JsonTestSuite) {
  const std::filesystem::path dir = QX_JSON_TEST_SUITE_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir))
      << "JSON test suite not found: " << dir
      << " (the shared test data belongs beside the work tree; or configure with -DQX_JSON_TEST_SUITE_DIR=<folder>)";
  int accepted = 0, refused = 0, other = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const bool doc_ok = json_parse(text).ok();
    const bool value_ok = json_parse_value(text).ok();
    // The two readers must agree on each file, including those where the suite leaves the result
    // open.
    EXPECT_EQ(doc_ok, value_ok) << name;
    if (name.rfind("y_", 0) == 0) {
      EXPECT_TRUE(value_ok) << name;
      ++accepted;
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_FALSE(value_ok) << name;
      ++refused;
    } else {
      ++other;  // implementation-defined: only must not crash
    }
  }
  // Minimum counts keep an empty or partly copied folder from passing without having tested
  // anything.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  EXPECT_GT(other, 30);
}

TEST(JsonRoundTrip, WriterOutputReadsBack) {
  Value v = obj({{"s", Value::string("tab\t\"q\" \xF0\x9F\x98\x80 \x01")},
                 {"n", Value::array({Value::integer(-1), Value::floating(0.1), Value::floating(-0.0), Value::floating(1e300)})}});
  auto back = json_parse_value(v.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->as_object().find("s")->as_string(), v.as_object().find("s")->as_string());
  const auto& n = back->as_object().find("n")->as_array().items;
  EXPECT_EQ(n[1].as_float(), 0.1);
  EXPECT_EQ(n[2].kind(), Kind::Int);  // "-0" is written as an integer
  // Exact equality holds only if the writer prints enough digits to identify the double.
  EXPECT_EQ(n[3].as_float(), 1e300);
}

}  // namespace
}  // namespace qx
