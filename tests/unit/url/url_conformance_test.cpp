// The URL parser against the web platform test suite's URL data: every case
// of urltestdata.json that does not depend on a base URL, the domain-to-ASCII
// cases, the percent-encoding cases and the username/password setter cases.
// Differences that follow from our choices are listed with their reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "url/url.h"
#include "value/json.h"
#include "value/value.h"

namespace qx {
namespace {

const std::filesystem::path kDir = QX_WPT_URL_DIR;
const std::string kMissing = "URL test data not found: " + kDir.string() +
                             " (the shared test data belongs beside the work tree; or configure with"
                             " -DQX_WPT_URL_DIR=<folder>)";

Value read_json(const char* name) {
  std::ifstream in(kDir / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto v = json_parse_value(s.str());
  EXPECT_TRUE(v.ok()) << name;
  return v.ok() ? std::move(v).value() : Value();
}

std::string field(const Value& object, std::string_view key) {
  const Value* v = object.as_object().find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
bool has(const Value& object, std::string_view key) { return object.as_object().find(key) != nullptr; }
bool is_null_field(const Value& object, std::string_view key) {
  const Value* v = object.as_object().find(key);
  return v && v->is_null();
}

// The record as the suite describes URLs (the standard's URL object getters).
std::map<std::string, std::string> getters(const UrlRecord& u) {
  const std::string port = u.port ? std::to_string(*u.port) : "";
  const std::string host = u.host.value_or("");
  return {
      {"href", serialize_url(u)},
      {"origin", url_origin(u)},
      {"protocol", u.scheme + ":"},
      {"username", u.username},
      {"password", u.password},
      {"host", port.empty() ? host : host + ":" + port},
      {"hostname", host},
      {"port", port},
      {"pathname", u.path},
      {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
      {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
  };
}

// The scheme the parser would read from the input, lower-cased, or "".
std::string leading_scheme(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  std::string scheme;
  for (size_t i = b; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return scheme;
    if (!(alpha || (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return "";
    scheme += static_cast<char>(alpha && c < 'a' ? c + 32 : c);
  }
  return "";
}

// A case with a base URL gives the same result without it when the input has
// a scheme of its own and the parser would not take anything from the base:
// the base is read only for an input without scheme, and for a special scheme
// (file: included) that equals the base's.
bool base_independent(const std::string& input, const std::string& base) {
  const std::string scheme = leading_scheme(input);
  if (scheme.empty()) return false;
  return !(scheme == leading_scheme(base) && is_special_scheme(scheme));
}

std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Hosts where libidn2 (IDNA2008 rules, its own Unicode tables) and UTS #46,
// which the suite follows, disagree. `ours` is what this parser gives: empty
// for a refusal.
struct IdnaDifference {
  const char* input;
  const char* ours;
  const char* reason;
};
const IdnaDifference kIdnaDifferences[] = {
    {"a\u2020--", "", "\"--\" in the third and fourth positions of a non-ASCII label"},
    {"-\u2020", "", "a non-ASCII label starting with \"-\""},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", "",
     "a non-ASCII label longer than 63 bytes"},
    {"www.lookout\u2027net", "", "a symbol (hyphenation point)"},
    {"\u2665.net", "", "a symbol (heart)"},
    {"%e2%98%83", "", "a symbol (snowman)"},
    {"look\u180eout.net", "", "a format character UTS #46 ignores"},
    {"look\u206bout.net", "", "a format character UTS #46 ignores"},
    {"\u04c0.com", "", "a letter UTS #46 maps to its lower case, disallowed in IDNA2008"},
    {"\u2183.com", "", "a letter UTS #46 maps to its lower case, disallowed in IDNA2008"},
    {"\U0002f868.com", "", "a compatibility ideograph UTS #46 maps, disallowed in IDNA2008"},
    {"\u1e9e.com", "ss.com", "capital sharp s: libidn2's older table maps it to \"ss\""},
    {"\u1e9e.foo.com", "ss.foo.com", "capital sharp s: libidn2's older table maps it to \"ss\""},
};

// Whether a URL's host is listed above; then checks that it gives what is listed.
bool known_idna_difference(const std::string& url, const std::string& host, const Result<UrlRecord>& parsed) {
  for (const auto& d : kIdnaDifferences) {
    if (host != d.input) continue;
    if (*d.ours == '\0') EXPECT_FALSE(parsed.ok()) << "listed as refused (" << d.reason << ") but accepted: " << url;
    else EXPECT_EQ(parsed.ok() ? parsed->host.value_or("") : parsed.error(), d.ours) << url << ": " << d.reason;
    return true;
  }
  return false;
}

TEST(UrlConformance, UrlTestData) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int total = 0, relative = 0, passed = 0, differing = 0;
  for (const Value& c : data.as_array().items) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string input = field(c, "input");
    if (!is_null_field(c, "base") && has(c, "base") && !base_independent(input, field(c, "base"))) {
      ++relative;
      continue;
    }
    auto parsed = parse_url(input);
    if (const size_t slashes = input.find("://"); slashes != std::string::npos &&
        known_idna_difference(input, input.substr(slashes + 3), parsed)) {
      ++differing;
      continue;
    }
    const Value* failure = c.as_object().find("failure");
    if (failure && failure->is_truthy()) {
      EXPECT_FALSE(parsed.ok()) << "should fail: " << show(input) << " gave " << serialize_url(*parsed);
      if (!parsed.ok()) ++passed;
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << "should parse: " << show(input) << ": " << parsed.error();
      continue;
    }
    bool same = true;
    for (const auto& [key, got] : getters(*parsed)) {
      if (!has(c, key)) continue;  // the suite leaves some origins unspecified
      if (got != field(c, key)) {
        same = false;
        ADD_FAILURE() << show(input) << ": " << key << " is `" << show(got) << "`, expected `"
                      << show(field(c, key)) << "`";
      }
    }
    if (same) ++passed;
  }
  std::printf("urltestdata.json: %d cases, %d relative to a base (skipped), %d run: %d passed, %d listed IDNA "
              "differences\n", total, relative, total - relative, passed, differing);
  EXPECT_GT(passed, 500);
}

TEST(UrlConformance, DomainToAscii) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("toascii.json");
  int run = 0, passed = 0, differing = 0;
  for (const Value& c : data.as_array().items) {
    if (!c.is_object()) continue;
    ++run;
    const std::string input = field(c, "input");
    auto parsed = parse_url("https://" + input + "/x");
    if (known_idna_difference(input, input, parsed)) {
      ++differing;
      continue;
    }
    if (is_null_field(c, "output")) {
      EXPECT_FALSE(parsed.ok()) << "should fail: " << show(input) << " gave " << serialize_url(*parsed);
      if (!parsed.ok()) ++passed;
      continue;
    }
    const std::string expected = field(c, "output");
    if (!parsed.ok()) {
      ADD_FAILURE() << "should give " << expected << ": " << show(input) << ": " << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed->host.value_or(""), expected) << show(input);
    EXPECT_EQ(parsed->path, "/x") << show(input);
    if (parsed->host.value_or("") == expected) ++passed;
  }
  std::printf("toascii.json: %d cases, %d passed, %d listed IDNA differences\n", run, passed, differing);
}

TEST(UrlConformance, PercentEncoding) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("percent-encoding.json");
  int run = 0;
  for (const Value& c : data.as_array().items) {
    if (!c.is_object()) continue;
    const std::string input = field(c, "input");
    const std::string expected = field(*c.as_object().find("output"), "utf-8");
    auto parsed = parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(parsed.ok()) << show(input);
    EXPECT_EQ(parsed->query.value_or("?"), expected) << show(input);
    EXPECT_EQ(parsed->fragment.value_or("?"), expected) << show(input);
    ++run;
  }
  EXPECT_GT(run, 0);
}

TEST(UrlConformance, CredentialSetters) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("setters_tests.json");
  int run = 0;
  for (const char* setter : {"username", "password"}) {
    for (const Value& c : data.as_object().find(setter)->as_array().items) {
      auto parsed = parse_url(field(c, "href"));
      ASSERT_TRUE(parsed.ok()) << field(c, "href");
      UrlRecord u = std::move(parsed).value();
      const std::string value = field(c, "new_value");
      if (std::string_view(setter) == "username") url_set_username(u, value);
      else url_set_password(u, value);
      const Value& expected = *c.as_object().find("expected");
      for (const auto& [key, got] : getters(u)) {
        if (!has(expected, key)) continue;
        EXPECT_EQ(got, field(expected, key)) << setter << " " << field(c, "href") << " " << key;
      }
      ++run;
    }
  }
  EXPECT_GT(run, 20);
}

}  // namespace
}  // namespace qx
