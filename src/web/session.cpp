/*
 * Carries a request's session through a signed cookie. The layer made by session_layer decodes the
 * cookie into a SessionData in the request context, runs the rest of the chain, then encodes what
 * the handlers left there into a Set-Cookie line. SessionCodec does both conversions: encode
 * appends the tag computed by mac, and decode checks it before it reads the payload. The codec is
 * not changed after from_key, so requests can share its keyed context.
 */
#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "value/base64.h"
#include "value/json.h"
#include "web/cookies.h"
#include "web/http_date.h"
#include "web/limits.h"

namespace qx {

namespace asio = boost::asio;

// The pointer leads into entries, so it holds only until the next set or remove.
const std::string* SessionData::get(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// Overwrites in place, so a key set twice stays one entry; changed is raised even when the new
// value equals the old.
void SessionData::set(std::string key, std::string value) {
  changed = true;
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

void SessionData::remove(std::string_view key) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
  // Removing an absent key leaves changed alone, so it does not by itself cause a cookie to be
  // sent.
  if (it == entries.end()) return;
  entries.erase(it);
  changed = true;
}

namespace {

// The keyed HMAC-SHA-256 context; null when OpenSSL cannot make it.
std::shared_ptr<const EVP_MAC_CTX> keyed_hmac(const std::array<uint8_t, 32>& key) {
  // Fetched once, on first use, and kept for the life of the process.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!hmac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  if (!ctx) return nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return std::shared_ptr<const EVP_MAC_CTX>(ctx, [](const EVP_MAC_CTX* c) { EVP_MAC_CTX_free(const_cast<EVP_MAC_CTX*>(c)); });
}

}  // namespace

Result<SessionCodec> SessionCodec::from_key(std::string_view key_text) {
  if (key_text.size() < kSessionKeyMinBytes)
    return err("the signing key must be at least " + std::to_string(kSessionKeyMinBytes) + " bytes long, got " +
               std::to_string(key_text.size()));
  SessionCodec codec;
  std::copy_n(reinterpret_cast<const uint8_t*>(key_text.data()), codec.key_.size(), codec.key_.begin());
  // A null context is no error here: mac then computes the tag with the one-shot HMAC call.
  codec.keyed_ = keyed_hmac(codec.key_);
  return codec;
}

std::string SessionCodec::mac(std::string_view payload) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // A copy of the keyed context (copying only reads the shared one).
  EVP_MAC_CTX* ctx = keyed_ ? EVP_MAC_CTX_dup(keyed_.get()) : nullptr;
  const bool done = ctx && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  // Same key and digest as the keyed context, so both ways give the same tag and a cookie stays
  // valid whichever made it.
  if (!done) {
    unsigned int n = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
         payload.size(), out, &n);
    len = n;
  }
  // A 32-byte tag becomes 43 characters without padding.
  return base64_encode(std::span<const uint8_t>(out, len), Base64Engine::UrlSafeNoPad);
}

// An entry user=7 issued at 1000 gives {"t":1000,"d":{"user":"7"}}; the cookie value is that text
// in base64, a dot and the tag.
std::string SessionCodec::encode(const SessionData& session, int64_t issued_at) const {
  std::string json = "{\"t\":" + std::to_string(issued_at) + ",\"d\":{";
  bool first = true;
  for (const auto& [k, v] : session.entries) {
    if (!first) json += ',';
    first = false;
    append_json_string(json, k);
    json += ':';
    append_json_string(json, v);
  }
  json += "}}";
  std::string payload =
      base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()),
                    Base64Engine::UrlSafeNoPad);
  // The tag covers the base64 text, not the JSON, so decode can check it before decoding anything.
  const std::string tag = mac(payload);
  payload += '.';
  payload += tag;
  return payload;
}

std::optional<SessionData> SessionCodec::decode(std::string_view value, int64_t now) const {
  // URL-safe base64 has no dot, so the last one separates payload and tag.
  const size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, dot);
  const std::string expected = mac(payload);
  const std::string_view given = value.substr(dot + 1);
  // The lengths must agree first, as CRYPTO_memcmp reads that many bytes from both sides; its time
  // does not depend on where they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  Result<std::vector<uint8_t>> raw = base64_decode(payload, Base64Engine::UrlSafeNoPad);
  if (!raw) return std::nullopt;
  Result<JsonValue> doc = json_parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const JsonValue* t = doc->find("t");
  const JsonValue* d = doc->find("d");
  if (!t || t->type() != JsonValue::Type::Int || !d || !d->is_object()) return std::nullopt;
  const int64_t issued = t->as_int();
  // A copied cookie replays only until its day is over; a small skew is allowed.
  if (issued > now + 300 || now - issued > kSessionLifetimeSeconds) return std::nullopt;
  SessionData out;
  out.loaded = true;
  out.issued_at = issued;
  for (size_t i = 0; i < d->size(); ++i) {
    // One value that is not a string rejects the whole session.
    if (!d->items()[i].is_string()) return std::nullopt;
    out.entries.emplace_back(d->keys()[i], d->items()[i].as_string());
  }
  return out;
}

std::string SessionCodec::set_cookie_line(std::string_view value, bool secure, int64_t now) {
  std::string line(kSessionCookieName);
  line += '=';
  line += value;
  line += "; Path=/; Max-Age=" + std::to_string(kSessionLifetimeSeconds);
  line += "; Expires=" + format_http_date(now + kSessionLifetimeSeconds);
  line += "; HttpOnly; SameSite=Lax";
  // Browsers do not send a Secure cookie back over plain HTTP, so only TLS requests get the
  // attribute.
  if (secure) line += "; Secure";
  return line;
}

Result<SessionCodec> session_codec_from_env() {
  const char* key = std::getenv("QX_WEB_SESSION_KEY");
  if (!key) return err(std::string("Failed to create session handler: QX_WEB_SESSION_KEY is not set"));
  Result<SessionCodec> codec = SessionCodec::from_key(key);
  if (!codec) return err("Failed to create session handler: QX_WEB_SESSION_KEY: " + codec.error());
  return codec;
}

Middleware session_layer(SessionCodec codec) {
  return [codec](Exchange& ex, const Next& next) -> asio::awaitable<void> {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    SessionData session;
    // Cookies that fail to decode are skipped, and of several valid ones the last wins.
    for (std::string_view line : ex.req.values_of(http::field::cookie)) {
      for (const auto& [name, value] : parse_cookie_header(line)) {
        if (name != kSessionCookieName) continue;
        if (std::optional<SessionData> s = codec.decode(value, now)) session = std::move(*s);
      }
    }
    // Inserted even when empty, so handlers find a session to set values in.
    ex.ctx.insert(std::move(session));
    co_await next();
    const SessionData* s = ex.ctx.get<SessionData>();
    // A request that neither brought nor changed a session gets no cookie.
    if (!s || (!s->loaded && !s->changed)) co_return;
    // A session loaded with t = 1000 is signed with 1000 again, so saving it does not extend its
    // life.
    const int64_t issued = s->loaded ? s->issued_at : now;
    ex.res.cookies.push_back(SessionCodec::set_cookie_line(codec.encode(*s, issued), ex.req.tls, now));
  };
}

}  // namespace qx
