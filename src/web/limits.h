#pragma once
// The process-wide limits of web requests, the state every request of a site
// sees, and the session cookie names that never reach scripts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "value/result.h"
#include "net/web_hooks.h"

namespace qx {

class ExtensionManager;

struct WebLimits {
  uint64_t request_body_limit = 16777216;
  uint64_t response_body_limit = 67108864;
  uint64_t header_count_limit = 128;
  uint64_t header_bytes_limit = 65536;
  uint64_t upload_file_limit = 33554432;
};

// Read once per process from the real environment; a bad variable is kept.
Result<WebLimits> load_web_limits();
const Result<WebLimits>& web_limits();
Result<uint64_t> env_int_in_range_web(const char* name, uint64_t fallback, uint64_t lower, uint64_t upper);

// The raw header block the connection reads before the request's own limits
// apply: above the header bytes limit, so that limit can answer first.
uint64_t raw_header_cap(const Result<WebLimits>& limits);

struct SiteState {
  std::string root;
  std::string entry;
  std::string upload_dir;
  std::shared_ptr<ExtensionManager> extensions;
  ListenRights rights;
};

// root joined with entry: an entry beginning with "/" stands alone.
std::string join_site_entry(std::string_view root, std::string_view entry);

inline constexpr std::string_view kSessionCookieName = "qx.session.id";
// The session layer's own default cookie name; treated as a session cookie too.
inline constexpr std::string_view kDefaultSessionCookieName = "qx.session";

bool is_session_cookie_name(std::string_view name);

}  // namespace qx
