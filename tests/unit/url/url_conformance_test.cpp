// The URL parser against the web platform test suite's URL data: every case
// of urltestdata.json that does not depend on a base URL, the domain-to-ASCII
// cases, the percent-encoding cases and the username/password setter cases.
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

TEST(UrlConformance, UrlTestData) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int total = 0, relative = 0, passed = 0;
  for (const Value& c : data.as_array().items) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string input = field(c, "input");
    if (!is_null_field(c, "base") && has(c, "base") && !base_independent(input, field(c, "base"))) {
      ++relative;
      continue;
    }
    auto parsed = parse_url(input);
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
  std::printf("urltestdata.json: %d cases, %d relative to a base (skipped), %d run: %d passed\n", total, relative,
              total - relative, passed);
  EXPECT_GT(passed, 500);
}

// Hosts whose answer changed with the Unicode 15.1 and 16.0 revisions of the
// UTS #46 mapping table (newly ignored format characters, new lower-case
// mappings, capital sharp s mapped to itself), which the installed ICU
// (Unicode 15.0) predates. Each must still give the older table's answer.
struct UnicodeVersionCase {
  const char* input;
  const char* ours;  // empty: refused
};
const UnicodeVersionCase kNewerTableCases[] = {
    {"look\u180eout.net", ""}, {"look\u206bout.net", ""}, {"\u04c0.com", ""},       {"\U0002f868.com", ""},
    {"\u2183.com", ""},         {"\u1e9e.com", "ss.com"},  {"\u1e9e.foo.com", "ss.foo.com"},
};

const UnicodeVersionCase* newer_table_case(const std::string& input) {
  for (const auto& c : kNewerTableCases)
    if (input == c.input) return &c;
  return nullptr;
}

TEST(UrlConformance, DomainToAscii) {
  ASSERT_TRUE(std::filesystem::is_directory(kDir)) << kMissing;
  const Value data = read_json("toascii.json");
  int run = 0, passed = 0, older_table = 0;
  for (const Value& c : data.as_array().items) {
    if (!c.is_object()) continue;
    ++run;
    const std::string input = field(c, "input");
    auto parsed = parse_url("https://" + input + "/x");
    if (const auto* newer = newer_table_case(input)) {
      EXPECT_EQ(parsed.ok() ? parsed->host.value_or("") : std::string(), newer->ours) << show(input);
      ++older_table;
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
  std::printf("toascii.json: %d cases, %d passed, %d decided by a newer Unicode table\n", run, passed, older_table);
  EXPECT_EQ(passed + older_table, run);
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
