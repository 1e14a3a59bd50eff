// The qx:// scheme's answers from the current plan; the web view's handler
// only copies the URI in and the response out.
#include <cstdlib>
#include <mutex>

#include "app/launch_plan.h"
#include "app/protocol.h"
#include "value/utf8.h"
#include "vm/vm.h"

// These two symbols mark the start and the end of page bytes linked into the program. Only their
// addresses matter: the length is their difference, and no terminating zero is relied on.
extern "C" const char qx_overlay_page_begin[];
extern "C" const char qx_overlay_page_end[];

namespace qx {

namespace {

constexpr std::string_view kInvalidPath = "Invalid resource path";
constexpr std::string_view kErrorPagePath = "__qx_error__/error.html";

// The comparison is exact, in lower case. A port is no obstacle, because split_request_uri has
// already cut it off the host.
bool origin_accepted(const UriParts& uri) {
  if (uri.scheme == "qx") return uri.host == "app";
  if (uri.scheme == "http" || uri.scheme == "https") return uri.host == "qx.localhost";
  return false;
}

// The decoded resource path, or the status of its refusal.
struct DecodedPath {
  std::string path;
  // Zero means the path was accepted; otherwise it is the HTTP status to answer with, and the path
  // must not be used.
  uint16_t refusal = 0;
};

// Undoes percent escapes in a single pass, then judges the decoded bytes, since an escape can hide
// a slash, a zero byte or a dot. "%252e" therefore ends as the text "%2e" and is not decoded
// again.
DecodedPath decode_resource_path(std::string_view raw) {
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  DecodedPath out;
  out.path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.path.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and the size is 3, so 1 + 2
    // >= 3 refuses it, while "%41" passes with 2 < 3.
    if (i + 2 >= raw.size()) {
      out.refusal = 400;
      return out;
    }
    auto hi = hex_digit_value(uint8_t(raw[i + 1]));
    auto lo = hex_digit_value(uint8_t(raw[i + 2]));
    if (!hi || !lo) {
      out.refusal = 400;
      return out;
    }
    out.path.push_back(char(*hi * 16 + *lo));
    i += 2;
  }
  if (!utf8_valid(out.path) || out.path.find('\0') != std::string::npos) {
    out.refusal = 400;
    return out;
  }
  // Plain leading slashes were removed above, so one found here came from an escape, as in
  // "%2Fetc".
  if (!out.path.empty() && out.path.front() == '/') {
    out.refusal = 403;
    return out;
  }
  size_t start = 0;
  // The test is <= so that the last segment is looked at even when it is empty; start then becomes
  // size + 1 and the loop ends. "a/../b" is refused, "a..b" is not, because only a whole segment
  // counts.
  while (start <= out.path.size()) {
    size_t end = out.path.find('/', start);
    if (end == std::string::npos) end = out.path.size();
    if (out.path.compare(start, end - start, "..") == 0) {
      out.refusal = 403;
      return out;
    }
    start = end + 1;
  }
  return out;
}

std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

bool last_component_has_extension(std::string_view path) {
  // With no slash, rfind gives npos, and adding 1 wraps to 0, which takes the whole path. The
  // search for a dot begins at 1, so ".env" counts as having no extension, and the dot in
  // "v1.2/page" is ignored.
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

}  // namespace

UriParts split_request_uri(std::string_view uri) {
  UriParts parts;
  size_t colon = uri.find(':');
  size_t first_delim = uri.find_first_of("/?#");
  // A colon behind the first delimiter, as in "/a:b", belongs to the path. The scheme then stays
  // empty, which origin_accepted refuses.
  if (colon == std::string_view::npos || (first_delim != std::string_view::npos && first_delim < colon)) {
    parts.path = "/";
    return parts;
  }
  parts.scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user part, so "app@other" has the host "other".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 literal keeps its colons.
    size_t port = authority.rfind(':');
    // In "[::1]" a bracket follows the last colon, so nothing is cut; in "[::1]:80" none follows,
    // and ":80" goes.
    if (port != std::string_view::npos && authority.find(']', port) == std::string_view::npos)
      authority = authority.substr(0, port);
    parts.host = authority;
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string_view screen_overlay_page() {
  return {qx_overlay_page_begin, size_t(qx_overlay_page_end - qx_overlay_page_begin)};
}

bool trace_protocol_flag() {
  // The variable is read on the first call only; a later change to the environment has no effect
  // in this process.
  static const bool flag = [] {
    const char* v = std::getenv("QX_APP_TRACE_PROTOCOL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return flag;
}

SchemeResponse answer_app_request(std::string_view uri, AppState& state) {
  // The guard has to live until the response is built: plan and entry both refer to what it holds.
  auto guard = lock_runtime_state(state);
  if (!guard.ok()) return resource_error_response(500, "Desktop runtime unavailable: " + guard.error().display());
  const LaunchPlan& plan = **guard;
  UriParts parts = split_request_uri(uri);
  if (!origin_accepted(parts)) return resource_error_response(403, kInvalidPath);
  DecodedPath decoded = decode_resource_path(parts.path);
  if (decoded.refusal != 0) return resource_error_response(decoded.refusal, kInvalidPath);
  const bool static_mode = plan.config.app.mode == "static";
  std::string_view entry = strip_leading_slashes(plan.config.app.entry);
  std::string path = std::move(decoded.path);
  // Only static mode maps the bare root to the entry; otherwise the empty path goes on to the
  // lookups as it is.
  if (path.empty() && static_mode) path = std::string(entry);
  if (trace_protocol_flag()) {
    std::string line = "qx:// request: ";
    line.append(uri).append(" -> ").append(path).append("\n");
    write_stdout(line);
    flush_stdout();
  }
  // The two built-in pages come before the resource lookup, so a resource stored under either path
  // is not reached while the page is there.
  if (path == kErrorPagePath && plan.error_page_html) {
    const std::string& html = *plan.error_page_html;
    return resource_response(path, std::vector<uint8_t>(html.begin(), html.end()));
  }
  if (path == kScreenOverlayPageName) {
    std::string_view page = screen_overlay_page();
    return resource_response(path, std::vector<uint8_t>(page.begin(), page.end()));
  }
  auto bytes = plan.vfs.read(path);
  if (bytes.ok()) return resource_response(path, std::move(bytes).value());
  // Client-side routes get the entry page: a missing "users/42" is answered with it, a missing
  // "app.js" is not, so a lost script shows as a 404. If the entry fails too, the error below
  // still tells of the path first asked for.
  if (!path.empty() && static_mode && !last_component_has_extension(path) && !entry.empty() && entry != path) {
    auto fallback = plan.vfs.read(entry);
    if (fallback.ok()) return resource_response(entry, std::move(fallback).value());
  }
  return resource_error_response(404, "Resource `" + path + "` does not exist or cannot be read: " +
                                           bytes.error().display());
}

}  // namespace qx
