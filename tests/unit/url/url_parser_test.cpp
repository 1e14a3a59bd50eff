// The URL parser by behaviour: each table row is an input and the URL text
// (or the refusal) it must give, with the parts the row is about.
#include <gtest/gtest.h>

#include <string>

#include "url/url.h"

namespace qx {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: refused, with `error` as the description
  const char* host = nullptr;
  const char* path = nullptr;
};

void check(const Case& c) {
  auto r = parse_url(c.input);
  if (!c.href) {
    EXPECT_FALSE(r.ok()) << c.input << " gave " << (r.ok() ? serialize_url(*r) : "");
    return;
  }
  ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
  EXPECT_EQ(serialize_url(*r), c.href) << c.input;
  if (c.host) {
    EXPECT_EQ(r->host.value_or("<none>"), c.host) << c.input;
  }
  if (c.path) {
    EXPECT_EQ(r->path, c.path) << c.input;
  }
}

TEST(UrlParser, SpecialSchemesAndCleaning) {
  const Case cases[] = {
      {"HTTP://EXAMPLE.com:80/", "http://example.com/", "example.com"},
      {"https://h:443/", "https://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ws://h:80", "ws://h/"},
      {"ftp://h:21/x", "ftp://h/x"},
      {"http://h:8080", "http://h:8080/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:/", "http://h/"},
      {"foo://h:80/", "foo://h:80/"},  // only special schemes have default ports
      {" \x01 http://h/ \x1f ", "http://h/"},
      {"ht\ttp://h\n/a\rb", "http://h/ab"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"http:///h", "http://h/"},
      {"foo:\\\\h", "foo:\\\\h", nullptr, "\\\\h"},  // backslashes are special-only
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/x", "missing scheme"},
      {"1http://h/", "missing scheme"},
      {"", "missing scheme"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://[::1", "unclosed IPv6 address"},
      {"http://[::1/", "unclosed IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a b/", "invalid character in host"},
      {"http://a<b/", "invalid character in host"},
      {"http://%25/", "invalid character in host"},
      {"foo://a b/", "invalid character in host"},
      {"http://", "missing host"},
      {"http://:80/", "missing host"},
      {"foo://:80/", "missing host"},
      {"http://user@/", "credentials without a host"},
      {"http://\xef\xbf\xbd.us/", "invalid domain name"},      // U+FFFD is disallowed
      {"http://a\xe2\x80\x8d" "b.us/", "invalid domain name"},  // a joiner out of context
  };
  for (const auto& [input, message] : cases) {
    auto r = parse_url(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), message) << input;
  }
}

TEST(UrlParser, DotSegments) {
  const Case cases[] = {
      {"http://h/a/../b", "http://h/b", nullptr, "/b"},
      {"http://h/a/./b/.", "http://h/a/b/"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E", "http://h/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/..?q", "http://h/?q"},
      {"http://h/.../x", "http://h/.../x"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"foo://h/a/../b", "foo://h/b"},
      {"foo:/.//x", "foo:/.//x", nullptr, "//x"},  // "/." keeps the empty segment from reading as a host
      {"foo:/a/..//x", "foo:/.//x"},
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, PercentEncodeSets) {
  const Case cases[] = {
      {"http://h/a b\"<>`{}^|?q", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|?q"},
      {"http://h/?a b\"#<>'", "http://h/?a%20b%22#%3C%3E'"},
      {"http://h/?'", "http://h/?%27"},        // special query set
      {"foo://h/?'", "foo://h/?'"},            // plain query set
      {"http://h/#a b`\"<>#", "http://h/#a%20b%60%22%3C%3E#"},
      {"http://h/%zz%41", "http://h/%zz%41"},  // escapes are kept as written
      {"http://h/\xc3\xbc", "http://h/%C3%BC"},
      {"http://h/\xff", "http://h/%EF%BF%BD"},  // invalid UTF-8 becomes U+FFFD
      {"http://h/?\x7f", "http://h/?%7F"},
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, Credentials) {
  const Case cases[] = {
      {"http://User:Pa%20ss@h/", "http://User:Pa%20ss@h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://:@h/", "http://h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://a b:c d@h/", "http://a%20b:c%20d@h/"},
      {"http://a/b@h/", "http://a/b@h/", "a", "/b@h/"},  // "@" after the authority is path
      {"foo://u:p@h/", "foo://u:p@h/"},
  };
  for (const Case& c : cases) check(c);
  auto r = parse_url("http://a:b@h/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->username, "a");
  EXPECT_EQ(r->password, "b");
}

TEST(UrlParser, Ipv4Forms) {
  const Case cases[] = {
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.09/", nullptr},    // "09" is neither octal nor a name
      {"http://1.2.3.4.5/", nullptr},   // too many parts
      {"http://256.1.1.1/", nullptr},
      {"http://1..2/", nullptr},
      {"http://1.2.3.4z/", "http://1.2.3.4z/", "1.2.3.4z"},  // the last label is no number
      {"http://a.0x1g/", "http://a.0x1g/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", nullptr},
      {"http://99999999999999999999999/", nullptr},
      {"foo://0x7f.1/", "foo://0x7f.1/", "0x7f.1"},  // opaque hosts are not addresses
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, Ipv6) {
  const Case cases[] = {
      {"http://[::1]/", "http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},  // the longest zero run
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},  // the first of equal runs
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // a single zero stays
      {"http://[::]/", "http://[::]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"foo://[::1]/", "foo://[::1]/"},
      {"http://[::1:]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::1.2.3.256]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[]/", nullptr},
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, Domains) {
  const Case cases[] = {
      {"http://M\xc3\xbcnchen.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"http://%4D%c3%bcnchen.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},  // non-transitional: ß stays
      {"http://a\xe3\x80\x82" "b/", "http://a.b/"},  // ideographic full stop
      {"http://XN--abc/", "http://xn--abc/"},  // all-ASCII names are only lower-cased
      {"http://xn--mnchen-3ya.\xc3\xbc/", "http://xn--mnchen-3ya.xn--tda/"},
      {"http://xn--a.\xc3\xbc/", nullptr},  // with IDNA processing the A-label is checked
      {"http://xn--ab.\xc3\xbc/", nullptr},
      {"http://\xef\xbc\x85/", nullptr},  // fullwidth percent sign
      {"http://ex%00ample/", nullptr},
      {"http://-x.y_z/", "http://-x.y_z/"},
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, OpaqueHostsAndPaths) {
  const Case cases[] = {
      {"mailto:x", "mailto:x", "<none>", "x"},
      {"mailto:A B@c?subject=x y", "mailto:A B@c?subject=x%20y"},
      {"data:text/plain,a\x01" "b", "data:text/plain,a%01b"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"foo:a  ?q", "foo:a %20?q"},  // a space before "?" is escaped
      {"foo:a  x", "foo:a  x"},
      {"foo://H%41\xc3\xbc/", "foo://H%41%C3%BC/", "H%41%C3%BC"},  // no lower-casing, no decoding
      {"foo://", "foo://", ""},
      {"foo:///x", "foo:///x", ""},
      {"foo:/x", "foo:/x", "<none>", "/x"},
      {"sc://%/", "sc://%/", "%"},
  };
  for (const Case& c : cases) check(c);
  auto r = parse_url("mailto:x");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->opaque_path);
  EXPECT_FALSE(r->host.has_value());
}

TEST(UrlParser, FileUrls) {
  const Case cases[] = {
      {"file:///etc/x", "file:///etc/x", "", "/etc/x"},
      {"file:/etc/x", "file:///etc/x"},
      {"file:etc", "file:///etc"},
      {"file://localhost/x", "file:///x", ""},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://Host/x", "file://host/x", "host"},
      {"file:///C|/a", "file:///C:/a"},
      {"file://C|/a", "file:///C:/a", ""},  // a drive letter is no host
      {"file:c:\\a\\..\\..\\b", "file:///c:/b"},  // ".." stops at the drive letter
      {"file:///c:/..", "file:///c:/"},
      {"file:///a/C|/b", "file:///a/C|/b"},  // only the first segment is a drive
      {"file:?q#f", "file:///?q#f"},
      {"file:", "file:///"},
      {"file://h:1/", nullptr},  // no port in file: URLs
  };
  for (const Case& c : cases) check(c);
}

TEST(UrlParser, QueryAndFragmentPresence) {
  auto a = parse_url("http://h/p?#");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->query, std::optional<std::string>(""));
  EXPECT_EQ(a->fragment, std::optional<std::string>(""));
  EXPECT_EQ(serialize_url(*a), "http://h/p?#");
  EXPECT_EQ(serialize_url(*a, true), "http://h/p?");
  auto b = parse_url("http://h/p");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->query.has_value());
  EXPECT_FALSE(b->fragment.has_value());
  auto c = parse_url("http://h/p#a?b#c");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->query.has_value());
  EXPECT_EQ(c->fragment, std::optional<std::string>("a?b#c"));
}

TEST(UrlParser, Origin) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://User:p@EXAMPLE.com:80/a?b#c", "http://example.com"},
      {"https://h:8443/", "https://h:8443"},
      {"ws://h/", "ws://h"},
      {"ftp://h:21/", "ftp://h"},
      {"mailto:x", "null"},
      {"file:///x", "null"},
      {"foo://h/", "null"},
      {"blob:https://h:443/uuid", "https://h"},
      {"blob:http://h:88/", "http://h:88"},
      {"blob:ftp://h/", "null"},
      {"blob:blob:https://h/", "null"},
      {"blob:d3958f5c-0777", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto r = parse_url(input);
    ASSERT_TRUE(r.ok()) << input;
    EXPECT_EQ(url_origin(*r), origin) << input;
  }
}

TEST(UrlParser, CredentialSetters) {
  struct Row {
    const char* url;
    const char* username;  // nullptr: left alone
    const char* password;
    const char* href;
  };
  const Row rows[] = {
      {"http://h/", "u", "p", "http://u:p@h/"},
      {"http://u:p@h/", nullptr, "***", "http://u:***@h/"},
      {"http://u:p@h/", nullptr, "", "http://u@h/"},
      {"http://u:p@h/", "", "", "http://h/"},
      {"http://h/", "a@b:c", "d/e", "http://a%40b%3Ac:d%2Fe@h/"},
      {"file:///x", "u", "p", "file:///x"},
      {"mailto:x", "u", "p", "mailto:x"},
      {"foo:///x", "u", "p", "foo:///x"},  // empty host
      {"foo://h/x", "u", nullptr, "foo://u@h/x"},
  };
  for (const Row& row : rows) {
    auto r = parse_url(row.url);
    ASSERT_TRUE(r.ok()) << row.url;
    if (row.username) url_set_username(*r, row.username);
    if (row.password) url_set_password(*r, row.password);
    EXPECT_EQ(serialize_url(*r), row.href) << row.url;
  }
}

TEST(UrlParser, SerialisedUrlParsesToItself) {
  const char* inputs[] = {
      "HTTP://u:p@[::FFFF:1.2.3.4]:81/a/./b/../c?x y#z w", "foo:/.//x", "file://C|/a/../..", "mailto:a b ?c",
      "http://0x7f.1/%2e%2E/x", "ws://M\xc3\xbcnchen.de:80/",   "foo://h%41/x?'#`",
  };
  for (const char* in : inputs) {
    auto first = parse_url(in);
    ASSERT_TRUE(first.ok()) << in;
    const std::string text = serialize_url(*first);
    auto second = parse_url(text);
    ASSERT_TRUE(second.ok()) << text;
    EXPECT_EQ(serialize_url(*second), text) << in;
  }
}

TEST(UrlParser, PercentDecodeAndForms) {
  EXPECT_EQ(percent_decode("%41%4a%4A%4%zz%+5%"), "AJJ%4%zz%+5%");
  EXPECT_EQ(percent_decode("a+b%2"), "a+b%2");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=x+y%20z&c&=v&d=%C3%BC&e=%C3"),
            (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"d", "\xc3\xbc"}, {"e", "\xef\xbf\xbd"}}));
  EXPECT_EQ(parse_form_urlencoded("a=b=c&a=2"), (Pairs{{"a", "b=c"}, {"a", "2"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_TRUE(parse_form_urlencoded("&&").empty());
}

}  // namespace
}  // namespace qx
