#pragma once
// Signed cookie sessions: the whole session lives in the "qx.session.id"
// cookie as JSON, with the time it was issued, under an HMAC-SHA-256 of the
// first 32 bytes of QX_WEB_SESSION_KEY. The server keeps nothing.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/result.h"
#include "web/exchange.h"

struct evp_mac_ctx_st;

namespace qx {

inline constexpr int64_t kSessionLifetimeSeconds = 86400;
inline constexpr size_t kSessionKeyMinBytes = 64;

// The session of one request, in the request context.
struct SessionData {
  std::vector<std::pair<std::string, std::string>> entries;
  bool loaded = false;   // a valid cookie came with the request
  bool changed = false;
  int64_t issued_at = 0;  // of a loaded session: kept, so a session lasts a day from its start

  const std::string* get(std::string_view key) const;
  void set(std::string key, std::string value);
  void remove(std::string_view key);
};

class SessionCodec {
 public:
  // The key text must hold at least 64 bytes; the reason otherwise.
  static Result<SessionCodec> from_key(std::string_view key_text);

  std::string encode(const SessionData& session, int64_t issued_at) const;
  // Nothing for a cookie that is malformed, tampered with, or issued more
  // than a day before `now` (or in the future).
  std::optional<SessionData> decode(std::string_view cookie_value, int64_t now) const;
  // The Set-Cookie line for an encoded value.
  static std::string set_cookie_line(std::string_view value, bool secure, int64_t now);

 private:
  std::array<uint8_t, 32> key_{};
  // HMAC-SHA-256 already keyed with `key_`: each tag starts from a copy, so
  // no request looks the algorithm up again (costly in OpenSSL 3).
  std::shared_ptr<const evp_mac_ctx_st> keyed_;
  std::string mac(std::string_view payload) const;
};

// From QX_WEB_SESSION_KEY: "Failed to create session handler: {}" with the reason.
Result<SessionCodec> session_codec_from_env();

// The session layer: loads the request's session into its context and saves
// it again after the rest of the chain (unchanged sessions too).
Middleware session_layer(SessionCodec codec);

}  // namespace qx
