/*
 * Loads the web limits from environment variables and keeps the outcome, good or bad, for the
 * whole process. The connection's raw header cap is derived from that outcome, and small helpers
 * join site paths and recognise session cookies.
 */
#include "web/limits.h"

#include <cstdlib>

#include "io/io_config.h"
#include "value/utf8.h"

namespace qx {

// A variable that is unset or not valid UTF-8 gives the fallback, while one that is readable but
// no number, or outside the inclusive bounds, is an error.
Result<uint64_t> env_int_in_range_web(const char* name, uint64_t fallback, uint64_t lower, uint64_t upper) {
  const char* raw = std::getenv(name);
  if (!raw || !utf8_valid(raw)) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(raw);
  if (!n || *n < lower || *n > upper)
    return err(std::string(name) + " must be an integer between " + std::to_string(lower) + " and " +
               std::to_string(upper));
  return *n;
}

Result<WebLimits> load_web_limits() {
  WebLimits l;
  QX_TRY(body, env_int_in_range_web("QX_WEB_REQUEST_BODY_LIMIT", 16777216, 1024, 536870912));
  QX_TRY(response, env_int_in_range_web("QX_WEB_RESPONSE_BODY_LIMIT", 67108864, 1024, 1073741824));
  QX_TRY(count, env_int_in_range_web("QX_WEB_HEADER_COUNT_LIMIT", 128, 1, 4096));
  QX_TRY(bytes, env_int_in_range_web("QX_WEB_HEADER_BYTES_LIMIT", 65536, 1024, 1048576));
  QX_TRY(upload, env_int_in_range_web("QX_WEB_UPLOAD_FILE_LIMIT", 33554432, 1024, 536870912));
  l.request_body_limit = body;
  l.response_body_limit = response;
  l.header_count_limit = count;
  l.header_bytes_limit = bytes;
  l.upload_file_limit = upload;
  return l;
}

const Result<WebLimits>& web_limits() {
  // C++ runs this initialisation once even when threads arrive together; later changes to the
  // environment have no effect.
  static const Result<WebLimits> limits = load_web_limits();
  return limits;
}

uint64_t raw_header_cap(const Result<WebLimits>& limits) {
  // A bad setting fails every dynamic request with its message; the
  // connection still reads within the default's cap.
  const uint64_t bytes = limits ? limits->header_bytes_limit : WebLimits{}.header_bytes_limit;
  // With the default of 65536 this gives 147456, the same as the default `header_cap` of
  // `H2Limits`.
  return 2 * bytes + 16 * 1024;
}

// "/srv" and "a" give "/srv/a"; an empty root gives "/a", and an empty entry leaves the root
// ending in a slash.
std::string join_site_entry(std::string_view root, std::string_view entry) {
  if (!entry.empty() && entry.front() == '/') return std::string(entry);
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += entry;
  return out;
}

// An exact comparison, so case matters.
bool is_session_cookie_name(std::string_view name) {
  return name == kSessionCookieName || name == kDefaultSessionCookieName;
}

}  // namespace qx
