#include "web/intake.h"

#include <cctype>
#include <charconv>

#include "web/cookies.h"
#include "web/session.h"

namespace qx {

namespace asio = boost::asio;

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) {
      if (c != '\t') return false;
    }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string version_text(unsigned v) {
  switch (v) {
    case 9: return "HTTP/0.9";
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

}  // namespace

Result<void> check_request_limits(const WebRequest& req, const WebLimits& limits) {
  uint64_t count = 0, bytes = 0;
  for (const auto& f : req.headers) {
    ++count;
    const uint64_t add = f.name_string().size() + f.value().size();
    bytes = bytes > UINT64_MAX - add ? UINT64_MAX : bytes + add;
  }
  if (count > limits.header_count_limit)
    return err("Web request header count of " + std::to_string(count) + " exceeds the limit of " +
               std::to_string(limits.header_count_limit));
  if (bytes > limits.header_bytes_limit)
    return err("Web request headers have a total size of " + std::to_string(bytes) + " bytes, exceeding the " +
               std::to_string(limits.header_bytes_limit) + "-byte limit");
  auto it = req.headers.find(http::field::content_length);
  if (it != req.headers.end()) {
    const std::string_view raw = it->value();
    if (!visible_ascii(raw)) return err(std::string("Web request Content-Length is not valid text"));
    const std::string_view t = trim(raw);
    uint64_t n = 0;
    bool ok = !t.empty() && t.size() <= 20;
    for (char c : t) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (!ok) return err("Web request Content-Length `" + std::string(raw) + "` is not a valid integer");
    if (n > limits.request_body_limit)
      return err("Web request body size of " + std::to_string(n) + " bytes exceeds the " +
                 std::to_string(limits.request_body_limit) + "-byte limit");
  }
  return {};
}

bool is_form_content_type(std::string_view content_type) {
  if (!visible_ascii(content_type)) return false;
  const size_t semi = content_type.find(';');
  const std::string t = lower(trim(content_type.substr(0, semi)));
  return t == "application/x-www-form-urlencoded" || t == "multipart/form-data";
}

asio::awaitable<Result<WebRequestData>> read_web_request(Exchange& ex, const WebLimits& limits) {
  const WebRequest& req = ex.req;
  if (Result<void> ok = check_request_limits(req, limits); !ok) co_return err(std::move(ok).error());
  WebRequestData d;
  // Form bodies are left to the connection, which drains them; their fields
  // come with the form readers.
  for (auto it = req.headers.find(http::field::cookie); it != req.headers.end() && it->name() == http::field::cookie;
       ++it) {
    for (auto& [name, value] : parse_cookie_header(it->value()))
      if (!is_session_cookie_name(name)) d.cookies.emplace_back(std::move(name), std::move(value));
  }
  if (const SessionData* s = ex.ctx.get<SessionData>())
    if (const std::string* text = s->get("__qx_session_json")) d.session_text = *text;
  d.method = req.method_text;
  d.server_method = req.method_text;
  std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  d.url = std::string(path);
  d.query = req.query;
  d.version = version_text(req.version);
  d.scheme = req.tls ? "https" : "http";
  for (const auto& f : req.headers)
    d.headers.emplace_back(lower(f.name_string()), visible_ascii(f.value()) ? std::string(f.value()) : std::string());
  d.local_addr = req.local.empty() ? "unknown" : "socket://" + req.local;
  d.remote_addr = req.remote.empty() ? "unknown" : "socket://" + req.remote;
  if (!req.remote.empty()) {
    const size_t colon = req.remote.rfind(':');
    std::string ip = req.remote.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    uint16_t port = 0;
    const char* digits = req.remote.data() + colon + 1;
    if (colon != std::string::npos &&
        std::from_chars(digits, req.remote.data() + req.remote.size(), port).ec == std::errc()) {
      d.ip = std::move(ip);
      d.port = port;
    }
  }
  co_return d;
}

}  // namespace qx
