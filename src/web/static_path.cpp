/*
 * Text helpers for serving files over HTTP; they keep no state between calls. decode_static_path
 * turns the raw request path into a relative one or refuses it, and since it works on text alone
 * it tells nothing about what is on disk, symbolic links included. content_type_for needs just a
 * name, and accepted_precompressed reduces an Accept-Encoding header to a list of codings with
 * their file suffixes. The two escapers at the end are not interchangeable: one is for link
 * targets, the other for HTML text.
 */
#include "web/static_path.h"

#include <array>
#include <cctype>

#include "url/host.h"

namespace qx {

namespace {

// The cast keeps bytes of 0x80 and above from arriving as negative numbers where char is signed.
// decode_static_path counts on a negative result for a character that is no hex digit.
int hex_value(char c) { return url_detail::hex_digit(static_cast<unsigned char>(c)); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Escapes are decoded first and segments checked afterwards, so `%2e%2e` is caught just like `..`.
// A `+` stays a plus sign. For example `a//./b%20c/` gives the relative path `a/b c` with
// trailing_slash set.
std::optional<StaticPath> decode_static_path(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '%') {
      decoded += c;
      continue;
    }
    // Both digits must be there: for `%41` at index 0, 2 is below the size 3 and passes, while
    // `%4` is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    // An encoded separator would let a segment hide a path of its own.
    if (byte == '/' || byte == '\\') return std::nullopt;
    decoded += byte;
    i += 2;
  }
  StaticPath out;
  // Noted before the split, which drops empty segments and with them the trace of a final slash.
  out.trailing_slash = !decoded.empty() && decoded.back() == '/';
  size_t at = 0;
  // After the last segment `at` is size + 1, which ends the loop. Empty input makes one pass and
  // leaves `relative` empty.
  while (at <= decoded.size()) {
    size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view seg = std::string_view(decoded).substr(at, end - at);
    at = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (!out.relative.empty()) out.relative += '/';
    out.relative += seg;
  }
  return out;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"wav", "audio/wav"},
  }};
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot, as in `.html`, does not start an extension. The last dot counts, so `a.tar.gz`
  // is looked up as `gz`, which the table lacks.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (iequals(e, ext)) return type;
  return "application/octet-stream";
}

// Weights above zero do not change the order, which is that of kOrder. `gzip;q=0, *` yields br,
// zstd and deflate; an empty header yields nothing. The views in the result point at string
// literals, so they outlive the call.
std::vector<Precompressed> accepted_precompressed(std::string_view header) {
  static constexpr std::array<Precompressed, 4> kOrder{{{"br", ".br"}, {"zstd", ".zst"}, {"gzip", ".gz"}, {"deflate", ".deflate"}}};
  std::array<bool, 4> accepted{};
  bool star = false;
  std::array<bool, 4> refused{};
  size_t at = 0;
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(at, end - at);
    at = end + 1;
    std::string_view coding = item;
    bool zero = false;
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
      coding = item.substr(0, semi);
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        const std::string_view q = trim(param.substr(2));
        // Nothing but zeros and dots means a weight of zero: `0` and `0.000` refuse the coding,
        // `0.5` does not.
        zero = q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    coding = trim(coding);
    if (coding == "*") {
      star = !zero;
      continue;
    }
    for (size_t i = 0; i < kOrder.size(); ++i)
      if (iequals(coding, kOrder[i].coding)) (zero ? refused : accepted)[i] = true;
  }
  std::vector<Precompressed> out;
  // A refusal by name beats both `*` and another mention that accepts the same coding, wherever
  // they stand in the header.
  for (size_t i = 0; i < kOrder.size(); ++i)
    if (!refused[i] && (accepted[i] || star)) out.push_back(kOrder[i]);
  return out;
}

std::string encode_path_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both nibble indexes within 0 to 15. A space becomes `%20`, and a slash
  // is encoded too, so pass one segment and not a whole path.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Both quote marks are replaced, so the result also fits inside a quoted attribute. Escape once: a
// second pass would escape the ampersands of the first.
std::string html_escape_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qx
