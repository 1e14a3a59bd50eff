// The URL parser's states, without a base URL: scheme, authority (credentials,
// host, port), path (dot segments, file drive letters), opaque path, query,
// fragment; and the serialiser, origin and credential setters.
#include <cstring>

#include "url/host.h"
#include "url/url.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Parses an absolute URL into a UrlRecord and writes records back as text or as an origin.
// parse_url cleans the input, then Parser::run reads the scheme and branches: file URLs, other
// special schemes, and the rest with an authority, a rooted path or an opaque path. Each branch
// ends in rest, which reads query and fragment. The steps share one cursor, p_, which each leaves
// on the first character it did not consume, and they append to the record, so it must start
// empty.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// Ignores ASCII case in `a` only; `b` must be given in lower case.
bool ieq(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}
// Cheap test first: a dot segment is at most six bytes and starts with "." or "%".
bool maybe_dot(std::string_view s) { return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%'); }

// Outside input with leading and trailing C0 controls and spaces trimmed and
// tabs and newlines removed; invalid UTF-8 becomes U+FFFD, as a URL is text.
std::string_view clean_input(std::string_view in, std::string& storage) {
  // The result views either the caller's text or `storage`, so both must outlive it. `storage` is
  // written only when something has to be removed or repaired.
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  in = in.substr(b, e - b);
  bool strip = false, non_ascii = false;
  size_t i = 0;
  // Eight bytes at a time while none is a control byte or non-ASCII: a
  // byte below 0x20 or from 0x80 sets its high bit in (w - 0x20..) | w.
  for (; i + 8 <= in.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    // A borrow in the subtraction can also flag bytes above the first offender, but that is
    // harmless: the loop stops at this word and the byte loop examines it again.
    if (((w - 0x2020202020202020ull) | w) & 0x8080808080808080ull) break;
  }
  for (; i < in.size(); ++i) {
    const char c = in[i];
    strip |= c == '\t' || c == '\n' || c == '\r';
    non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  if (!strip && !(non_ascii && !utf8_valid(in))) return in;
  std::string kept;
  kept.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  // Validity is judged after the removal, because taking out a tab can join the two halves of a
  // split UTF-8 sequence.
  storage = utf8_valid(kept) ? std::move(kept) : utf8_lossy(kept);
  return storage;
}

class Parser {
 public:
  Parser(std::string_view s, UrlRecord& url) : s_(s), url_(url) {}

  Result<void> run() {
    // There is no base URL to resolve against, so a relative reference such as "/a" or "a/b" fails
    // with this error or the one below.
    if (!is_alpha(at(0))) return err("missing scheme");
    size_t p = 1;
    while (is_scheme_char(at(p))) ++p;
    if (at(p) != ':') return err("missing scheme");
    url_.scheme.reserve(p);
    for (size_t i = 0; i < p; ++i) url_.scheme += lower(static_cast<unsigned char>(s_[i]));
    p_ = p + 1;
    // These three must be set before any later step: they decide whether a backslash is a slash,
    // how the host is parsed and which port is dropped.
    special_ = is_special_scheme(url_.scheme);
    file_ = url_.scheme == "file";
    default_port_ = scheme_default_port(url_.scheme);

    if (file_) return file();
    if (special_) {
      // Any run of slashes and backslashes leads to the authority.
      while (at(p_) == '/' || at(p_) == '\\') ++p_;
      if (auto r = authority(); !r) return r;
      return path_start();
    }
    if (at(p_) == '/') {
      ++p_;
      if (at(p_) == '/') {
        ++p_;
        if (auto r = authority(); !r) return r;
        return path_start();
      }
      // "foo:/bar" has no authority. The slash is already consumed, and path() writes its own.
      path(std::string_view());
      return rest();
    }
    opaque_path();
    return rest();
  }

 private:
  // Reading past the end gives kEof, which no byte equals, so callers can look ahead without a
  // bounds check and a NUL byte is not taken for the end.
  int at(size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : kEof; }
  bool ends_authority(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // Credentials up to the last "@", then host and port.
  Result<void> authority() {
    size_t start = p_;
    size_t end = p_;
    while (!ends_authority(at(end))) ++end;
    bool at_sign = false, password_token = false;
    for (size_t i = start; i < end; ++i) {
      if (s_[i] != '@') continue;
      // Each further "@" shows that the one before was data, so it is added as "%40" to the part
      // being filled: "u:p@q@h" gives username "u", password "p%40q" and host "h".
      std::string& first = password_token ? url_.password : url_.username;
      if (at_sign) first += "%40";
      at_sign = true;
      for (size_t j = start; j < i; ++j) {
        // Only the first colon separates username from password; later ones belong to the
        // password.
        if (s_[j] == ':' && !password_token) {
          password_token = true;
          continue;
        }
        percent_encode_append(password_token ? url_.password : url_.username, s_.substr(j, 1),
                              PercentSet::Userinfo);
      }
      start = i + 1;
    }
    if (at_sign && start == end) return err("credentials without a host");
    // Host up to a ":" outside brackets.
    size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts the
    // port.
    bool brackets = false;
    for (size_t i = start; i < end; ++i) {
      if (s_[i] == '[') brackets = true;
      else if (s_[i] == ']') brackets = false;
      else if (s_[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    const size_t host_end = colon == std::string_view::npos ? end : colon;
    const std::string_view host = s_.substr(start, host_end - start);
    if (host.empty() && (special_ || colon != std::string_view::npos)) return err("missing host");
    auto parsed = url_detail::parse_host(host, !special_);
    if (!parsed) return err(std::move(parsed).error());
    url_.host = std::move(parsed).value();
    if (colon != std::string_view::npos) {
      uint32_t port = 0;
      bool digits = false;
      for (size_t i = colon + 1; i < end; ++i) {
        const int c = at(i);
        if (c < '0' || c > '9') return err("invalid port number");
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so the value stays far below the range of uint32_t however
        // many digits follow.
        if (port > 65535) return err("invalid port number");
        digits = true;
      }
      if (digits && port != default_port_) url_.port = static_cast<uint16_t>(port);
    }
    p_ = end;
    return {};
  }

  Result<void> file() {
    url_.host.emplace();
    if (at(p_) == '/' || at(p_) == '\\') {
      ++p_;
      if (at(p_) == '/' || at(p_) == '\\') {
        ++p_;
        size_t end = p_;
        while (!ends_authority(at(end)) && at(end) != '\\') ++end;
        const std::string_view buffer = s_.substr(p_, end - p_);
        if (is_drive_letter(buffer)) {
          // file://C|/x: the drive letter is the first segment, not a host.
          p_ = end;
          path(buffer);
          return rest();
        }
        if (!buffer.empty()) {
          // The whole buffer goes to the host parser, so a file URL with a port or credentials
          // fails on its ":" or "@".
          auto host = url_detail::parse_host(buffer, false);
          if (!host) return err(std::move(host).error());
          url_.host = *host == "localhost" ? std::string() : std::move(host).value();
        }
        p_ = end;
        return path_start();
      }
    }
    path(std::string_view());
    return rest();
  }

  Result<void> path_start() {
    if (special_) {
      if (is_slash(at(p_))) ++p_;
      path(std::string_view());
    } else if (at(p_) != '?' && at(p_) != '#' && at(p_) != kEof) {
      if (at(p_) == '/') ++p_;
      path(std::string_view());
    }
    return rest();
  }

  // Segments up to "?", "#" or the end; `first` is text already read into
  // the first segment.
  void path(std::string_view first) {
    // The path is built in place, with `seg` marking where the current segment starts in it. For
    // "/a/b/../c" the text is "/a/b/.." when ".." is found: cutting at seg - 1 leaves "/a/b",
    // shorten() leaves "/a", and the next slash and segment make "/a/c".
    std::string& out = url_.path;
    out += '/';
    size_t seg = out.size();
    out.append(first);
    while (true) {
      const int c = at(p_);
      if (c == kEof || c == '?' || c == '#' || is_slash(c)) {
        const bool slash = is_slash(c);
        const std::string_view text(out.data() + seg, out.size() - seg);
        const bool dots = maybe_dot(text);
        if (dots && double_dot(text)) {
          out.resize(seg - 1);
          shorten();
          // A final dot segment still names a directory, so "/a/b/.." ends as "/a/".
          if (!slash) out += '/';
        } else if (dots && single_dot(text)) {
          out.resize(seg - 1);
          if (!slash) out += '/';
        } else if (file_ && seg == 1 && is_drive_letter(text)) {
          // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:".
          out[seg + 1] = ':';
        }
        if (!slash) return;
        ++p_;
        out += '/';
        seg = out.size();
        continue;
      }
      // The character at p_ is known to belong to the segment, so the scan starts after it and the
      // whole run is encoded in one call.
      size_t run = p_ + 1;
      while (true) {
        const int d = at(run);
        if (d == kEof || d == '?' || d == '#' || is_slash(d)) break;
        ++run;
      }
      percent_encode_append(out, s_.substr(p_, run - p_), PercentSet::Path);
      p_ = run;
    }
  }

  void shorten() {
    std::string& path = url_.path;
    // A drive letter is the root of a file path: ".." after "/C:" does not remove it.
    if (file_ && path.size() == 3 && is_normalized_drive_letter(std::string_view(path).substr(1)))
      return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }

  void opaque_path() {
    url_.opaque_path = true;
    size_t end = p_;
    while (at(end) != kEof && at(end) != '?' && at(end) != '#') ++end;
    // A space just before "?" or "#" is escaped, so it is not lost when the
    // query or fragment is later removed.
    const bool space_before = end < s_.size() && end > p_ && s_[end - 1] == ' ';
    // Only the last space is held back for escaping: "a  ?q" gives the path "a %20".
    percent_encode_append(url_.path, s_.substr(p_, end - p_ - (space_before ? 1 : 0)), PercentSet::C0Control);
    if (space_before) url_.path += "%20";
    p_ = end;
  }

  Result<void> rest() {
    if (at(p_) == '?') {
      size_t end = s_.find('#', p_ + 1);
      if (end == std::string_view::npos) end = s_.size();
      // Set even when nothing follows the "?", since an empty query differs from none: the
      // serialiser writes its "?" back. The fragment below works the same way.
      url_.query.emplace();
      percent_encode_append(*url_.query, s_.substr(p_ + 1, end - p_ - 1),
                            special_ ? PercentSet::SpecialQuery : PercentSet::Query);
      p_ = end;
    }
    if (at(p_) == '#') {
      url_.fragment.emplace();
      percent_encode_append(*url_.fragment, s_.substr(p_ + 1), PercentSet::Fragment);
    }
    return {};
  }

  // A view into text owned by the caller of the parser, who must keep it alive during run().
  std::string_view s_;
  UrlRecord& url_;
  size_t p_ = 0;
  bool special_ = false;
  bool file_ = false;
  std::optional<uint16_t> default_port_;
};

}  // namespace

// Compares exactly, so the scheme must already be in lower case, as the parser stores it.
bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> scheme_default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool UrlRecord::special() const noexcept { return is_special_scheme(scheme); }
std::optional<uint16_t> UrlRecord::default_port() const noexcept { return scheme_default_port(scheme); }
// A guard for the setters below: without a host there is nowhere to write the "@".
bool UrlRecord::can_have_credentials() const noexcept {
  return host && !host->empty() && scheme != "file";
}

Result<UrlRecord> parse_url(std::string_view input) {
  // Must live as long as the parser, which may be reading from it.
  std::string storage;
  const std::string_view s = clean_input(input, storage);
  Result<UrlRecord> url{UrlRecord()};  // parsed in place, returned without a move
  Parser parser(s, *url);
  if (auto r = parser.run(); !r) return err(std::move(r).error());
  return url;
}

std::string serialize_url(const UrlRecord& url, bool exclude_fragment) {
  std::string out;
  out.reserve(url.scheme.size() + url.path.size() + (url.host ? url.host->size() : 0) + 16 +
              (url.query ? url.query->size() : 0) + (url.fragment ? url.fragment->size() : 0));
  append_serialized_url(out, url, exclude_fragment);
  return out;
}

void append_serialized_url(std::string& out, const UrlRecord& url, bool exclude_fragment) {
  out += url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment && !exclude_fragment) {
    out += '#';
    out += *url.fragment;
  }
}

std::string url_origin(const UrlRecord& url) {
  std::string out;
  append_url_origin(out, url);
  return out;
}

void append_url_origin(std::string& out, const UrlRecord& url) {
  if (url.scheme == "blob") {
    auto inner = parse_url(url.path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return append_url_origin(out, *inner);
    out += "null";
    return;
  }
  if (url.scheme == "file" || !url.special() || !url.host) {
    out += "null";
    return;
  }
  out += url.scheme;
  out += "://";
  out += *url.host;
  if (url.port) {
    out += ':';
    out += std::to_string(*url.port);
  }
}

void url_set_username(UrlRecord& url, std::string_view value) {
  if (!url.can_have_credentials()) return;
  // The value replaces the old one; an empty value removes it, and with both parts empty the
  // serialiser drops the "@".
  url.username.clear();
  percent_encode_append(url.username, value, PercentSet::Userinfo);
}

void url_set_password(UrlRecord& url, std::string_view value) {
  if (!url.can_have_credentials()) return;
  url.password.clear();
  percent_encode_append(url.password, value, PercentSet::Userinfo);
}

}  // namespace qx
