/*
 * Checks session cookies from the codec up to the layer that loads and saves them, without a
 * server. Times are passed to the codec as plain seconds, so expiry is tested without waiting.
 * Cookies are made and read by separate codecs built from the same key, so nothing but the cookie
 * text carries a session across. The layer test runs the coroutine on a local io_context and feeds
 * the cookie it gets back into a second run.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web/cookies.h"
#include "web/session.h"

namespace qx {
namespace {

namespace asio = boost::asio;

// The two halves differ so that a test can vary one and leave the other alone.
const std::string kKey = std::string(32, 'a') + std::string(32, 'b');

// Dereferences the result unchecked, so the key must be one that from_key() accepts: 64 characters
// pass, 63 do not.
SessionCodec codec(const std::string& key = kKey) { return *SessionCodec::from_key(key); }

TEST(Session, RoundTripKeepsEntriesAndIssueTime) {
  SessionData s;
  s.set("__qx_session_json", "{\"n\":1}");
  s.set("other", "quote \" and \\ and \xc3\xa9");
  const std::string value = codec().encode(s, 1000);
  // Decoding an hour later must still report 1000 as the issue time; reading a cookie does not
  // renew it.
  std::optional<SessionData> back = codec().decode(value, 1000 + 3600);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->loaded);
  EXPECT_FALSE(back->changed);
  EXPECT_EQ(back->issued_at, 1000);
  EXPECT_EQ(back->entries, s.entries);
  // Only the first 32 bytes sign: a key that differs after them reads the same cookie.
  EXPECT_TRUE(codec(std::string(32, 'a') + std::string(32, 'z')).decode(value, 1000));
  // Here the 32nd byte differs, which is inside the signing part, so the signature no longer
  // matches.
  EXPECT_FALSE(codec(std::string(31, 'a') + std::string(33, 'b')).decode(value, 1000));
}

TEST(Session, TamperedMalformedAndExpiredCookiesGiveNoSession) {
  SessionData s;
  s.set("k", "v");
  const std::string good = codec().encode(s, 50000);
  std::vector<std::string> bad;
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string t = good;
    // An 'A' becomes 'B' and anything else becomes 'A', so each copy is sure to differ from the
    // good cookie.
    t[i] = t[i] == 'A' ? 'B' : 'A';
    bad.push_back(t);
  }
  const std::string forged_payload = codec().encode(SessionData{}, 50000);
  // Joins the payload of one cookie to the signature of another: both parts are genuine, but they
  // don't belong together.
  bad.push_back(forged_payload.substr(0, forged_payload.find('.')) + good.substr(good.find('.')));
  for (const std::string& b : {std::string(), std::string("."), std::string("abc"), good + "x", good.substr(1)})
    bad.push_back(b);
  for (const std::string& b : bad) EXPECT_FALSE(codec().decode(b, 50000)) << b;
  // The last valid second is the issue time plus the full lifetime; one second more is too late.
  EXPECT_TRUE(codec().decode(good, 50000 + kSessionLifetimeSeconds));
  EXPECT_FALSE(codec().decode(good, 50000 + kSessionLifetimeSeconds + 1));
  EXPECT_FALSE(codec().decode(good, 50000 - 3600));  // issued in the future
}

TEST(Session, KeyRules) {
  Result<SessionCodec> short_key = SessionCodec::from_key(std::string(63, 'k'));
  ASSERT_FALSE(short_key);
  // The error text must not repeat the key it refuses.
  EXPECT_EQ(short_key.error().find("kkkk"), std::string::npos);
  EXPECT_TRUE(SessionCodec::from_key(std::string(64, 'k')));
}

TEST(Session, CookieHeaderParsing) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Spaces and quotes around a value are stripped, a name without "=" gets an empty value, and a
  // pair without a name is dropped. Repeated names are all kept, in order.
  const struct {
    const char* header;
    Pairs pairs;
  } cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {" a = \"q v\" ;;b", {{"a", "q v"}, {"b", ""}}},
      {"=x; c=", {{"c", ""}}},
      {"qx.session.id=abc.def; qx.session.id=zzz", {{"qx.session.id", "abc.def"}, {"qx.session.id", "zzz"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_header(c.header), c.pairs) << c.header;
}

// The layer itself: load, the handler's change, the Set-Cookie it sends.
std::vector<std::string> run_layer(const std::string& cookie, bool tls, bool change) {
  asio::io_context io;
  Middleware layer = session_layer(codec());
  Exchange ex;
  ex.req.tls = tls;
  if (!cookie.empty()) ex.req.headers.set(http::field::cookie, cookie);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The inner coroutine stands in for the handler. The layer must have put the SessionData
        // into the context before calling it.
        co_await layer(ex, [&]() -> asio::awaitable<void> {
          if (change) ex.ctx.get<SessionData>()->set("n", "1");
          co_return;
        });
      },
      asio::detached);
  // Returns once the coroutine has finished, so the locals it refers to outlive it and the cookies
  // are complete.
  io.run();
  return ex.res.cookies;
}

TEST(Session, LayerSavesSessionsSecureOnlyOverTls) {
  EXPECT_TRUE(run_layer("", false, false).empty());  // no session, nothing changed: no cookie
  const std::vector<std::string> plain = run_layer("", false, true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].rfind("qx.session.id=", 0), 0u);
  for (const char* attr : {"; Path=/", "; Max-Age=86400", "; HttpOnly", "; SameSite=Lax", "; Expires="})
    EXPECT_NE(plain[0].find(attr), std::string::npos) << attr;
  EXPECT_EQ(plain[0].find("Secure"), std::string::npos);
  const std::vector<std::string> secure = run_layer("", true, true);
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_NE(secure[0].find("; Secure"), std::string::npos);

  // An unchanged session that came with the request is saved again.
  const std::string value = plain[0].substr(14, plain[0].find(';') - 14);
  // The unrelated cookie in front shows that the session is found by name, not by position.
  const std::vector<std::string> again = run_layer("x=1; qx.session.id=" + value, false, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(value.substr(0, value.find('.'))), std::string::npos);
  // A tampered one is no session: nothing to save.
  EXPECT_TRUE(run_layer("qx.session.id=" + value + "x", false, false).empty());
}

}  // namespace
}  // namespace qx
