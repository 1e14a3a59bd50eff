#pragma once
// Building blocks of the qx:// scheme: the responses it returns, the content
// types by extension, the percent-decoder's digits and the built-in error page.
// Plain functions without the web view's types, so they can be tested alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appjson/app_error.h"
#include "libs/html/html_text.h"  // html_escape, shared with the html module
#include "url/url.h"

namespace qx {

// Every response carries exactly Content-Type and Cache-Control, in that order.
struct SchemeResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

SchemeResponse html_response(std::string_view html);
SchemeResponse resource_response(std::string_view path, std::vector<uint8_t> bytes);
// The error page titled "QX App Resource Error" with the message, at `status`.
SchemeResponse resource_error_response(uint16_t status, std::string_view message);

// Content-Type by the lower-cased extension of the last path component.
std::string_view mime_for_path(std::string_view path);

// 0..15 for an ASCII hex digit, nothing for any other byte.
std::optional<uint8_t> hex_digit_value(uint8_t byte);

std::string render_error_page(std::string_view title, std::string_view message);

// qx://app/__qx_error__/error.html
AppResult<UrlRecord> error_page_url();

}  // namespace qx

namespace qx {

struct AppState;

// The answer of one qx:// request, read from the current plan under its
// lock: the origin and path checks, the error page, the overlay page, the
// resource or the single-page fallback. Never fails: every refusal is an
// error page with its status.
SchemeResponse answer_app_request(std::string_view uri, AppState& state);

// The built-in page of the screen overlay windows, at this resource path.
inline constexpr std::string_view kScreenOverlayPageName = "__qx_screen_overlay.html";
std::string_view screen_overlay_page();

// QX_APP_TRACE_PROTOCOL is exactly "1"; read once per process.
bool trace_protocol_flag();

// The scheme and host of a URI text ("" when absent) and its path before any
// query or fragment ("/" when it has none); no normalisation at all, so
// "%2e%2e" reaches the path checks as written.
struct UriParts {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
};
UriParts split_request_uri(std::string_view uri);

}  // namespace qx
