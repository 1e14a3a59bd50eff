/*
 * Builds the responses for pages, resources and resource errors, together with the error page they
 * may carry. All responses go through one helper, so they share the same pair of headers and
 * differ in status, content type and body. A resource's type comes from its path alone, never from
 * its bytes. Error text is escaped and placed between fixed pieces of HTML, and a resource error
 * reuses that page with its own status.
 */
#include "app/protocol.h"

#include <array>

namespace qx {

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

SchemeResponse make_response(uint16_t status, std::string_view content_type, std::vector<uint8_t> body) {
  SchemeResponse r;
  r.status = status;
  // no-cache lets a response be stored but requires revalidation before reuse, so changed
  // resources are not hidden by an old copy.
  r.headers = {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-cache"}};
  r.body = std::move(body);
  return r;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

// Extensions must be lowercase, since the lookup lowers the path's extension and compares exactly.
// The row with the empty extension is the fallback and has to stay last, because it is taken by
// position.
constexpr std::array<MimeRow, 15> kMimeTable{{
    {"html", kHtmlType},
    {"htm", kHtmlType},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"", "application/octet-stream"},
}};

// Slots, in order: title, heading, message.
constexpr std::string_view kErrorPage[] = {
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>",
    "</title>\n"
    "<style>\n"
    ":root { color-scheme: light; font-family: \"Microsoft YaHei\", \"Segoe UI\", system-ui, sans-serif; "
    "color: #20242c; background: #f6f7f9; }\n"
    "* { box-sizing: border-box; }\n"
    "body { margin: 0; min-width: 320px; min-height: 100vh; display: grid; place-items: center; "
    "padding: 24px; background: #f6f7f9; }\n"
    "main { width: min(100%, 760px); display: grid; gap: 14px; justify-items: center; text-align: center; }\n"
    "h1 { margin: 0; font-size: 22px; line-height: 1.35; font-weight: 650; }\n"
    "pre { margin: 0; padding: 14px; overflow: auto; white-space: pre-wrap; word-break: break-word; "
    "border: 1px solid #f0b8b8; border-radius: 6px; background: #fff8f8; color: #8a1f1f; "
    "text-align: center; font: 14px/1.7 Consolas, \"Microsoft YaHei\", monospace; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<h1>",
    "</h1>\n"
    "<pre>",
    "</pre>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n",
};

}  // namespace

// The status is 200 for whatever HTML is passed, including an error page; resource_error_response
// is the way to send another status.
SchemeResponse html_response(std::string_view html) { return make_response(200, kHtmlType, bytes_of(html)); }

SchemeResponse resource_response(std::string_view path, std::vector<uint8_t> bytes) {
  return make_response(200, mime_for_path(path), std::move(bytes));
}

SchemeResponse resource_error_response(uint16_t status, std::string_view message) {
  return make_response(status, kHtmlType, bytes_of(render_error_page("QX App Resource Error", message)));
}

// Trailing slashes are dropped first, so "logo.PNG/" is looked up as "logo.PNG" and gives
// image/png.
std::string_view mime_for_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  size_t dot = name.rfind('.');
  std::string ext;
  // ".htaccess" and ".." have no extension.
  if (dot != std::string_view::npos && dot != 0) {
    // Only the text after the last dot counts, with ASCII letters lowered: "a.tar.GZ" gives "gz",
    // which has no row and ends as application/octet-stream.
    for (char c : name.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  for (const MimeRow& row : kMimeTable) {
    // An empty extension, as in "README" or "name.", matches nothing here and falls through to the
    // last row.
    if (!row.ext.empty() && row.ext == ext) return row.type;
  }
  return kMimeTable.back().type;
}

// Takes one ASCII byte: '7' gives 7, and 'F' gives 70 - 65 + 10 = 15. Any other byte gives no
// value, which callers must tell apart from the digit 0.
std::optional<uint8_t> hex_digit_value(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return uint8_t(byte - '0');
  if (byte >= 'a' && byte <= 'f') return uint8_t(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return uint8_t(byte - 'A' + 10);
  return std::nullopt;
}

// Four fixed pieces surround three slots, and the title fills the first two. Both texts must be
// escaped, because a message can quote paths or source text whose '<' or '&' would otherwise be
// read as markup.
std::string render_error_page(std::string_view title, std::string_view message) {
  std::string t = html_escape(title);
  std::string page;
  page.append(kErrorPage[0]).append(t);
  page.append(kErrorPage[1]).append(t);
  page.append(kErrorPage[2]).append(html_escape(message));
  page.append(kErrorPage[3]);
  return page;
}

// The text is constant, so the result is the same on each call; a parser refusal still comes back
// as a Config error.
AppResult<UrlRecord> error_page_url() {
  constexpr std::string_view text = "qx://app/__qx_error__/error.html";
  auto url = parse_url(text);
  if (!url) return err(AppError::config("Invalid error page URL: " + url.error()));
  return std::move(url).value();
}

}  // namespace qx
