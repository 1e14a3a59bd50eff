/*
 * Assembles multipart/form-data bodies in memory and checks the media type texts that go into
 * them. build_multipart_body() takes the parts in order, copies text parts and reads file parts
 * from disk, with the type taken from the part or else from the file name's extension. The
 * boundary is passed in, so the caller can name the same one, for example from
 * multipart_boundary(), in the request's Content-Type header. The first part that fails ends the
 * build with an error and no partial body. Nothing is kept between calls.
 */
#include "libs/reqwest/multipart.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "value/os_error.h"
#include "value/utf8.h"

namespace qx {

// The result has 4 * 16 digits and 3 dashes, 67 characters, which stays within the 70 that
// multipart allows for a boundary.
std::string multipart_boundary() {
  uint64_t words[4] = {};
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until all 32 bytes are there.
  while (got < sizeof words) {
    const ssize_t n = getrandom(bytes + got, sizeof words - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) break;  // left as zeros: still a valid, if guessable, boundary
  }
  std::string out;
  // 16 hex digits and the terminating zero.
  char buf[17];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(words[i]));
    if (i) out += '-';
    out += buf;
  }
  return out;
}

// Only the text after the last dot counts: "a.tar.gz" gives "gz" and so "application/gzip", and
// ".png" gives "image/png". The returned view points to static text, so it outlives `name`.
std::string_view mime_type_for_file_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"txt", "text/plain"}, {"csv", "text/csv"},
      {"md", "text/markdown"}, {"xml", "application/xml"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"ico", "image/x-icon"}, {"bmp", "image/bmp"}, {"avif", "image/avif"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tar", "application/x-tar"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"otf", "font/otf"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"qx", "text/plain"},
  };
  const size_t dot = name.rfind('.');
  // "README" has no dot and "name." has nothing after it; both get the general type.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases. Bytes
  // from 0x80 up fall outside it and are no token characters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads until read() returns 0, not up to a size asked beforehand, so a file that grows or has no
// known size works too. A directory opens but fails at the first read.
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (n < 0) return err(os_error_text(e));
    return out;
  }
}

// A name or file name inside a quoted header parameter, as browsers write it.
void append_quoted(std::string& out, std::string_view text) {
  // A raw quote would end the parameter and a raw line break would end the header line, so these
  // three are written as percent codes.
  out += '"';
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  out += '"';
}

}  // namespace

bool is_http_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// "text/plain; charset=utf-8" splits into the essence "text/plain" and one parameter,
// "charset=utf-8". Without a `;` both the search result and the substr length are npos, so the
// whole text is the essence.
Result<void> check_media_type(std::string_view text) {
  const size_t semi = text.find(';');
  const std::string_view essence = trim_ows(text.substr(0, semi));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return err(std::string("a MIME type must have a `/`"));
  if (!is_http_token(essence.substr(0, slash))) return err(std::string("invalid MIME type"));
  if (!is_http_token(essence.substr(slash + 1))) return err(std::string("invalid MIME subtype"));
  if (semi == std::string_view::npos) return {};
  std::string_view rest = text.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    const std::string_view param = trim_ows(rest.substr(0, next));
    // Empty pieces are skipped, so a trailing `;` is accepted.
    if (!param.empty()) {
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos || !is_http_token(param.substr(0, eq)))
        return err(std::string("invalid MIME parameter"));
      const std::string_view value = param.substr(eq + 1);
      // The size test keeps a single quote character from counting as both the opening and the
      // closing one.
      const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
      if (!quoted && !is_http_token(value)) return err(std::string("invalid MIME parameter value"));
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return {};
}

// Each part is a "--boundary" line, its headers, an empty line, the content and a line break. With
// no parts only the closing line is written.
Result<std::string> build_multipart_body(const std::vector<std::pair<std::string, ReqwestPart>>& parts,
                                         std::string_view boundary) {
  std::string body;
  for (const auto& [name, part] : parts) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=";
    append_quoted(body, name);
    // A text part carries no file name and no Content-Type.
    if (!part.is_file) {
      body += "\r\n\r\n";
      body += part.text;
      body += "\r\n";
      continue;
    }
    Result<std::string> content = read_whole_file(part.text);
    if (!content) return err("failed to read multipart file `" + part.text + "`: " + content.error());
    std::string file_name;
    if (part.file_name) file_name = *part.file_name;
    else {
      // "docs/a.txt" is sent as "a.txt", so the local directory does not go out. Linux file names
      // may hold any bytes, hence the conversion to valid UTF-8.
      const size_t slash = part.text.rfind('/');
      file_name = utf8_lossy(slash == std::string::npos ? part.text : part.text.substr(slash + 1));
    }
    std::string type;
    if (part.mime) {
      if (Result<void> ok = check_media_type(*part.mime); !ok)
        return err("Invalid multipart MIME type `" + *part.mime + "`: " + ok.error());
      type = *part.mime;
    } else {
      type = mime_type_for_file_name(file_name);
    }
    body += "; filename=";
    append_quoted(body, file_name);
    body += "\r\nContent-Type: ";
    body += type;
    body += "\r\n\r\n";
    body += *content;
    body += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole body.
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace qx
