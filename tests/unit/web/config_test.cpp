/*
 * Checks how script values and environment variables turn into web settings: listening address,
 * site paths, TLS files, domain hosts and numeric limits. Configurations are built as script
 * objects with obj and arr and passed to read_web_listener_config along with two directories. The
 * expected paths show which directory each setting is resolved against. Refused input is compared
 * by its full message.
 */
#include <gtest/gtest.h>

#include "web/limits.h"
#include "web/web_config.h"

namespace qx {
namespace {

Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMap map;
  for (const auto& [k, v] : members) map.insert(k, v);
  return Value::object_from_map(std::move(map));
}

Value arr(std::vector<Value> items) {
  return Value::array(std::move(items));
}

TEST(WebConfig, DomainHosts) {
  const struct {
    const char* entry;
    const char* host;
  } cases[] = {
      {"[::1]:8080", "::1"},   {"[::1]", "::1"},         {"a.test:8080", "a.test"}, {"a.test:", "a.test"},
      {"a.test:http", "a.test:http"}, {"  b.test  ", "b.test"}, {"   ", ""},          {":8080", ":8080"},
      {"A.Test", "A.Test"},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_host(c.entry), c.host) << c.entry;
  const std::vector<Value> list = {Value::string(" "), Value::string("a.test:1"), Value::string(""),
                                   Value::string("[::1]:2")};
  // The position is advanced by each call, so repeated calls walk the list. Blank entries are
  // skipped, and the end gives no value.
  size_t at = 0;
  EXPECT_EQ(next_domain_host(list, at), std::optional<std::string>("a.test"));
  EXPECT_EQ(next_domain_host(list, at), std::optional<std::string>("::1"));
  EXPECT_EQ(next_domain_host(list, at), std::nullopt);
}

TEST(WebConfig, ListenerDefaultsAndSiteFields) {
  const Value config = obj({{"sites", arr({obj({}), obj({{"static", obj({})}}), Value::integer(3)})}});
  Result<WebListenerConfig> r = read_web_listener_config(config, "/srv/app", "/base");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "0.0.0.0");
  EXPECT_EQ(r->port, 8080);
  EXPECT_FALSE(r->tls);
  EXPECT_EQ(r->cert_path, "ssl/cert.pem");
  EXPECT_EQ(r->key_path, "ssl/key.pem");
  ASSERT_EQ(r->sites.size(), 3u);
  const WebSiteConfig& plain = r->sites[0];
  EXPECT_FALSE(plain.static_enabled);
  // Default paths lie under the first directory, /srv/app; the second one, /base, is not used
  // here.
  EXPECT_EQ(plain.root, "/srv/app/web");
  EXPECT_EQ(plain.entry, "main.qx");
  EXPECT_EQ(plain.static_path, "/srv/app/web/static");
  EXPECT_EQ(plain.upload_temp, "/srv/app/temp");
  EXPECT_TRUE(r->sites[1].static_enabled);
  EXPECT_EQ(r->sites[1].static_route, "/static/{**}");
  EXPECT_EQ(r->sites[1].static_default, "index.html");
  EXPECT_FALSE(r->sites[2].static_enabled);  // not an object: every default
}

TEST(WebConfig, StaticSslAndBind) {
  const Value config =
      obj({{"bind", Value::string("[::]:9090")},
           {"sites", arr({obj({{"static", obj({{"chunk_size", Value::integer(-5)}, {"cache_control", Value::string("")},
                                               {"path", Value::string("@/pub")}, {"list", Value::integer(1)}})}}),
                          obj({{"root", Value::string("/abs/site")},
                               {"ssl", obj({{"cert", Value::string("c.pem")}, {"key", Value::string("k.pem")}})}}),
                          obj({{"ssl", obj({{"cert", Value::string("x.pem")}})}})})}});
  Result<WebListenerConfig> r = read_web_listener_config(config, "/srv/app", "/base");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "::");
  EXPECT_EQ(r->port, 9090);
  // A negative chunk size becomes 0 and does not wrap to a huge unsigned number.
  EXPECT_EQ(r->sites[0].static_chunk_size, 0u);
  // An empty text that was set explicitly is kept as it is.
  EXPECT_EQ(r->sites[0].static_cache_control, "");
  // A leading "@" stands for the second directory, so "@/pub" becomes /base/pub.
  EXPECT_EQ(r->sites[0].static_path, "/base/pub");
  // The integer 1 counts as true; the setting need not be a boolean.
  EXPECT_TRUE(r->sites[0].static_list);
  EXPECT_EQ(r->sites[1].root, "/abs/site");
  // TLS belongs to the listener, yet it is switched on by the one site that has both files. Their
  // relative names are resolved against /srv/app.
  EXPECT_TRUE(r->tls);
  EXPECT_EQ(r->cert_path, "/srv/app/c.pem");
  EXPECT_EQ(r->key_path, "/srv/app/k.pem");
  EXPECT_FALSE(r->sites[2].ssl.has_value());  // a cert without a key is no pair
}

TEST(WebConfig, Refusals) {
  const Value site = arr({obj({})});
  const struct {
    Value config;
    const char* message;
  } cases[] = {
      {obj({{"bind", Value::string("localhost")}, {"sites", site}}), "Listening address `localhost` is missing a port"},
      {obj({{"bind", Value::string("h:65536")}, {"sites", site}}),
       "Invalid port for listening address `h:65536`: number too large to fit in target type"},
      {obj({{"bind", Value::string("h:8x")}, {"sites", site}}),
       "Invalid port for listening address `h:8x`: invalid digit found in string"},
      {obj({{"sites", arr({})}}), "net.listen({type:'web'}) requires at least one site configuration"},
      {obj({}), "net.listen({type:'web'}) requires at least one site configuration"},
  };
  for (const auto& c : cases) {
    Result<WebListenerConfig> r = read_web_listener_config(c.config, "/s", "/b");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(WebLimitsTest, EntriesAndSessionNames) {
  // A slash is added only where the root lacks one, and an absolute entry replaces the root.
  EXPECT_EQ(join_site_entry("web/", "main.qx"), "web/main.qx");
  EXPECT_EQ(join_site_entry("web", "main.qx"), "web/main.qx");
  EXPECT_EQ(join_site_entry("web", "/abs/main.qx"), "/abs/main.qx");
  EXPECT_TRUE(is_session_cookie_name("qx.session.id"));
  EXPECT_TRUE(is_session_cookie_name(kDefaultSessionCookieName));
  // Names are compared with regard to case.
  EXPECT_FALSE(is_session_cookie_name("QX.SESSION.ID"));
  ::setenv("QX_TEST_WEB_LIMIT", " 256 ", 1);
  // Blanks around the number are ignored.
  EXPECT_EQ(*env_int_in_range_web("QX_TEST_WEB_LIMIT", 128, 1, 4096), 256u);
  // The values 0 and 4097 lie just outside the range of 1 to 4096. A bad value is an error and
  // does not fall back to 128.
  for (const char* bad : {"0", "4097", "abc", "-1"}) {
    ::setenv("QX_TEST_WEB_LIMIT", bad, 1);
    Result<uint64_t> r = env_int_in_range_web("QX_TEST_WEB_LIMIT", 128, 1, 4096);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "QX_TEST_WEB_LIMIT must be an integer between 1 and 4096");
  }
  ::unsetenv("QX_TEST_WEB_LIMIT");
  // The default applies once the variable is unset.
  EXPECT_EQ(*env_int_in_range_web("QX_TEST_WEB_LIMIT", 128, 1, 4096), 128u);
}

}  // namespace
}  // namespace qx
