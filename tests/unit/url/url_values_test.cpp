// The Url value operations: fixed encoding and decoding, assembly from an
// object, and the objects of parse and query, compared as JSON text.
#include <gtest/gtest.h>

#include <string>

#include "url/url_values.h"
#include "value/json.h"

namespace qx {
namespace {

ObjectMap object(std::string_view json) {
  auto v = json_parse_value(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() && v->is_object() ? v->as_object() : ObjectMap();
}

TEST(UrlValues, Encode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b/\xc3\xbc", "a%20b%2F%C3%BC"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"!*'();:@&=+$,?#[]%", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25"},
      {"", ""},
      {"\x7f\x01", "%7F%01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
  EXPECT_EQ(url_encode(std::string_view("a\0b", 3)), "a%00b");
}

TEST(UrlValues, Decode) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41%4a%4A", "AJJ"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%+5", "%+5"},
      {"a%", "a%"},
      {"%C3", "\xef\xbf\xbd"},
      {"%C3%BC%FF!", "\xc3\xbc\xef\xbf\xbd!"},
      {"a+b", "a+b"},
      {"%25%32%30", "%20"},  // decoded once only
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_decode(in), out) << in;
}

TEST(UrlValues, Build) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"host":"h"})", "http://h/"},
      {R"({"host":"h","path":"x"})", "http://h/x"},
      {R"({"host":"h","path":"/x y"})", "http://h/x y"},  // host and path are written as given
      {R"({"host":"h","username":"u","password":"p","port":8080})", "http://u:p@h:8080/"},
      {R"({"host":"h","username":"u@x","password":"p:q"})", "http://u%40x:p%3Aq@h/"},
      {R"({"host":"h","password":"p"})", "http://h/"},
      {R"({"host":"h","username":"","password":"p"})", "http://h/"},
      {R"({"host":"h","user":"u"})", "http://h/"},  // the key is username
      {R"({"scheme":"","host":"h"})", "://h/"},
      {R"({"scheme":null,"host":"h","port":null})", "http://h/"},
      {R"({"scheme":"wss","host":"h","port":"x"})", "wss://h:x/"},  // no range check
      {R"({"host":"h","port":""})", "http://h:/"},
      {R"({"host":"h","query":{"a":1,"b c":"d&e"}})", "http://h/?a=1&b%20c=d%26e"},
      {R"({"host":"h","query":"a=b c"})", "http://h/?a=b c"},
      {R"({"host":"h","query":""})", "http://h/"},
      {R"({"host":"h","query":{}})", "http://h/"},
      {R"({"host":"h","query":12})", "http://h/?12"},
      {R"({"host":"h","query":null})", "http://h/?null"},
      {R"({"host":"h","query":{"a":[1,2],"n":null}})", "http://h/?a=%5B1%2C2%5D&n=null"},
      {R"({"host":"h","fragment":"a b"})", "http://h/#a%20b"},
      {R"({"host":"h","fragment":""})", "http://h/"},
      {R"({})", "http:///"},
      {R"({"path":"","host":"h"})", "http://h/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_build(object(in)), out) << in;
}

TEST(UrlValues, FieldHelpers) {
  const ObjectMap o = object(R"({"a":"","b":null,"c":3,"d":"x"})");
  EXPECT_EQ(url_field_or(o, "a", "def"), "");
  EXPECT_EQ(url_field_or(o, "b", "def"), "def");
  EXPECT_EQ(url_field_or(o, "c", "def"), "3");
  EXPECT_EQ(url_field_or(o, "missing", "def"), "def");
  EXPECT_EQ(url_field(o, "a"), std::nullopt);
  EXPECT_EQ(url_field(o, "b"), std::optional<std::string>("null"));
  EXPECT_EQ(url_field(o, "d"), std::optional<std::string>("x"));
  EXPECT_EQ(url_field(o, "missing"), std::nullopt);
}

TEST(UrlValues, ParseObject) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://User:Pa%20ss@EXAMPLE.com:80/a/../b?q#",
       R"({"scheme":"http","username":"User","password":"Pa%20ss","host":"example.com","port":null,"path":"/b",)"
       R"("query":"q","fragment":"","origin":"http://example.com","url":"http://User:Pa%20ss@example.com/b?q#"})"},
      {"https://h:443/",
       R"({"scheme":"https","username":"","password":null,"host":"h","port":null,"path":"/","query":null,)"
       R"("fragment":null,"origin":"https://h","url":"https://h/"})"},
      {"https://h:8443/?x=1#f",
       R"({"scheme":"https","username":"","password":null,"host":"h","port":8443,"path":"/","query":"x=1",)"
       R"("fragment":"f","origin":"https://h:8443","url":"https://h:8443/?x=1#f"})"},
      {"mailto:x",
       R"({"scheme":"mailto","username":"","password":null,"host":null,"port":null,"path":"x","query":null,)"
       R"("fragment":null,"origin":"null","url":"mailto:x"})"},
      {"file:///tmp/a",
       R"({"scheme":"file","username":"","password":null,"host":"","port":null,"path":"/tmp/a","query":null,)"
       R"("fragment":null,"origin":"null","url":"file:///tmp/a"})"},
  };
  for (const auto& [in, json] : cases) {
    auto v = url_parse_object(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(v->to_json(), json) << in;
  }
  auto port = url_parse_object("http://h:81/");
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(port->as_object().find("port")->is_int());
  EXPECT_TRUE(port->as_object().find("password")->is_empty());
  auto bad = url_parse_object("example.com/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing scheme");
}

TEST(UrlValues, QueryObject) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/?a=1&b=2&a=3", R"({"a":"3","b":"2"})"},
      {"http://h/?b+c=d%20e&x&=y", R"({"b c":"d e","x":"","":"y"})"},
      {"http://h/?n=%C3%BC%C3", R"({"n":"ü�"})"},
      {"http://h/", "{}"},
      {"http://h/?", "{}"},
      {"http://h/?q#a=1", R"({"q":""})"},
  };
  for (const auto& [in, json] : cases) {
    auto v = url_query_object(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(v->to_json(), json) << in;
  }
  EXPECT_FALSE(url_query_object("http://h:99999/?a=1").ok());
}

}  // namespace
}  // namespace qx
