// Settings, redaction, proxy URLs and the client pool's counters.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libs/reqwest/http_client.h"
#include "task/env_overrides.h"

namespace qx {
namespace {

struct EnvCase {
  std::vector<std::pair<const char*, const char*>> env;
  std::string expected;  // "enabled limit ttl slow" or the error
};

std::string describe(const Result<HttpClientConfig>& c) {
  if (!c) return c.error();
  return std::string(c->enabled ? "on " : "off ") + std::to_string(c->pool_limit) + " " +
         std::to_string(c->idle_ttl_ms) + " " + std::to_string(c->slow_ms);
}

TEST(HttpClientConfig, ReadsEachVariableWithItsRule) {
  const char* names[] = {"QX_HTTP_CLIENT_POOL", "QX_HTTP_CLIENT_POOL_LIMIT", "QX_HTTP_CLIENT_IDLE_TTL_MS",
                         "QX_HTTP_SLOW_MS"};
  const EnvCase cases[] = {
      {{}, "on 32 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL", "  yes "}}, "on 32 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL", "ON"}}, "on 32 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL", "Off"}}, "off 32 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL", "2"}}, "QX_HTTP_CLIENT_POOL must be true/false or 1/0"},
      {{{"QX_HTTP_CLIENT_POOL", ""}}, "QX_HTTP_CLIENT_POOL must be true/false or 1/0"},
      {{{"QX_HTTP_CLIENT_POOL_LIMIT", "+7"}}, "on 7 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL_LIMIT", "1024"}}, "on 1024 300000 0"},
      {{{"QX_HTTP_CLIENT_POOL_LIMIT", "0"}}, "QX_HTTP_CLIENT_POOL_LIMIT must be an integer between 1 and 1024"},
      {{{"QX_HTTP_CLIENT_POOL_LIMIT", "1025"}}, "QX_HTTP_CLIENT_POOL_LIMIT must be an integer between 1 and 1024"},
      {{{"QX_HTTP_CLIENT_POOL_LIMIT", "-1"}}, "QX_HTTP_CLIENT_POOL_LIMIT must be an integer between 1 and 1024"},
      {{{"QX_HTTP_CLIENT_IDLE_TTL_MS", "0"}, {"QX_HTTP_SLOW_MS", " 5 "}}, "on 32 0 5"},
      {{{"QX_HTTP_CLIENT_IDLE_TTL_MS", "1.5"}}, "QX_HTTP_CLIENT_IDLE_TTL_MS must be an integer not less than 0"},
      {{{"QX_HTTP_SLOW_MS", "99999999999999999999"}}, "QX_HTTP_SLOW_MS must be an integer not less than 0"},
      // The first failure in the table's order is the one reported.
      {{{"QX_HTTP_SLOW_MS", "x"}, {"QX_HTTP_CLIENT_POOL", "maybe"}}, "QX_HTTP_CLIENT_POOL must be true/false or 1/0"},
  };
  for (const EnvCase& c : cases) {
    for (const char* n : names) ASSERT_TRUE(env_override_write(n, std::nullopt));
    for (const auto& [n, v] : c.env) ASSERT_TRUE(env_override_write(n, std::string(v)));
    EXPECT_EQ(describe(read_http_client_config()), c.expected) << (c.env.empty() ? "unset" : c.env[0].second);
  }
  for (const char* n : names) ASSERT_TRUE(env_override_write(n, std::nullopt));
}

TEST(HttpClientRedaction, HidesCredentialsOfUrlsAndOfTextsThatAreNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:secret@example.com/p?q=1", "http://***:***@example.com/p?q=1"},
      {"https://user@example.com/", "https://***@example.com/"},
      {"http://:pw@example.com/", "http://:***@example.com/"},
      {"http://example.com/a@b", "http://example.com/a@b"},
      {"not a url", "not a url"},
      // Unparseable: what lies before the authority's last "@" is masked.
      {"http://u:secret@[::1", "http://***:***@[::1"},
      {"http://token@[::1", "http://***@[::1"},
      {"http://u:p@ss@[::1", "http://***:***@[::1"},
      {"http://u:pa/ss@host:99999", "http://***:***@host:99999"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
  EXPECT_EQ(redact_urls_in_text("Failed to connect to http://a:b@x:1 after `https://c:d@[y` and http://ok/"),
            "Failed to connect to http://***:***@x:1/ after `https://***:***@[y` and http://ok/");
}

TEST(HttpClientProxy, ProxyTextsBecomeProxyUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128/"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128/"},
      {"proxy.local:3128", "http://proxy.local:3128/"},
      {"socks5h://127.0.0.1", "socks5h://127.0.0.1:1080"},
      {"socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050"},
      {"http://u:secret@[::1", "Invalid HTTP proxy `http://***:***@[::1`: unclosed IPv6 address"},
  };
  for (const auto& [in, out] : cases) {
    Result<std::string> r = proxy_url_from_text(in);
    EXPECT_EQ(r ? *r : r.error(), out) << in;
  }
}

HttpClientOptions with_proxy(const char* proxy) {
  HttpClientOptions o;
  o.proxy = proxy;
  return o;
}

TEST(HttpClientPool, CountsHitsMissesEvictionsAndBypasses) {
  HttpClientPool pool;
  HttpClientConfig config;
  EXPECT_FALSE(pool.exists());
  auto a = pool.acquire(with_proxy("127.0.0.1:1"), config);
  auto b = pool.acquire(with_proxy("127.0.0.1:1"), config);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get()) << "the same key shares one client";
  auto c = pool.acquire(with_proxy(" 127.0.0.1:1"), config);
  ASSERT_TRUE(c);
  EXPECT_NE(a->get(), c->get()) << "a leading space makes another key";
  HttpClientOptions none;
  none.redirect = {ReqwestRedirect::None, 0};
  ASSERT_TRUE(pool.acquire(none, config));
  HttpClientCounters n = pool.counters();
  EXPECT_EQ(n.hits, 1u);
  EXPECT_EQ(n.misses, 3u);
  EXPECT_EQ(n.created, 3u);
  EXPECT_EQ(n.evicted, 0u);
  EXPECT_EQ(*pool.size(), 3u);
  EXPECT_TRUE(pool.exists());

  // A cookie store, or the pool turned off, builds a client of its own.
  HttpClientOptions cookies = with_proxy("127.0.0.1:1");
  cookies.cookie_store = true;
  auto own = pool.acquire(cookies, config);
  ASSERT_TRUE(own);
  EXPECT_NE(own->get(), a->get());
  HttpClientConfig off;
  off.enabled = false;
  ASSERT_TRUE(pool.acquire(with_proxy("127.0.0.1:1"), off));
  n = pool.counters();
  EXPECT_EQ(n.bypassed, 2u);
  EXPECT_EQ(n.hits, 1u);
  EXPECT_EQ(*pool.size(), 3u);
}

TEST(HttpClientPool, LimitOneEvictsOnEveryAlternation) {
  HttpClientPool pool;
  HttpClientConfig config;
  config.pool_limit = 1;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.acquire(with_proxy(i % 2 ? "127.0.0.1:2" : "127.0.0.1:1"), config));
  const HttpClientCounters n = pool.counters();
  EXPECT_EQ(n.misses, 4u);
  EXPECT_EQ(n.created, 4u);
  EXPECT_EQ(n.evicted, 3u);
  EXPECT_EQ(n.hits, 0u);
  EXPECT_EQ(*pool.size(), 1u);
}

TEST(HttpClientPool, PrunesIdleEntriesAndKeepsThemWithTtlZero) {
  HttpClientPool pool;
  HttpClientConfig config;
  config.idle_ttl_ms = 1;
  ASSERT_TRUE(pool.acquire(with_proxy("127.0.0.1:1"), config));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(pool.acquire(with_proxy("127.0.0.1:2"), config));
  EXPECT_EQ(pool.counters().evicted, 1u);
  EXPECT_EQ(*pool.size(), 1u);
  config.idle_ttl_ms = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(pool.acquire(with_proxy("127.0.0.1:1"), config));
  EXPECT_EQ(pool.counters().evicted, 1u);
  EXPECT_EQ(*pool.size(), 2u);
}

TEST(HttpClientPool, ABadProxyFailsWithoutTouchingThePool) {
  HttpClientPool pool;
  Result<HttpClientHandle> r = pool.acquire(with_proxy("http://u:secret@[::1"), HttpClientConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
  EXPECT_EQ(*pool.size(), 0u);
  EXPECT_EQ(pool.counters().created, 0u);
}

TEST(HttpClientPool, ConcurrentAcquiresShareOneClientPerKey) {
  HttpClientPool pool;
  HttpClientConfig config;
  std::vector<std::thread> threads;
  std::vector<const HttpClient*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        auto c = pool.acquire(with_proxy(k % 2 ? "127.0.0.1:1" : "127.0.0.1:2"), config);
        if (c && k == 49) seen[i] = c->get();
      }
    });
  for (auto& t : threads) t.join();
  for (const HttpClient* c : seen) EXPECT_EQ(c, seen[0]);
  const HttpClientCounters n = pool.counters();
  // Two first requests of a key may both build; the later one then counts a hit too.
  EXPECT_GE(n.hits + n.misses, 400u);
  EXPECT_EQ(n.created, n.misses);
  EXPECT_EQ(*pool.size(), 2u);
}

}  // namespace
}  // namespace qx
