// Dynamic requests without a server: the intake's limits, the web object and
// its conversions, the job on real entry files, and the response built from
// a job's output.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "vm/compile_cache.h"
#include "web/intake.h"
#include "web/request_job.h"
#include "web/session.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Joins the names in the object's own entry order, so comparing the result checks the order of the
// members as well as their presence.
std::string keys_of(const Value& object) {
  std::string out;
  for (const auto& e : object.as_object().entries()) out += (out.empty() ? "" : ",") + e.key;
  return out;
}

// A missing member is reported without ending the test, and the static placeholder gives the
// caller something valid to refer to. Otherwise the reference points at what find() returned, so
// the object must outlive it; the tests keep the web object in a local for that reason.
const Value& member(const Value& object, std::string_view key) {
  const Value* v = object.as_object().find(key);
  EXPECT_NE(v, nullptr) << key;
  static const Value missing = Value::string("<missing>");
  return v ? *v : missing;
}

// Members go in as listed, so the nested object in the JSON test starts as z, B and must come out
// as B, z.
Value object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMap map;
  for (const auto& [k, v] : members) map.insert(k, v);
  return Value::object_from_map(std::move(map));
}

// ---- JSON both ways ----------------------------------------------------------

TEST(WebJson, SessionValuesReadBackAsJson) {
  // JSON has no number for NaN or an infinity, so the cases below expect null for both, inside an
  // array too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold. The row passes only if integers
  // are written without a detour through floating point.
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value::null(), "null"},
      {Value::empty(), "null"},
      {Value::integer(-9007199254740993), "-9007199254740993"},
      {Value::floating(1.5), "1.5"},
      {Value::floating(nan), "null"},
      {Value::floating(-inf), "null"},
      {Value::boolean(false), "false"},
      {Value::string("q\"\\\n"), "\"q\\\"\\\\\\n\""},
      {Value::array({Value::integer(1), Value::string("a"), Value::floating(nan)}), "[1,\"a\",null]"},
      // Members sorted by name, at every depth.
      {object_of({{"b", Value::integer(1)}, {"a", object_of({{"z", Value::null()}, {"B", Value::integer(2)}})}}),
       "{\"a\":{\"B\":2,\"z\":null},\"b\":1}"},
      // Other kinds travel as their display text.
      {Value::bytes({0x01, 0xff}), "\"01ff\""},
      {Value::native_function("header"), "\"native:header\""},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_response_json(c.value), c.json) << c.json;
}

TEST(WebJson, StoredSessionTextsBecomeValues) {
  // Empty text, text that does not parse and a JSON null all give an empty object, so a script can
  // read members of a new or damaged session. Other JSON keeps its own kind. 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer holds, so it becomes a Float and shows rounded
  // digits.
  const struct {
    const char* text;
    const char* shown;  // display text of the value
    Kind kind;
  } cases[] = {
      {"", "{}", Kind::Object},
      {"not json", "{}", Kind::Object},
      {"null", "{}", Kind::Object},
      {"5", "5", Kind::Int},
      {"2.5", "2.5", Kind::Float},
      {"9223372036854775808", "9223372036854776000", Kind::Float},
      {"\"s\"", "s", Kind::String},
      {"[true,null]", "[true,null]", Kind::Array},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}", Kind::Object},
  };
  // The kind is compared as well as the text, because display text alone does not tell the integer
  // 5 from the string "5".
  for (const auto& c : cases) {
    const Value v = session_value(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.to_string(), c.shown) << c.text;
  }
  // What the job writes back reads again as the same value.
  const Value v = session_value("{\"n\":[1,\"x\"],\"m\":{}}");
  // The members went in as n, m and come back as m, n: the value survives the round trip, the
  // order of the text does not.
  EXPECT_EQ(value_to_response_json(v), "{\"m\":{},\"n\":[1,\"x\"]}");
}

// ---- get, post and the web object --------------------------------------------

TEST(WebObject, QueryDecodingKeepsFirstPlaceAndLastValue) {
  // In a=1&b=2&a=3 the second a overwrites the value but not the position, giving a=3 before b=2.
  // Both %20 and + decode to a space, a name without "=" gets an empty string, and percent escapes
  // are decoded in names as well as values.
  const struct {
    const char* query;
    const char* shown;
  } cases[] = {
      {"", "{}"},
      {"a=1&b=2&a=3", "{\"a\":\"3\",\"b\":\"2\"}"},
      {"name=%41%20b+c&empty=&bare", "{\"name\":\"A b c\",\"empty\":\"\",\"bare\":\"\"}"},
      {"%C3%A9=%E2%82%AC", "{\"\xc3\xa9\":\"\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_object(c.query).to_string(), c.shown) << c.query;
}

// The query, the form, the cookies and the headers each hold a repeated name, so one request shows
// how every source settles duplicates. The job tests also start from it and rely on its session
// n=1 and its cookies c and d.
WebRequestData sample_request() {
  WebRequestData d;
  d.method = d.server_method = "POST";
  d.url = "a//b";
  d.query = "a=1&a=2";
  // Form values arrive already grouped by name, while the query is still raw text to be decoded.
  d.form_fields = {{"a", {"1", "2"}}, {"b", {""}}};
  d.cookies = {{"c", "1"}, {"d", "2"}, {"c", "3"}};
  d.session_text = "{\"n\":1}";
  d.version = "HTTP/1.1";
  d.scheme = "http";
  d.headers = {{"x-a", "1"}, {"host", "h"}, {"x-a", "2"}};
  d.local_addr = "socket://127.0.0.1:80";
  // A Unix socket peer has no IP address or port, which is what the null checks on ip and port
  // depend on.
  d.remote_addr = "unix:///tmp/s";
  return d;
}

TEST(WebObject, KeysMembersAndDecodedFields) {
  const Value web = web_request_object(sample_request());
  // The order is part of the check, since keys_of lists the members as they are stored.
  EXPECT_EQ(keys_of(web), "url,get,post,method,server,files,cookie,session,header,status_code,redirect,send_file");
  EXPECT_EQ(member(web, "url").to_string(), "a//b");
  // The same pairs: the query keeps the last value, the form keeps them all.
  EXPECT_EQ(member(web, "get").to_string(), "{\"a\":\"2\"}");
  // The shape depends on the count: two values for a become an array, the single value of b stays
  // a plain string, even when it is empty.
  EXPECT_EQ(member(web, "post").to_string(), "{\"a\":[\"1\",\"2\"],\"b\":\"\"}");
  // Cookies arrive as c=1, d=2, c=3. Like the query, c keeps its first place and takes its last
  // value.
  EXPECT_EQ(member(web, "cookie").to_string(), "{\"c\":\"3\",\"d\":\"2\"}");
  EXPECT_EQ(member(web, "session").to_string(), "{\"n\":1}");
  EXPECT_EQ(member(web, "files").to_string(), "{}");
  const Value& server = member(web, "server");
  EXPECT_EQ(keys_of(server), "method,version,scheme,headers,local_addr,remote_addr,ip,port");
  EXPECT_EQ(member(server, "headers").to_string(), "{\"x-a\":\"2\",\"host\":\"h\"}");
  // Not an IP client: no ip, no port.
  EXPECT_EQ(member(server, "ip").kind(), Kind::Null);
  EXPECT_EQ(member(server, "port").kind(), Kind::Null);
  // The four functions sit in the object as ordinary members, and as_string() on a native function
  // gives its name, so a function stored under the wrong key would show here.
  for (const char* f : {"header", "status_code", "redirect", "send_file"}) {
    EXPECT_EQ(member(web, f).kind(), Kind::NativeFunction) << f;
    EXPECT_EQ(member(web, f).as_string(), f);
  }
}

// ---- intake limits -----------------------------------------------------------

WebRequest request_with(std::initializer_list<std::pair<std::string, std::string>> headers) {
  // Insert adds a field instead of replacing one of the same name, so three "A" entries count as
  // three headers.
  WebRequest r;
  for (const auto& [k, v] : headers) r.headers.insert(k, v);
  return r;
}

TEST(WebIntake, HeaderCountSizeAndContentLength) {
  // The limits are small so that each can be hit exactly. All three are inclusive: 3 headers, 1024
  // header bytes and a declared body of 2048 bytes pass, and one more of any is refused.
  WebLimits limits;
  limits.header_count_limit = 3;
  limits.header_bytes_limit = 1024;
  limits.request_body_limit = 2048;
  // The size is the sum of names and values without separators: 3 + 1021 = 1024. Adding one "v"
  // makes the 1025 that the error text reports.
  const std::string big(1024 - 3, 'v');  // "X-B" + value: exactly the limit
  // For Content-Length, a trailing blank is tolerated, but a sign, an exponent or a number too
  // large for the integer type is refused as invalid. A value with a control byte is refused
  // without being quoted in the message.
  const struct {
    WebRequest req;
    const char* error;  // nullptr: passes
  } cases[] = {
      {request_with({{"A", "1"}, {"A", "2"}, {"A", "3"}}), nullptr},
      {request_with({{"A", "1"}, {"A", "2"}, {"A", "3"}, {"B", "4"}}),
       "Web request header count of 4 exceeds the limit of 3"},
      {request_with({{"X-B", big}}), nullptr},
      {request_with({{"X-B", big + "v"}}),
       "Web request headers have a total size of 1025 bytes, exceeding the 1024-byte limit"},
      {request_with({{"Content-Length", "12 "}}), nullptr},
      {request_with({{"Content-Length", "2048"}}), nullptr},
      {request_with({{"Content-Length", "2049"}}), "Web request body size of 2049 bytes exceeds the 2048-byte limit"},
      {request_with({{"Content-Length", "1e3"}}), "Web request Content-Length `1e3` is not a valid integer"},
      {request_with({{"Content-Length", "-1"}}), "Web request Content-Length `-1` is not a valid integer"},
      {request_with({{"Content-Length", "99999999999999999999"}}),
       "Web request Content-Length `99999999999999999999` is not a valid integer"},
      {request_with({{"Content-Length", "1\x01"}}), "Web request Content-Length is not valid text"},
  };
  for (const auto& c : cases) {
    // Only the request's headers are filled in here, so the body limit is judged by the declared
    // Content-Length.
    Result<void> r = check_request_limits(c.req, limits);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WebIntake, FormDecision) {
  // The media type is compared without regard to case, surrounding blanks or parameters after ";".
  // Being multipart is not enough, as multipart/mixed shows, and a control byte after an otherwise
  // matching type makes the answer false.
  const struct {
    const char* type;
    bool form;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Multipart/Form-Data; boundary=xyz", true},
      {" application/x-www-form-urlencoded ;charset=utf-8", true},
      {"application/json", false},
      {"multipart/mixed; boundary=x", false},
      {"", false},
      {"application/x-www-form-urlencoded\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_form_content_type(c.type), c.form) << c.type;
}

// ---- the job on entry files --------------------------------------------------

class WebJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs in parallel processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("qx-web-job-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run can leave a directory behind and process ids are reused, so old content is
    // cleared before the directory is created.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the source to main.qx, replacing the one from an earlier call, and returns a job for
  // it. A test that needs two scripts therefore has to run the first before it builds the second.
  WebRequestJob job(const std::string& source, WebRequestData data = {}) {
    const fs::path entry = dir_ / "main.qx";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the job can read it.
    std::ofstream(entry) << source;
    return WebRequestJob{dir_.string(), entry.string(), (dir_ / "uploads").string(), nullptr, std::move(data), {}};
  }

  fs::path dir_;
};

TEST_F(WebJobTest, BodyIsThePrintedTextElseTheReturnedValue) {
  // Printed text wins over a returned value, as "only" before 5 shows. Without output the value is
  // written as JSON, where null is "null" but a bare return gives an empty body. Members keep the
  // script's order here (b before a), unlike session JSON, which is sorted.
  const struct {
    const char* source;
    const char* body;
  } cases[] = {
      {"print \"hello \" + web.get.name\n", "hello x"},
      {"let a = 1\nreturn\n", ""},
      // The entry's value is that of its last statement.
      {"let a = 1\n", "1"},
      {"return [1, {b: 2, a: null}]\n", "[1,{\"b\":2,\"a\":null}]"},
      {"return null\n", "null"},
      {"print \"only\"\nreturn 5\n", "only"},
      {"println \"line\"\n", "line\n"},
  };
  // All rounds rewrite the same main.qx and neighbouring rows expect different bodies, so a
  // compiled script kept from the round before would fail the test.
  for (const auto& c : cases) {
    WebRequestData d;
    d.query = "name=x";
    Result<WebJobOutput> out = run_web_request_script(job(c.source, std::move(d)));
    ASSERT_TRUE(out) << c.source << ": " << out.error();
    EXPECT_EQ(out->body, c.body) << c.source;
  }
}

TEST_F(WebJobTest, FailureTextHoldsTheOutputThenTheError) {
  Result<WebJobOutput> out = run_web_request_script(job("print \"word\"\nthrow \"bad\"\n"));
  ASSERT_FALSE(out);
  // rfind with position 0 can match only at the start, so this reads as "starts with". The script
  // printed "word" without a line end, which means the failure text supplied the newline.
  EXPECT_EQ(out.error().rfind("word\n", 0), 0u) << out.error();
  EXPECT_NE(out.error().find("bad"), std::string::npos) << out.error();
  // Exactly one newline separates the output from the error; a blank line between them would be
  // found here.
  EXPECT_EQ(out.error().find("word\n\n"), std::string::npos) << out.error();
}

TEST_F(WebJobTest, RefusalsOfTheRequestContext) {
  const struct {
    const char* source;
    std::string expected;  // a part of the failure text
  } cases[] = {
      {"# TPL\nhello\n", ":1:1: The web entry file must be a regular QX script"},
      {"sleep(60000)\n",
       "sleep() allows up to 30000 milliseconds in a web request context, currently 60000 milliseconds"},
      {"set_timeout(fn() {}, 1)\n", "web request"},
      {"pause()\n", "cannot wait for terminal input in the context of a web request"},
  };
  for (const auto& c : cases) {
    Result<WebJobOutput> out = run_web_request_script(job(c.source));
    ASSERT_FALSE(out) << c.source;
    EXPECT_NE(out.error().find(c.expected), std::string::npos) << c.source << ": " << out.error();
  }
}

TEST_F(WebJobTest, ResponseSettingsCookiesAndSessionReadBack) {
  // The script starts from session n=1 and the cookies c=3 and d=2, which the expected values
  // below build on.
  WebRequestData d = sample_request();
  Result<WebJobOutput> out = run_web_request_script(job(
      "header(\"X-One\", 1)\nheader({\"X-Two\": \"b\", \"X-One\": \"again\"})\nstatus_code(301)\n"
      "web.redirect(\"/next\")\nweb.cookie.e = 5\nweb.cookie.delete(\"d\")\n"
      "web.session = {n: web.session.n + 1, f: 1.5}\n",
      std::move(d)));
  ASSERT_TRUE(out) << out.error();
  // X-One is set twice, first alone and then through an object. It keeps its first place with the
  // later value, so it still comes before X-Two.
  EXPECT_EQ(out->headers, (std::vector<std::pair<std::string, std::string>>{{"X-One", "again"}, {"X-Two", "b"}}));
  // The job reports both the status and the redirect as the script left them. Choosing between
  // them is the work of build_web_response.
  EXPECT_EQ(out->status, 301);
  EXPECT_EQ(out->redirect, "/next");
  EXPECT_FALSE(out->send_file);
  ASSERT_TRUE(out->cookies);
  // c was not touched, d was deleted, and the number 5 given to e comes back as text.
  EXPECT_EQ(*out->cookies, (std::vector<std::pair<std::string, std::string>>{{"c", "3"}, {"e", "5"}}));
  // n is 1 + 1 = 2, and f moves before n because session JSON sorts its members.
  EXPECT_EQ(out->session_json, "{\"f\":1.5,\"n\":2}");

  // send_file clears the redirect; a replaced `web` leaves no cookies and a null session.
  out = run_web_request_script(job("redirect(\"/x\")\nsend_file(\"f.txt\")\nweb = 5\n", sample_request()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->redirect);
  // The script gave a relative name, and the output holds it resolved against the job's directory.
  EXPECT_EQ(out->send_file, (dir_ / "f.txt").string());
  EXPECT_FALSE(out->cookies);
  EXPECT_EQ(out->session_json, "null");
}

TEST_F(WebJobTest, AnOldEntryFileIsCompiledOnce) {
  WebRequestJob first = job("print \"v\"\n");
  // Older than the cache's two-second trust window: a hit needs no re-read.
  const timeval old[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ASSERT_EQ(::utimes(first.entry.c_str(), old), 0);
  // Earlier tests on this thread may already have compiled scripts, so the counters are compared
  // by difference. This has to be a copy taken before the two runs.
  const CacheStats before = CacheStats::for_thread();
  ASSERT_TRUE(run_web_request_script(first));
  ASSERT_TRUE(run_web_request_script(first));
  const CacheStats& after = CacheStats::for_thread();
  // The first run misses and compiles, the second finds that result, so each counter grows by one
  // while the number of fingerprint checks stays where it was.
  EXPECT_EQ(after.compiled_file_misses, before.compiled_file_misses + 1);
  EXPECT_EQ(after.compiled_file_hits, before.compiled_file_hits + 1);
  EXPECT_EQ(after.compiled_file_fingerprint_checks, before.compiled_file_fingerprint_checks);
}

// ---- the response ------------------------------------------------------------

std::vector<std::string> set_cookies(const Exchange& ex) { return ex.res.cookies; }

std::string header(const Exchange& ex, std::string_view name) {
  auto it = ex.res.headers.find(name);
  return it == ex.res.headers.end() ? "<none>" : std::string(it->value());
}

TEST(WebResponse, BodyLimitHeadersStatusAndRedirect) {
  WebLimits limits;
  limits.response_body_limit = 1024;
  {
    Exchange ex;
    WebJobOutput out;
    // Exactly at the limit, which still passes; the byte appended further down makes 1025 and is
    // refused.
    out.body = std::string(1024, 'x');
    ASSERT_TRUE(build_web_response(ex, out, limits));
    EXPECT_EQ(ex.res.body.size(), 1024u);
    EXPECT_EQ(ex.res.status_code(), 200u);
    EXPECT_EQ(header(ex, "Server"), "QX");
    EXPECT_EQ(header(ex, "Content-Type"), "text/html; charset=utf-8");
    out.body += 'x';
    Result<void> r = build_web_response(ex, out, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Web response body size of 1025 bytes exceeds the 1024-byte limit");
  }
  {
    // The script's headers replace the fixed ones, case-insensitively; a redirect beats the status.
    Exchange ex;
    WebJobOutput out;
    out.headers = {{"content-type", "application/json"}, {"Server", "mine"}};
    out.status = 301;
    out.redirect = "/elsewhere?a=1";
    ASSERT_TRUE(build_web_response(ex, out, limits));
    EXPECT_EQ(header(ex, "Content-Type"), "application/json");
    EXPECT_EQ(header(ex, "Server"), "mine");
    // The script asked for 301, but a redirect is answered with 302 whatever status was set.
    EXPECT_EQ(ex.res.status_code(), 302u);
    EXPECT_EQ(header(ex, "Location"), "/elsewhere?a=1");
  }
  // Line breaks, NUL, 0x7f and other control characters are refused in a value, because a line
  // break would start a header of its own. The NUL row passes an explicit length of 3, since a
  // plain literal would end at the "a". The redirect URL is checked in the same way, as it becomes
  // the Location header.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> redirect;
    const char* error_prefix;
  } refused[] = {
      {{{"bad name", "v"}}, std::nullopt, "Invalid response header `bad name`: "},
      {{{"", "v"}}, std::nullopt, "Invalid response header ``: "},
      {{{"X", "a\r\nInjected: 1"}}, std::nullopt, "Invalid value for response header `X`: "},
      {{{"X", "a\x7f"}}, std::nullopt, "Invalid value for response header `X`: "},
      {{{"X", "a\x01"}}, std::nullopt, "Invalid value for response header `X`: "},
      {{{"X", std::string("a\0b", 3)}}, std::nullopt, "Invalid value for response header `X`: "},
      {{}, "/a\nSet-Cookie: x=1", "Invalid redirect URL `/a\nSet-Cookie: x=1`: "},
  };
  for (const auto& c : refused) {
    Exchange ex;
    WebJobOutput out;
    out.headers = c.headers;
    out.redirect = c.redirect;
    Result<void> r = build_web_response(ex, out, limits);
    ASSERT_FALSE(r) << c.error_prefix;
    // Only the start is compared: it names the offending header or URL, and the reason after the
    // colon is left open.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_TRUE(ex.res.cookies.empty());
    EXPECT_EQ(ex.ctx.get<SessionData>(), nullptr);  // no session after a failed step
  }
  // A tab is allowed in a value.
  Exchange ex;
  WebJobOutput out;
  out.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(build_web_response(ex, out, limits));
}

TEST(WebResponse, CookiesAreExpiredOrResentWithoutAttributes) {
  Exchange ex;
  // The script's final cookies are compared with these. b is missing from them, so it is expired;
  // a and the new n are sent. The two qx.session names are treated apart from the script's own
  // cookies.
  ex.req.headers.insert(http::field::cookie, "a=1; b=2; qx.session.id=zzz; qx.session=old");
  WebJobOutput out;
  out.cookies = {{"a", "1"}, {"n", "new"}, {"qx.session.id", "forged"}};
  ASSERT_TRUE(build_web_response(ex, out, WebLimits{}));
  const std::vector<std::string> lines = set_cookies(ex);
  // Four lines: two expiries first, then the two cookies sent. qx.session.id appears in neither
  // group, although the request carried it and the script tried to set it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("b=; Expires=", 0), 0u) << lines[0];
  // The script's cookie b is expired without a Path, whereas the old qx.session cookie below is
  // expired for "/".
  EXPECT_EQ(lines[0].find("Path"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("qx.session=; Expires=", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; Path=/"), std::string::npos);
  EXPECT_EQ(lines[2], "a=1");
  EXPECT_EQ(lines[3], "n=new");
  // Absent cookies: nothing is added or removed.
  Exchange untouched;
  untouched.req.headers.insert(http::field::cookie, "a=1");
  ASSERT_TRUE(build_web_response(untouched, WebJobOutput{}, WebLimits{}));
  EXPECT_TRUE(untouched.res.cookies.empty());
}

TEST(WebResponse, CookiesFromRequestDataCannotInjectAttributesOrHeaders) {
  // A name may not hold a blank, ";" or "=". A value may not hold a blank, a comma, a semicolon, a
  // quote, a backslash or a line break, any of which could end it early or add an attribute. The
  // percent escape in the first row is accepted as it is.
  const struct {
    const char* name;
    const char* value;
    const char* error_prefix;  // nullptr: accepted
  } cases[] = {
      {"a", "plain-value_1.%2F", nullptr},
      {"a b", "v", "Invalid response cookie `a b`: "},
      {"a;b", "v", "Invalid response cookie `a;b`: "},
      {"a=b", "v", "Invalid response cookie `a=b`: "},
      {"a", "x; Path=/admin", "Invalid value for response cookie `a`: "},
      {"a", "x\r\nSet-Cookie: y=1", "Invalid value for response cookie `a`: "},
      {"a", "x y", "Invalid value for response cookie `a`: "},
      {"a", "\"q\"", "Invalid value for response cookie `a`: "},
      {"a", "x,y", "Invalid value for response cookie `a`: "},
      {"a", "x\\y", "Invalid value for response cookie `a`: "},
  };
  for (const auto& c : cases) {
    // The request carries no cookies here, so each pair counts as set by the script and has to
    // pass the checks.
    Exchange ex;
    WebJobOutput out;
    out.cookies = std::vector<std::pair<std::string, std::string>>{{c.name, c.value}};
    Result<void> r = build_web_response(ex, out, WebLimits{});
    if (!c.error_prefix) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name << "=" << c.value;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

// The browser's own cookies of the host, as they came: never a failure,
// never written back; the same values set by the script are refused.
TEST(WebResponse, UnchangedRequestCookiesThatCannotBeWrittenBackStayWithTheBrowser) {
  // The cookies are spread over two Cookie headers with another header between them. q comes from
  // the second, so reading just the first would make it look like a cookie set by the script and
  // refuse it.
  Exchange ex;
  ex.req.headers.insert(http::field::cookie, "sp=a b; _ga=GA1.2.3,4; pref=a\\b; ok=1");
  ex.req.headers.insert(http::field::host, "h");
  ex.req.headers.insert(http::field::cookie, "q=a\"b");
  WebJobOutput out;
  out.cookies = {{"sp", "a b"}, {"_ga", "GA1.2.3,4"}, {"pref", "a\\b"}, {"ok", "1"}, {"q", "a\"b"}};
  ASSERT_TRUE(build_web_response(ex, out, WebLimits{}));
  // All five values equal those of the request. The four that cannot be written back are skipped
  // without an error, and ok=1 is sent again.
  EXPECT_EQ(set_cookies(ex), std::vector<std::string>{"ok=1"});
  (*out.cookies)[0].second = "c d";  // changed by the script
  Exchange changed;
  // A new exchange with the same request headers: sp is now "c d" against the browser's "a b", so
  // it no longer counts as unchanged and its blank makes the build fail.
  changed.req.headers = ex.req.headers;
  Result<void> r = build_web_response(changed, out, WebLimits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Invalid value for response cookie `sp`: ", 0), 0u) << r.error();
}

TEST(WebResponse, InformationalStatusCannotEndTheRequest) {
  // Both ends of the 1xx range are covered, 100 and 199. Such a status announces a later answer,
  // so the client would go on waiting for one.
  for (uint16_t code : {100, 101, 103, 199}) {
    Exchange ex;
    WebJobOutput out;
    out.status = code;
    Result<void> r = build_web_response(ex, out, WebLimits{});
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error(), "Invalid HTTP status code `" + std::to_string(code) +
                             "`: an informational status cannot be the final answer");
  }
  Exchange ex;
  WebJobOutput out;
  // The same 100 is harmless beside a redirect, because the redirect replaces the status before it
  // could be refused.
  out.status = 100;
  out.redirect = "/x";
  ASSERT_TRUE(build_web_response(ex, out, WebLimits{}));
  EXPECT_EQ(ex.res.status_code(), 302u);
}

TEST(WebResponse, SessionIsStoredAsANewChangedSession) {
  Exchange ex;
  SessionData arrived;
  arrived.loaded = true;
  arrived.issued_at = 1234;
  // The script's whole session is kept as one JSON text under a single key, not as one entry per
  // member.
  arrived.set("__qx_session_json", "{\"n\":1}");
  ex.ctx.insert(arrived);
  WebJobOutput out;
  out.session_json = "{\"n\":2}";
  ASSERT_TRUE(build_web_response(ex, out, WebLimits{}));
  // Looked up again after the build, because the response step puts its own session into the
  // context. It must carry the new text and the changed mark but keep the old issue time.
  const SessionData* s = ex.ctx.get<SessionData>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->changed);
  ASSERT_NE(s->get("__qx_session_json"), nullptr);
  EXPECT_EQ(*s->get("__qx_session_json"), "{\"n\":2}");
  EXPECT_EQ(s->issued_at, 1234);  // still ends a day after it began
}

TEST(WebResponse, SendFileIgnoresTheBodyAndAnswersForTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("qx-web-send-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f.txt") << "file text";
  WebLimits limits;
  limits.response_body_limit = 1024;
  WebJobOutput out;
  // Four times the limit of 1024, so the build would fail if the printed text were still measured
  // when a file is sent.
  out.body = std::string(4096, 'p');  // over the limit, but not measured
  out.send_file = (dir / "f.txt").string();
  Exchange ex;
  ASSERT_TRUE(build_web_response(ex, out, limits));
  EXPECT_EQ(ex.res.status_code(), 200u);
  // The file may be held open for sending or already read into the body; both are accepted, but
  // the printed text must not appear.
  EXPECT_TRUE(ex.res.body.empty() || ex.res.body == "file text");
  EXPECT_TRUE(ex.res.file || ex.res.body == "file text");
  EXPECT_EQ(header(ex, "Content-Type"), "text/plain; charset=utf-8");

  out.send_file = (dir / "missing.txt").string();
  Exchange missing;
  // A file that does not exist is no build error: the call succeeds and the answer is a 404 with
  // an empty body, again without the printed text.
  ASSERT_TRUE(build_web_response(missing, out, limits));
  EXPECT_EQ(missing.res.status_code(), 404u);
  EXPECT_TRUE(missing.res.body.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
