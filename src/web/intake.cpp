/*
 * Checks a request against the web limits and copies it into a self-contained record. The limits
 * on headers and Content-Length need no body; a form body is then pulled piece by piece and fed to
 * a URL-encoded or a multipart reader, the latter handing its parts to a collector that writes
 * files to temporary storage. Last, cookies, session text, headers and addresses are copied.
 * Errors travel as message texts, and an upload refusal keeps its own wording instead of the
 * general body message.
 */
#include "web/intake.h"

#include <cctype>
#include <charconv>
#include <system_error>

#include <unistd.h>

#include "web/cookies.h"
#include "web/form_readers.h"
#include "web/session.h"

namespace qx {

namespace asio = boost::asio;

namespace {

// Tab passes besides 0x20..0x7e. The loop variable is unsigned so that bytes from 0x80 up compare
// as large values and fail.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) {
      if (c != '\t') return false;
    }
  return true;
}

// The cast to unsigned char matters: `std::tolower` is undefined for negative values other than
// EOF.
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

// The number is major times ten plus minor; 11 and any unlisted value give HTTP/1.1.
std::string version_text(unsigned v) {
  switch (v) {
    case 9: return "HTTP/0.9";
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

// File parts into temporary files, text parts into the fields.
class FormCollector final : public MultipartSink {
 public:
  // Keeps references to the record, the fields and the upload folder text, so all three must
  // outlive the collector.
  FormCollector(WebRequestData& d, FormFields& fields, uint64_t file_limit, const std::string& upload_dir)
      : d_(d), fields_(fields), file_limit_(file_limit), upload_dir_(upload_dir) {}
  // Closes the file of a part that was begun but not ended, as when the body breaks off or a write
  // fails.
  ~FormCollector() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> field(std::string name, std::string value) override {
    fields_.add(std::move(name), std::move(value));
    return {};
  }

  // The count is tested before anything is created, so the file after the 1000th is refused
  // without a temporary file. The directory is made with the first file, and the record shares its
  // ownership.
  Result<void> begin_file(const std::string& name, const std::string& file_name,
                          const std::string& content_type) override {
    if (d_.files.size() >= kUploadFileCountLimit) {
      upload_error = "Web upload file count exceeds the limit of " + std::to_string(kUploadFileCountLimit);
      return err(*upload_error);
    }
    if (!d_.upload_temps) {
      QX_TRY(dir, UploadTempDir::create());
      d_.upload_temps = std::move(dir);
    }
    QX_TRY(f, d_.upload_temps->new_file());
    fd_ = f.fd;
    current_ = UploadedFile{name, f.path, join_upload_dir(f.name), file_name, content_type, 0};
    return {};
  }

  // The size grows before the test, so the piece that crosses the limit is not written either. The
  // temporary file is then incomplete, but `end_file` refuses it by the same size.
  Result<void> file_data(std::string_view bytes) override {
    current_.size += bytes.size();
    // Past the limit the part is only counted, so its refusal gives its size.
    if (current_.size > file_limit_) return {};
    while (!bytes.empty()) {
      // A write may take fewer bytes than asked; the loop goes on with the rest and retries after
      // a signal.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err("cannot store an uploaded file: " + std::error_code(errno, std::generic_category()).message());
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<void> end_file() override {
    // The member is cleared before closing so that the destructor can't close the same descriptor
    // again, even when `close` fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return err("cannot store an uploaded file: " + std::error_code(errno, std::generic_category()).message());
    if (current_.size > file_limit_) {
      upload_error = "Web upload file `" + (current_.file_name.empty() ? std::string("upload") : current_.file_name) +
                     "` has a size of " + std::to_string(current_.size) + " bytes, exceeding the " +
                     std::to_string(file_limit_) + "-byte limit";
      return err(*upload_error);
    }
    // Only a part that closed well and kept within the limit joins the record.
    d_.files.push_back(std::move(current_));
    return {};
  }

  // Set when the file count or size is refused. The reader's caller looks here first and returns
  // this text without the general prefix.
  std::optional<std::string> upload_error;

 private:
  // With the name "a", an empty folder gives "a", and both "up" and "up/" give "up/a".
  std::string join_upload_dir(const std::string& name) const {
    if (upload_dir_.empty()) return name;
    return upload_dir_.back() == '/' ? upload_dir_ + name : upload_dir_ + "/" + name;
  }

  WebRequestData& d_;
  FormFields& fields_;
  uint64_t file_limit_;
  const std::string& upload_dir_;
  int fd_ = -1;
  UploadedFile current_;
};

}  // namespace

// Tests the count first, then the bytes, then Content-Length, so a request breaking several limits
// gets the first message. The byte sum takes names and values without separators, and stops at the
// maximum instead of wrapping.
Result<void> check_request_limits(const WebRequest& req, const WebLimits& limits) {
  uint64_t count = 0, bytes = 0;
  req.each_header([&](std::string_view name, std::string_view value) {
    ++count;
    const uint64_t add = name.size() + value.size();
    bytes = bytes > UINT64_MAX - add ? UINT64_MAX : bytes + add;
  });
  if (count > limits.header_count_limit)
    return err("Web request header count of " + std::to_string(count) + " exceeds the limit of " +
               std::to_string(limits.header_count_limit));
  if (bytes > limits.header_bytes_limit)
    return err("Web request headers have a total size of " + std::to_string(bytes) + " bytes, exceeding the " +
               std::to_string(limits.header_bytes_limit) + "-byte limit");
  const std::vector<std::string_view> lengths = req.values_of(http::field::content_length);
  if (!lengths.empty()) {
    // Lines that disagree are one value listed by commas (as the fields
    // combine), which is no integer.
    std::string joined;
    for (std::string_view v : lengths) {
      if (!visible_ascii(v)) return err(std::string("Web request Content-Length is not valid text"));
      // A repeat of the first line is dropped: "5" and "5" stay "5", while "5" and "6" become "5,
      // 6", which fails at the comma.
      if (v == lengths.front() && !joined.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    const std::string_view raw = joined;
    const std::string_view t = trim(raw);
    uint64_t n = 0;
    // Twenty digits are the length of the largest 64-bit value; the loop still has to catch
    // twenty-digit numbers above it.
    bool ok = !t.empty() && t.size() <= 20;
    for (char c : t) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so `n` can't wrap. With n at 1844674407370955161, a digit 5
      // still fits and gives the maximum, while a 6 is refused.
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

// Parameters after the semicolon don't affect the match, nor does case: "Multipart/Form-Data;
// boundary=x" is a form. Without a semicolon `substr` takes the whole text.
bool is_form_content_type(std::string_view content_type) {
  if (!visible_ascii(content_type)) return false;
  const size_t semi = content_type.find(';');
  const std::string t = lower(trim(content_type.substr(0, semi)));
  return t == "application/x-www-form-urlencoded" || t == "multipart/form-data";
}

// Anything but multipart is read as URL-encoded, so the type should come from `form_content_type`.
// The arguments are views and references that must stay valid until the coroutine ends. After a
// failure `d` may already hold finished files, but not the form fields.
asio::awaitable<Result<void>> read_form_body(RequestBodySource* body, std::string_view content_type,
                                             const WebLimits& limits, const std::string& upload_dir,
                                             WebRequestData& d) {
  const std::string failed =
      "Web request body parsing failed or exceeded the " + std::to_string(limits.request_body_limit) + "-byte limit: ";
  const bool multipart = lower(trim(content_type.substr(0, content_type.find(';')))) == "multipart/form-data";
  FormFields fields;
  UrlEncodedReader urlencoded;
  FormCollector collector(d, fields, limits.upload_file_limit, upload_dir);
  std::optional<MultipartReader> parts;
  if (multipart) {
    Result<std::string> boundary = multipart_boundary(content_type);
    if (!boundary) co_return err(failed + boundary.error());
    parts.emplace(*boundary, collector);
  }
  uint64_t total = 0;
  // A null body reads as no pieces, and an empty piece marks the end.
  while (body) {
    Result<std::string_view> piece = co_await body->next();
    if (!piece) co_return err(failed + piece.error());
    if (piece->empty()) break;
    total += piece->size();
    // Counts the bytes that really arrive, which also covers a body sent without Content-Length,
    // and does so before the piece reaches a reader.
    if (total > limits.request_body_limit) co_return err(failed + "the body is larger than the limit");
    if (!parts) {
      urlencoded.feed(*piece);
      continue;
    }
    if (Result<void> fed = parts->feed(*piece); !fed) {
      if (collector.upload_error) co_return err(*collector.upload_error);
      co_return err(failed + fed.error());
    }
  }
  if (parts) {
    if (Result<void> done = parts->finish(); !done) {
      if (collector.upload_error) co_return err(*collector.upload_error);
      co_return err(failed + done.error());
    }
    d.form_fields = fields.take();
  } else {
    urlencoded.finish();
    d.form_fields = urlencoded.fields().take();
  }
  co_return Result<void>{};
}

// Looks at the first Content-Type line only. The view points into the request, which must outlive
// it.
std::optional<std::string_view> form_content_type(const WebRequest& req) {
  const std::vector<std::string_view> types = req.values_of(http::field::content_type);
  if (types.empty() || !is_form_content_type(types.front())) return std::nullopt;
  return types.front();
}

void read_request_facts(const Exchange& ex, WebRequestData& d) {
  const WebRequest& req = ex.req;
  for (std::string_view line : req.values_of(http::field::cookie))
    for (auto& [name, value] : parse_cookie_header(line))
      if (!is_session_cookie_name(name)) d.cookies.emplace_back(std::move(name), std::move(value));
  if (const SessionData* s = ex.ctx.get<SessionData>())
    if (const std::string* text = s->get("__qx_session_json")) d.session_text = *text;
  d.method = req.method_text;
  d.server_method = req.method_text;
  // Leading slashes are all removed: "//a/b" becomes "a/b", and "/" becomes an empty text.
  std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  d.url = std::string(path);
  d.query = req.query;
  d.version = version_text(req.version);
  d.scheme = req.tls ? "https" : "http";
  req.each_header([&](std::string_view name, std::string_view value) {
    // A value with other bytes than visible ASCII or tab becomes empty, but its name stays in the
    // list.
    d.headers.emplace_back(lower(name), visible_ascii(value) ? std::string(value) : std::string());
  });
  d.local_addr = req.local.empty() ? "unknown" : "socket://" + req.local;
  d.remote_addr = req.remote.empty() ? "unknown" : "socket://" + req.remote;
  if (!req.remote.empty()) {
    // The last colon parts the port from the address, since IPv6 has colons of its own:
    // "[::1]:8080" gives "::1" and 8080. Both are set together or not at all; a missing colon or a
    // port above 65535 leaves them empty.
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
}

}  // namespace qx
