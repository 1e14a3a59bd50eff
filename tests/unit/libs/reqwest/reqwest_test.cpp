// Body decoding, response headers, JSON bodies, query URLs, multipart, and
// the builder methods through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "libs/library_test.h"
#include "libs/reqwest/charset.h"
#include "libs/reqwest/http_request.h"
#include "libs/reqwest/multipart.h"
#include "libs/reqwest/reqwest_json.h"

namespace qx {
namespace {

TEST(ReqwestCharset, DecodesByBomThenLabelThenUtf8) {
  struct Case {
    std::string body, content_type, text;
  };
  const Case cases[] = {
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xe9", "text/plain;charset=\"latin1\"", "café"},
      {"\x80\x81", "text/html; charset=us-ascii", "€\xc2\x81"},  // the web's windows-1252, holes as C1
      {"\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},     // the BOM wins
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain", "hi"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "", "😀"},
      {std::string("\xFF\xFE\x00\xD8", 4), "", "\xEF\xBF\xBD"},  // a lone surrogate
      {"ok \xff end", "text/plain", "ok \xEF\xBF\xBD end"},
      {"ok \xff end", "text/plain; charset=unknown-label", "ok \xEF\xBF\xBD end"},
      {"\xcf\xf0\xe8", "text/plain; charset=windows-1251", "При"},
      {"\xa4\xa2", "text/plain; charset=euc-jp", "あ"},
      {"a\xa4", "text/plain; charset=euc-jp", "a\xEF\xBF\xBD"},  // cut off
      {"x", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_http_body(c.body, c.content_type), c.text) << c.content_type;
  EXPECT_EQ(encoding_for_label(" ISO8859-2 ").value_or("-"), "ISO-8859-2");
  EXPECT_EQ(encoding_for_label("utf8").value_or("-"), "UTF-8");
  EXPECT_FALSE(encoding_for_label("iso-8859-99"));
}

TEST(ReqwestResponse, KeepsTheLastResponsesHeadersFirstPositionLastValue) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Set-Cookie: a=1\r\n", "X-Other:  v \r\n", "set-cookie: b=2\r\n", "X-Bin: caf\xc3\xa9\r\n",
                           "\r\n"})
    add_response_header_line(h, line);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"set-cookie", "b=2"}, {"x-other", "v"}, {"x-bin", ""}};
  EXPECT_EQ(h, want);
}

TEST(ReqwestJson, SortsKeysAndWritesOtherKindsAsText) {
  ObjectMap inner;
  inner.insert(std::string("b"), Value::integer(1));
  inner.insert(std::string("a"), Value::array({Value::floating(std::nan("")), Value::boolean(false), Value()}));
  ObjectMap outer;
  outer.insert(std::string("z"), Value::object_from_map(inner));
  outer.insert(std::string("B"), Value::bytes({0xAB}));
  outer.insert(std::string("a"), Value::string("q\""));
  const Value v = Value::object_from_map(outer);
  EXPECT_EQ(value_to_json_text(v), R"({"B":"ab","a":"q\"","z":{"a":[null,false,null],"b":1}})");
  Value cyclic = Value::array({Value::integer(1)});
  cyclic.as_array().items.push_back(cyclic);
  EXPECT_EQ(value_to_json_text(cyclic), "[1,null]");
  cyclic.as_array().items.clear();
}

TEST(ReqwestUrl, AppendsQueryPairsFormEncoded) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"q", "a b"}, {"n", "2"}, {"e", "&=+é"}};
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/p", "http://h/p?q=a+b&n=2&e=%26%3D%2B%C3%A9"},
      {"http://h/p?x=1#f", "http://h/p?x=1&q=a+b&n=2&e=%26%3D%2B%C3%A9#f"},
      {"http://h/p?", "http://h/p?q=a+b&n=2&e=%26%3D%2B%C3%A9"},
  };
  for (const auto& [in, out] : cases) {
    Result<std::string> r = url_with_query(in, pairs);
    EXPECT_EQ(r ? *r : r.error(), out);
  }
  Result<std::string> bad = url_with_query("http://u:secret@[::1", pairs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid URL `http://***:***@[::1`: unclosed IPv6 address");
  EXPECT_EQ(*url_with_query("not even a url", {}), "not even a url");
}

TEST(ReqwestMultipart, BoundaryMediaTypesAndFileTypes) {
  const std::string b = multipart_boundary();
  ASSERT_EQ(b.size(), 67u);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 17 == 16) EXPECT_EQ(b[i], '-');
    else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(b[i])) && !std::isupper(static_cast<unsigned char>(b[i])));
  }
  EXPECT_NE(b, multipart_boundary());
  for (const char* ok : {"text/plain", "application/x-test; charset=utf-8", "a/b; q=\"x y\""})
    EXPECT_TRUE(check_media_type(ok)) << ok;
  for (const char* bad : {"text", "text/", "a b/c", "text/plain\r\nX: y", "a/b; q", "a/b; q=x y"})
    EXPECT_FALSE(check_media_type(bad)) << bad;
  EXPECT_EQ(mime_type_for_file_name("photo.JPG"), "image/jpeg");
  EXPECT_EQ(mime_type_for_file_name("archive"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_file_name("x.unknownext"), "application/octet-stream");
}

TEST(ReqwestMultipart, QuotesNamesSoTheyCannotBreakThePartHeader) {
  std::vector<std::pair<std::string, ReqwestPart>> parts;
  ReqwestPart text;
  text.text = "v";
  parts.emplace_back("a\"\r\nX: y", text);
  Result<std::string> body = build_multipart_body(parts, "B");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "--B\r\nContent-Disposition: form-data; name=\"a%22%0D%0AX: y\"\r\n\r\nv\r\n--B--\r\n");
}

// ---- builders ---------------------------------------------------------------------------------

Value make(Vm& vm) {
  Result<Value, VmError> v = vm.call_builtin(nullptr, "reqwest", std::vector<Value>{Value::string("http://h/")}, 0);
  EXPECT_TRUE(v.ok());
  return v.ok() ? v.value() : Value();
}

const ReqwestBuilder& payload(const Value& v) { return v.lib_payload_as<ReqwestBuilder>(); }

TEST(ReqwestBuilders, RedirectPolicyReadsEachKindOfArgument) {
  Vm vm;
  const Value r = make(vm);
  struct Case {
    Value arg;
    std::string want;  // "kind limit" or the error
  };
  const Case cases[] = {
      {Value::integer(0), "none 0"},         {Value::integer(-3), "none 0"},
      {Value::integer(4), "limited 4"},      {Value::floating(2.9), "limited 2"},
      {Value::floating(-1.0), "none 0"},     {Value::floating(std::nan("")), "none 0"},
      {Value::floating(1e30), "limited 18446744073709551615"},
      {Value::string(" NONE "), "none 0"},   {Value::string("Default"), "default 0"},
      {Value::string(""), "default 0"},      {Value::string("0"), "limited 0"},
      {Value::string("+12"), "limited 12"},
      {Value::string("-1"), "reqwest.redirect_policy() accepts `default`, `none`, or a maximum redirect count"},
      {Value::string("ten"), "reqwest.redirect_policy() accepts `default`, `none`, or a maximum redirect count"},
  };
  for (const Case& c : cases) {
    libtest::CallOutcome out = libtest::call(vm, r, "redirect_policy", {c.arg});
    std::string got = out.message;
    if (out.ok) {
      const ReqwestBuilder& b = payload(out.value);
      got = std::string(b.redirect == ReqwestRedirect::Default ? "default" : b.redirect == ReqwestRedirect::None ? "none" : "limited") +
            " " + std::to_string(b.redirect_limit);
    }
    EXPECT_EQ(got, c.want) << c.arg.to_string();
  }
  EXPECT_EQ(payload(r).redirect, ReqwestRedirect::Default) << "the receiver is unchanged";
}

TEST(ReqwestBuilders, EachBuilderChangesOneFieldOfACopy) {
  Vm vm;
  const Value r = make(vm);
  auto b = [&](const char* name, std::vector<Value> args = {}) {
    libtest::CallOutcome out = libtest::call(vm, r, name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.message;
    return out.ok ? out.value : r;
  };
  EXPECT_EQ(payload(b("method", {Value::string("post")})).method, "POST");
  EXPECT_EQ(payload(b("method")).method, "GET");
  EXPECT_EQ(payload(b("timeout", {Value::integer(0)})).timeout_ms, std::nullopt);
  EXPECT_EQ(payload(b("timeout", {Value::integer(-5)})).timeout_ms, std::nullopt);
  EXPECT_EQ(payload(b("timeout", {Value::string("250")})).timeout_ms, std::optional<uint64_t>(250));
  EXPECT_EQ(payload(b("proxy", {Value::string("   ")})).proxy, std::nullopt);
  EXPECT_EQ(payload(b("proxy", {Value::string(" p:1")})).proxy, std::optional<std::string>(" p:1"));
  EXPECT_TRUE(payload(b("cookie_store")).cookie_store);
  EXPECT_FALSE(payload(b("cookie_store", {Value::integer(0)})).cookie_store);
  EXPECT_EQ(payload(b("query", {Value::string("a=1")})).query.size(), 0u);
  const Value twice = libtest::call(vm, b("query", {Value::object_from_map([] {
                                            ObjectMap m;
                                            m.insert(std::string("a"), Value::integer(1));
                                            return m;
                                          }())}),
                                    "query", {Value::object_from_map([] {
                                      ObjectMap m;
                                      m.insert(std::string("a"), Value::integer(2));
                                      return m;
                                    }())})
                          .value;
  const std::vector<std::pair<std::string, std::string>> both = {{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(payload(twice).query, both);
  EXPECT_EQ(payload(b("json")).body_text, "null");
  EXPECT_EQ(payload(b("body")).body_kind, ReqwestBodyKind::Text);
  EXPECT_EQ(libtest::call_text(vm, r, "form"), "ERROR: reqwest.form() requires an object argument");
  EXPECT_EQ(libtest::call_text(vm, r, "form", {Value::integer(1)}), "ERROR: The argument must be an object");
  EXPECT_EQ(libtest::call_text(vm, r, "multipart", {Value::integer(1)}),
            "ERROR: reqwest.multipart() requires an object argument");
  EXPECT_EQ(libtest::call_text(vm, r, "header"), "ERROR: reqwest.header() requires object or key/value parameters");
  EXPECT_EQ(libtest::call_text(vm, r, "nope"), "ERROR: reqwest has no method `nope`");
  const ReqwestBuilder& fresh = payload(r);
  EXPECT_EQ(fresh.method, "GET");
  EXPECT_EQ(fresh.body_kind, ReqwestBodyKind::None);
  EXPECT_TRUE(fresh.query.empty());
}

TEST(ReqwestBuilders, MultipartEntriesAreFilesOnlyWithAUsablePath) {
  Vm vm;
  auto obj = [](std::vector<std::pair<const char*, Value>> items) {
    ObjectMap m;
    for (auto& [k, v] : items) m.insert(std::string(k), std::move(v));
    return Value::object_from_map(std::move(m));
  };
  const Value parts = obj({{"t", Value::integer(5)},
                           {"f", obj({{"path", Value::string("a.txt")}, {"file_name", Value::null()}, {"mime", Value::string("")}})},
                           {"e", obj({{"path", Value::string("")}, {"x", Value::integer(1)}})}});
  libtest::CallOutcome out = libtest::call(vm, make(vm), "multipart", {parts});
  ASSERT_TRUE(out.ok) << out.message;
  const auto& m = payload(out.value).multipart;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].second.is_file);
  EXPECT_EQ(m[0].second.text, "5");
  EXPECT_TRUE(m[1].second.is_file);
  EXPECT_EQ(m[1].second.text, "a.txt");
  EXPECT_EQ(m[1].second.file_name, std::nullopt);
  EXPECT_EQ(m[1].second.mime, std::nullopt);
  EXPECT_FALSE(m[2].second.is_file);
}

}  // namespace
}  // namespace qx
