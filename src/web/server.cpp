#include "web/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "io/runtime.h"
#include "net/connection_wave.h"
#include "value/path.h"
#include "vm/vm.h"
#include "web/connection.h"
#include "web/framing.h"
#include "web/http_date.h"
#include "web/request_job.h"
#include "web/limits.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/tls.h"

namespace qx {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---- start-up report -------------------------------------------------------------

void StartupSlot::report(Result<void> result) {
  {
    std::lock_guard lock(mutex_);
    if (result_ || closed_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

void StartupSlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

StartupSlot::Outcome StartupSlot::wait_for(std::chrono::milliseconds limit, Result<void>& result) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [this] { return result_ || closed_; })) return Outcome::TimedOut;
  if (!result_) return Outcome::Closed;
  result = *result_;
  return Outcome::Reported;
}

void report_listener_start(StartupSlot& slot, Result<void> result) { slot.report(std::move(result)); }

std::string listener_start_error(std::string_view address, uint16_t port, const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use)
    return "Port " + std::to_string(port) + " is already in use; close the program using it";
  return "Failed to start Web service listener on `" + std::string(address) + "`: " + ec.message();
}

void print_web_banner(const WebListenerConfig& config, uint16_t port) {
  std::string host = config.host;
  if (!config.sites.empty() && !config.sites[0].domains.empty() && !config.sites[0].domains[0].empty())
    host = config.sites[0].domains[0];
  const std::string line =
      "Web service: " + std::string(config.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "\n";
  write_stdout(line);
  flush_stdout();
}

// ---- routes ---------------------------------------------------------------------------

namespace {

bool valid_header_value(std::string_view v) {
  if (v.size() > WebRequest::kLongHeaderPart) return false;
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Middleware inject_site(std::shared_ptr<const SiteState> state) {
  return [state = std::move(state)](Exchange& ex, const Next& next) -> asio::awaitable<void> {
    ex.ctx.insert(state);
    co_await next();
  };
}

constexpr http::verb kDynamicMethods[] = {http::verb::get,   http::verb::post, http::verb::put,    http::verb::delete_,
                                          http::verb::patch, http::verb::head, http::verb::options};

}  // namespace

Result<Router> build_site_router(const WebSiteConfig& site) {
  Result<std::shared_ptr<ExtensionManager>> extensions = load_extension_manager(site.root);
  if (!extensions) return err(std::move(extensions).error());
  auto state = std::make_shared<SiteState>();
  state->root = site.root;
  state->entry = join_site_entry(site.root, site.entry);
  state->upload_dir = site.upload_temp;
  state->extensions = std::move(*extensions);
  state->rights = site.rights;

  Router router = Router::any();
  router.hoop(inject_site(std::move(state)));
  if (site.static_enabled && !site.static_path.empty() && !site.static_route.empty()) {
    Router route = Router::path(site.static_route);
    std::string_view trimmed = site.static_cache_control;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (!trimmed.empty()) {
      if (!valid_header_value(site.static_cache_control))
        return err(std::string("Invalid static file cache_control configuration: failed to parse header value"));
      route.hoop(static_cache_control(site.static_cache_control));
    }
    Router get = Router::method(http::verb::get);
    get.handle(static_service(StaticOptions{site.static_path, site.static_default, site.static_list,
                                            site.static_chunk_size}));
    route.push(std::move(get));
    router.push(std::move(route));
  }
  Router any = Router::path("{**}");
  for (http::verb v : kDynamicMethods) {
    Router m = Router::method(v);
    m.handle(&main_page);
    any.push(std::move(m));
  }
  router.push(std::move(any));
  return router;
}

asio::awaitable<void> main_page(Exchange& ex) {
  Result<void> handled = co_await handle_web_request(ex);
  if (handled) co_return;
  const std::string& text = handled.error();
  ex.res.status = text.rfind("Web request", 0) == 0 || text.rfind("Web upload", 0) == 0
                      ? http::status::payload_too_large
                      : http::status::internal_server_error;
  ex.res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  ex.res.headers.set(http::field::server, "QX");
  ex.res.file.reset();
  ex.res.body = text;
}

std::string_view reason_phrase(unsigned code) {
  // A status Beast does not know would go out as "<unknown-status>".
  if (http::int_to_status(code) == http::status::unknown) return {};
  return http::obsolete_reason(static_cast<http::status>(code));
}

void apply_fallback(Exchange& ex, bool routed) {
  WebResponse& res = ex.res;
  if (!routed && ex.req.unframed) {
    res.status = http::status::bad_request;
    res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body = "Bad Request";
    return;
  }
  if (!res.status) res.status = routed ? http::status::ok : http::status::not_found;
  const bool empty = res.body.empty() && !res.file;
  if (*res.status == http::status::not_found) {
    if (res.headers.find(http::field::content_type) == res.headers.end())
      res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    if (empty) res.body = "QX 404";
    return;
  }
  const unsigned code = res.status_code();
  if (code >= 400 && empty) {
    const std::string_view reason = reason_phrase(code);
    const std::string label = std::to_string(code) + (reason.empty() ? "" : " ") + std::string(reason);
    res.headers.set(http::field::content_type, "text/html; charset=utf-8");
    res.body = "<!DOCTYPE html>\n<html><head><title>" + label + "</title></head><body><h1>" + label +
               "</h1></body></html>\n";
  }
}

// ---- connections ---------------------------------------------------------------------

void warn_long_cookie(const std::string& line) {
  if (line.size() <= 4096) return;
  const std::string warning = "Warning: a Set-Cookie header of " + std::to_string(line.size()) +
                              " bytes exceeds 4096 bytes; browsers may drop it\n";
  std::fwrite(warning.data(), 1, warning.size(), stderr);
}

std::optional<FileBody> spill_to_file(std::string_view bytes) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  FileBody file;
  file.fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  const char* at = static_cast<const char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    at += n;
    left -= static_cast<size_t>(n);
  }
  file.length = bytes.size();
  return file;
}

namespace {

constexpr uint64_t kDefaultChunk = 128 * 1024;

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The deadline of a connection's keep-alive wait, header read and small
// response write. One timer serves all three: a later deadline is only
// stored and the timer, waking early, waits again for it; only an earlier
// one re-arms it. A timer armed and cancelled around each step cost a kernel
// timer update and a cancelled handler for every request. Past the deadline
// the socket is closed, as the stream's own timeout does.
class StepDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  ~StepDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  // The step now starting ends within `limit`.
  void after(std::chrono::milliseconds limit) {
    state_->at = Clock::now() + limit;
    if (state_->at < state_->armed) arm(state_, state_->at);
  }
  // No step is timed until the next `after`.
  void clear() { state_->at = Clock::time_point::max(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point at = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& s, Clock::time_point when) {
    s->armed = when;
    s->timer.expires_at(when);
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      // Cancelled: re-armed for an earlier deadline, or the connection ended.
      if (ec || !s->socket) return;
      s->armed = Clock::time_point::max();
      if (s->at == Clock::time_point::max()) return;
      if (Clock::now() < s->at) {
        arm(s, s->at);
        return;
      }
      s->expired = true;
      boost::system::error_code ignored;
      s->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The request parser. Beast's field table throws on a name or value of 64 KiB
// or more, out of the read and past the connection; such lines are kept
// aside, so the configured header limit is the one that answers.
class RequestParser final : public http::request_parser<http::buffer_body> {
 public:
  // A header whose Content-Length lines were renamed to this, so that Beast
  // takes it whole; they get their name back here.
  static constexpr std::string_view kHeldLength = "Qx-Held-Content-Length";
  std::vector<std::pair<std::string, std::string>> long_lines;
  bool restore_length = false;

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    if (restore_length && beast::iequals(name_string, kHeldLength)) {
      name = http::field::content_length;
      name_string = "Content-Length";
    }
    if (name_string.size() > WebRequest::kLongHeaderPart || value.size() > WebRequest::kLongHeaderPart) {
      long_lines.emplace_back(std::string(name_string), std::string(value));
      return;
    }
    get().insert(name, name_string, value);
  }
};

// Drops the empty lines (CRLF or a bare LF) at the start of `buffer`;
// false when nothing else is there yet.
bool skip_empty_lines(beast::flat_buffer& buffer) {
  const auto* data = static_cast<const char*>(buffer.data().data());
  size_t n = 0;
  while (n < buffer.size()) {
    if (data[n] == '\n')
      n += 1;
    else if (data[n] == '\r' && n + 1 < buffer.size() && data[n + 1] == '\n')
      n += 2;
    else
      break;
  }
  buffer.consume(n);
  return buffer.size() > 1 || (buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) != '\r');
}

// The header block at the start of `data` (through its empty line), or nothing.
std::optional<std::string_view> header_block(std::string_view data) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return data.substr(0, end + 4);
}

// A header Beast refused for its Content-Length: the same lines with those
// renamed, or nothing when the framing is ambiguous in a way no length
// settles (Transfer-Encoding beside it), which stays a bad request.
std::optional<std::string> hold_content_length(std::string_view block) {
  std::string out;
  out.reserve(block.size() + 64);
  bool held = false;
  size_t at = 0;
  while (at < block.size()) {
    size_t eol = block.find("\r\n", at);
    if (eol == std::string_view::npos) eol = block.size();
    const std::string_view line = block.substr(at, eol - at);
    const size_t colon = at == 0 ? std::string_view::npos : line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (beast::iequals(name, "transfer-encoding")) return std::nullopt;
    if (beast::iequals(name, "content-length")) {
      out += RequestParser::kHeldLength;
      out += line.substr(colon);
      held = true;
    } else {
      out += line;
    }
    out += "\r\n";
    at = eol + 2;
  }
  if (!held) return std::nullopt;
  return out;
}

// A request body's read buffer, mapped on its own: given back to the system
// when the request ends, where heap blocks of its size stayed with the
// process after a wave of slow uploads had gone.
class MappedChunk {
 public:
  explicit MappedChunk(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~MappedChunk() {
    if (data_) ::munmap(data_, size_);
  }
  MappedChunk(const MappedChunk&) = delete;
  MappedChunk& operator=(const MappedChunk&) = delete;
  char* get() const { return data_; }

 private:
  char* data_;
  size_t size_;
};

// The body of a request on an HTTP/1.1 connection, read through its parser.
template <class Stream>
class Http1Body final : public RequestBodySource {
 public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
            std::chrono::milliseconds deadline)
      : stream_(stream), buffer_(buffer), parser_(parser), deadline_(deadline) {
    const auto& msg = parser.get();
    if (auto it = msg.find(http::field::expect); it != msg.end() && msg.version() >= 11)
      awaiting_continue_ = beast::iequals(it->value(), "100-continue");
  }

  asio::awaitable<Result<std::string_view>> next() override {
    if (awaiting_continue_ && !parser_.is_done()) {
      // The client sends the body only once told to; the first reader tells it.
      awaiting_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest(stream_).expires_after(deadline_);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        failed_ = true;
        co_return err("the request body could not be read: " + ec.message());
      }
    }
    // Large pieces, as each read costs a wake-up of a runtime thread; only
    // requests whose body is read pay for the buffer.
    if (!parser_.is_done() && !chunk_) {
      chunk_ = std::make_unique<MappedChunk>(kChunk);
      if (!chunk_->get()) {
        failed_ = true;
        co_return err(std::string("the request body could not be read: out of memory"));
      }
    }
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk_->get();
      parser_.get().body().size = kChunk;
      lowest(stream_).expires_after(deadline_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && ec != http::error::need_buffer) {
        failed_ = true;
        co_return err("the request body could not be read: " + ec.message());
      }
      const size_t got = kChunk - parser_.get().body().size;
      read_ += got;
      if (got > 0) co_return std::string_view(chunk_->get(), got);
    }
    co_return std::string_view();
  }

  bool failed() const { return failed_; }
  uint64_t read() const { return read_; }
  // The client still holds its body back, waiting for 100 Continue.
  bool awaiting_continue() const { return awaiting_continue_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::chrono::milliseconds deadline_;
  static constexpr size_t kChunk = 65536;
  std::unique_ptr<MappedChunk> chunk_;
  bool failed_ = false;
  bool awaiting_continue_ = false;
  uint64_t read_ = 0;
};

// The response's header fields move into `out`: the exchange is answered
// by this head and reads them no more.
template <class Body>
void fill_head(http::response<Body>& out, Exchange& ex, bool keep_alive) {
  out.result(*ex.res.status);
  out.version(ex.req.version);
  static_cast<http::fields&>(out) = std::move(ex.res.headers);
  if (out.find(http::field::date) == out.end()) out.set(http::field::date, current_http_date());
  out.keep_alive(keep_alive);
}

// The status line and header fields as the HTTP serializer writes them,
// then one Set-Cookie line per cookie (kept out of Beast's field table,
// which cannot hold a line of 64 KiB).
std::string serialize_head(const http::response_header<>& h, const std::vector<std::string>& cookies) {
  std::string out;
  out.reserve(256);
  const unsigned v = h.version();
  out += "HTTP/";
  out += static_cast<char>('0' + v / 10);
  out += '.';
  out += static_cast<char>('0' + v % 10);
  out += ' ';
  out += std::to_string(h.result_int());
  out += ' ';
  out += reason_phrase(h.result_int());
  out += "\r\n";
  for (const auto& f : h) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  for (const std::string& c : cookies) {
    warn_long_cookie(c);
    out += "Set-Cookie: ";
    out += c;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// A plain answer the connection makes itself (400, 431), then it closes.
template <class Stream>
asio::awaitable<void> write_simple(Stream& stream, http::status status, std::string text,
                                   std::chrono::milliseconds deadline) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, current_http_date());
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  lowest(stream).expires_after(deadline);
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

// Sends what the socket takes at once, without waiting; the bytes sent (0
// on any error, which the asynchronous write then meets and reports).
size_t send_now(int fd, std::array<asio::const_buffer, 2>& pieces) {
  std::array<iovec, 2> iov{};
  msghdr msg{};
  for (size_t i = 0; i < pieces.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
  }
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t n;
  do n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  size_t left = static_cast<size_t>(n);
  for (asio::const_buffer& piece : pieces) {
    const size_t take = std::min(left, piece.size());
    piece += take;
    left -= take;
  }
  return static_cast<size_t>(n);
}

// A file's bytes in chunks, each write within `each` when given (else the
// caller bounds the whole).
template <class Stream>
asio::awaitable<bool> send_chunks(Stream& stream, const FileBody& file, std::optional<std::chrono::milliseconds> each) {
  const uint64_t chunk = file.chunk_size ? file.chunk_size : kDefaultChunk;
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(chunk, file.length)));
  uint64_t sent = 0;
  while (sent < file.length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), file.length - sent));
    const ssize_t n = ::pread(*file.fd, buf.data(), want, static_cast<off_t>(file.offset + sent));
    if (n <= 0) co_return false;
    if (each) lowest(stream).expires_after(*each);
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), static_cast<size_t>(n)),
                                              asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (ec) co_return false;
    sent += static_cast<uint64_t>(n);
  }
  co_return true;
}

// A file past the inline size: the head, then the file in chunks. A
// coroutine of its own, so the frame of every other answer stays small
// (the buffer lives here).
template <class Stream>
asio::awaitable<bool> write_file_response(Stream& stream, Exchange& ex, bool keep_alive, const FileBody& file,
                                          bool head, std::chrono::milliseconds deadline) {
  http::response<http::empty_body> res;
  fill_head(res, ex, keep_alive);
  res.content_length(file.length);
  const std::string head_text = serialize_head(res, ex.res.cookies);
  lowest(stream).expires_after(deadline);
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head_text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  if (head) co_return true;
  co_return co_await send_chunks(stream, file, deadline);
}

// What is left of a large answer the socket did not take at once: the rest
// of its head, then the body from its temporary file; the whole within the
// deadline, as an answer written from memory.
template <class Stream>
asio::awaitable<bool> write_spilled(Stream& stream, asio::const_buffer head_rest, FileBody file,
                                    std::chrono::milliseconds deadline, StepDeadline& watch) {
  lowest(stream).expires_never();
  watch.after(deadline);
  bool ok = true;
  if (head_rest.size() > 0) {
    auto [ec, n] = co_await asio::async_write(stream, head_rest, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ok = !ec && !watch.expired();
  }
  if (ok) ok = co_await send_chunks(stream, file, std::nullopt) && !watch.expired();
  watch.clear();
  co_return ok;
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Exchange& ex, bool keep_alive, const Service& svc,
                                     StepDeadline& watch) {
  const unsigned code = ex.res.status_code();
  const bool head = ex.req.method == http::verb::head;
  const bool with_body = status_has_body(code);
  const auto deadline = svc.deadlines.io;

  std::optional<FileBody> file = std::move(ex.res.file);
  if (!with_body) file.reset();
  std::string inline_body = with_body ? std::move(ex.res.body) : std::string();
  if (file && file->length <= kInlineFile) {
    // Small files travel with their header in one write.
    inline_body.resize(file->length);
    size_t got = 0;
    while (got < file->length) {
      const ssize_t n = ::pread(*file->fd, inline_body.data() + got, file->length - got,
                                static_cast<off_t>(file->offset + got));
      if (n <= 0) co_return false;  // the file shrank or failed under us
      got += static_cast<size_t>(n);
    }
    file.reset();
  }

  if (!file) {
    http::response<http::empty_body> res;
    fill_head(res, ex, keep_alive);
    if (with_body) res.content_length(inline_body.size());
    // The head as one text and the body beside it, in one gathered write.
    const std::string head_text = serialize_head(res, ex.res.cookies);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text),
                                             head ? asio::const_buffer() : asio::buffer(inline_body)};
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // Most answers fit the socket's buffer: sent now, without a pass
      // through the event loop.
      send_now(stream.socket().native_handle(), pieces);
      if (asio::buffer_size(pieces) == 0) co_return true;
    }
    if (pieces[1].size() > kSpillBody) {
      // A slow reader holds no copy of a large answer in memory.
      if (std::optional<FileBody> spilled =
              spill_to_file(std::string_view(static_cast<const char*>(pieces[1].data()), pieces[1].size()))) {
        std::string().swap(inline_body);
        co_return co_await write_spilled(stream, pieces[0], std::move(*spilled), deadline, watch);
      }
    }
    lowest(stream).expires_never();
    watch.after(deadline);
    auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
    (void)n;
    watch.clear();
    co_return !ec && !watch.expired();
  }

  co_return co_await write_file_response(stream, ex, keep_alive, *file, head, deadline);
}

std::string endpoint_text(const tcp::endpoint& e) {
  const std::string ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

ConnectionEnds connection_ends(const tcp::socket& socket) {
  ConnectionEnds ends;
  boost::system::error_code ec;
  if (const tcp::endpoint peer = socket.remote_endpoint(ec); !ec) ends.remote = endpoint_text(peer);
  if (const tcp::endpoint own = socket.local_endpoint(ec); !ec) ends.local = endpoint_text(own);
  return ends;
}

WebRequest request_from(RequestParser& parser, bool tls, const ConnectionEnds& ends) {
  const auto& msg = parser.get();
  WebRequest req;
  req.method = msg.method();
  req.method_text = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // An absolute-form target ("http://host/path") routes by its path and
  // its own authority, whatever the Host line says.
  const std::optional<std::string> authority = absolute_target_authority(req.target);
  if (authority) {
    const size_t slash = req.path.find('/', req.path.find("//") + 2);
    req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  req.version = msg.version();
  req.tls = tls;
  req.remote = ends.remote;
  req.local = ends.local;
  for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
  req.long_headers = std::move(parser.long_lines);
  if (authority)
    req.host = host_for_matching(*authority);
  else if (auto it = msg.find(http::field::host); it != msg.end())
    req.host = host_for_matching(it->value());
  return req;
}

// The framing and host rules over a parsed head (long lines included).
HeadVerdict head_verdict(const RequestParser& parser, bool unframed) {
  const auto& msg = parser.get();
  std::vector<std::string_view> codings, hosts;
  for (auto [it, end] = msg.equal_range(http::field::transfer_encoding); it != end; ++it) codings.push_back(it->value());
  for (auto [it, end] = msg.equal_range(http::field::host); it != end; ++it) hosts.push_back(it->value());
  bool long_length = false;
  for (const auto& [n, v] : parser.long_lines) {
    if (beast::iequals(n, "transfer-encoding")) codings.push_back(v);
    if (beast::iequals(n, "host")) hosts.push_back(v);
    long_length = long_length || beast::iequals(n, "content-length");
  }
  const bool has_length = unframed || long_length || msg.find(http::field::content_length) != msg.end();
  const HeadVerdict framing = transfer_encoding_verdict(codings, has_length, msg.version());
  if (framing != HeadVerdict::Ok) return framing;
  return host_verdict(hosts, std::string_view(msg.target()), msg.version());
}

// Reads what is left of a request body nobody consumed, until the whole
// body (with what a form reader already took) passes `cap` bytes; false
// when the connection cannot be reused.
template <class Stream>
asio::awaitable<bool> drain_body(Http1Body<Stream>& body, uint64_t cap) {
  if (body.read() > cap) co_return false;
  for (;;) {
    Result<std::string_view> piece = co_await body.next();
    if (!piece) co_return false;
    if (piece->empty()) co_return true;
    if (body.read() > cap) co_return false;
  }
}

// Before closing on a body it did not read, the connection reads and drops
// what the client still sends for a moment: closing with unread bytes makes
// the kernel reset the connection, and the client may lose the answer.
template <class Stream>
asio::awaitable<void> linger(Stream& stream, beast::flat_buffer& buffer) {
  constexpr uint64_t kMaxBytes = 4 << 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint64_t dropped = 0;
  buffer.consume(buffer.size());
  // The answer is complete: a plain client sees the end at once and closes,
  // which ends the wait (a TLS stream keeps its side open for close_notify).
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  while (dropped < kMaxBytes && std::chrono::steady_clock::now() < until) {
    lowest(stream).expires_at(until);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(65536), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, std::shared_ptr<const Service> svc, bool tls, ConnectionEnds ends) {
  beast::flat_buffer buffer;
  const ConnectionDeadlines& d = svc->deadlines;
  StepDeadline watch(lowest(stream).socket());
  for (;;) {
    // A long header grew the buffer; a connection between requests keeps no more than a small one.
    if (buffer.capacity() > 65536 && buffer.size() <= 4096) buffer.shrink_to_fit();
    if (buffer.size() == 0) {
      lowest(stream).expires_never();
      watch.after(d.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      watch.clear();
      if (ec || watch.expired()) co_return;
      buffer.commit(n);
    }
    std::optional<RequestParser> parser(std::in_place);
    const auto header_cap = static_cast<std::uint32_t>(std::min<uint64_t>(svc->header_cap, UINT32_MAX));
    parser->header_limit(header_cap);
    parser->body_limit(boost::none);
    // The request's body cannot be framed (its Content-Length is unreadable):
    // none is read, and the connection closes after the answer.
    bool unframed = false;
    {
      // Read here rather than by Beast's header read, so the buffer still
      // holds a header the parser refuses, whole.
      beast::error_code ec;
      bool timed = false;
      for (;;) {
        // Empty lines before a request line are ignored (a client may end a
        // body with an extra CRLF); a lone CR waits for what follows it.
        size_t used = 0;
        if (!parser->got_some() && !skip_empty_lines(buffer))
          ec = http::error::need_more;
        else
          used = parser->put(buffer.data(), ec);
        if (ec != http::error::need_more) {
          if (!ec) buffer.consume(used);
          break;
        }
        buffer.consume(used);
        if (!timed) {
          lowest(stream).expires_never();
          watch.after(d.header);
          timed = true;
        }
        const size_t room = std::clamp<size_t>(buffer.size(), 4096, 65536);
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
        if (watch.expired()) co_return;
        if (rec) {
          ec = rec;
          break;
        }
        buffer.commit(n);
      }
      if (timed) watch.clear();
      if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
        // The intake answers for the length with its own texts.
        const auto* data = static_cast<const char*>(buffer.data().data());
        if (std::optional<std::string_view> block = header_block(std::string_view(data, buffer.size())))
          if (std::optional<std::string> held = hold_content_length(*block)) {
            parser.emplace();
            parser->header_limit(header_cap);
            parser->body_limit(boost::none);
            parser->restore_length = true;
            parser->put(asio::buffer(*held), ec);
            if (!ec) {
              buffer.consume(block->size());
              unframed = true;
            }
          }
      }
      if (ec == http::error::header_limit) {
        co_await write_simple(stream, http::status::request_header_fields_too_large,
                              "Request header fields too large", d.io);
        co_return;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        co_return;
      if (ec) {
        co_await write_simple(stream, http::status::bad_request, "Bad Request", d.io);
        co_await linger(stream, buffer);
        co_return;
      }
    }
    if (const HeadVerdict verdict = head_verdict(*parser, unframed); verdict != HeadVerdict::Ok) {
      // Nothing after this head is read as a request of its own.
      if (verdict == HeadVerdict::NotImplemented)
        co_await write_simple(stream, http::status::not_implemented, "Not Implemented", d.io);
      else
        co_await write_simple(stream, http::status::bad_request, "Bad Request", d.io);
      co_await linger(stream, buffer);
      co_return;
    }
    Http1Body<Stream> body(stream, buffer, *parser, d.io);
    Exchange ex;
    ex.req = request_from(*parser, tls, ends);
    ex.req.unframed = unframed;
    ex.req.body = &body;
    const bool routed = co_await svc->root.dispatch(ex);
    apply_fallback(ex, routed);
    bool keep_alive = parser->get().keep_alive() && !ex.res.close_connection && !unframed;
    if (!parser->is_done() && !body.failed()) {
      // A body the client still holds back is never asked for: the answer
      // goes out and the connection closes. Other unread bodies are drained
      // up to the cap; past it the connection closes.
      if (body.awaiting_continue()) keep_alive = false;
      // A declared length past the cap is not waited for either.
      if (auto left = parser->content_length_remaining(); left && *left > svc->drain_cap) keep_alive = false;
      if (keep_alive) keep_alive = co_await drain_body(body, svc->drain_cap);
    }
    if (body.failed()) keep_alive = false;
    ex.req.body = nullptr;
    if (!keep_alive) ex.res.close_connection = true;
    const bool written = co_await write_response(stream, ex, keep_alive, *svc, watch);
    if (written && !keep_alive && (!parser->is_done() || unframed)) co_await linger(stream, buffer);
    if (!written || !keep_alive) co_return;
  }
}

asio::awaitable<void> plain_connection(tcp::socket socket, std::shared_ptr<const Service> svc) {
  const ConnectionWave counted;
  boost::system::error_code ec;
  ConnectionEnds ends = connection_ends(socket);
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  co_await serve_http1(stream, svc, false, std::move(ends));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

asio::awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<const Service> svc) {
  const ConnectionWave counted;
  boost::system::error_code ec;
  ConnectionEnds ends = connection_ends(socket);
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *svc->tls);
  lowest(stream).expires_after(svc->deadlines.header);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2') {
    const bool graceful = co_await serve_h2(stream, svc, std::move(ends));
    if (!graceful) co_return;
  } else {
    co_await serve_http1(stream, svc, true, std::move(ends));
  }
  lowest(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

std::string address_text(const std::string& host, uint16_t port) {
  std::string h = host;
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.erase(h.begin());
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
  if (h.find(':') != std::string::npos && h.find('[') == std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<void> start_web_service(WebListenerConfig config, std::shared_ptr<StartupSlot> slot,
                                        ConnectionDeadlines deadlines, ConnectionExecutors executors) {
  ensure_tls_crypto_provider();
  if (config.sites.empty()) {
    report_listener_start(*slot, err(std::string("The Web service requires at least one site configuration")));
    co_return;
  }
  Result<SessionCodec> codec = session_codec_from_env();
  if (!codec) {
    report_listener_start(*slot, err(std::move(codec).error()));
    co_return;
  }
  auto svc = std::make_shared<Service>();
  svc->deadlines = deadlines;
  svc->header_cap = raw_header_cap(web_limits());
  svc->drain_cap = web_limits() ? web_limits()->request_body_limit : WebLimits{}.request_body_limit;
  svc->root.hoop(session_layer(std::move(*codec)));
  for (const WebSiteConfig& site : config.sites) {
    if (site.domains.empty()) {
      Result<Router> r = build_site_router(site);
      if (!r) {
        report_listener_start(*slot, err(std::move(r).error()));
        co_return;
      }
      svc->root.push(std::move(*r));
      continue;
    }
    for (const std::string& domain : site.domains) {
      Result<Router> r = build_site_router(site);
      if (!r) {
        report_listener_start(*slot, err(std::move(r).error()));
        co_return;
      }
      Router host = Router::host(domain);
      host.push(std::move(*r));
      svc->root.push(std::move(host));
    }
  }

  const std::string address = address_text(config.host, config.port);
  std::optional<TlsFiles> tls_files;
  if (config.tls) {
    Result<TlsFiles> files = read_tls_files(config.cert_path, config.key_path);
    if (!files) {
      report_listener_start(*slot, err(std::move(files).error()));
      co_return;
    }
    tls_files = std::move(*files);
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  std::string host = config.host;
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.erase(host.begin());
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
  tcp::endpoint endpoint;
  {
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, config.port);
    } else {
      tcp::resolver resolver(executor);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(config.port),
                                                            asio::as_tuple(asio::use_awaitable));
      if (rec || results.empty()) {
        report_listener_start(*slot, err(listener_start_error(address, config.port, rec ? rec : asio::error::host_not_found)));
        co_return;
      }
      endpoint = *results.begin();
      ec.clear();
    }
  }
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    report_listener_start(*slot, err(listener_start_error(address, config.port, ec)));
    co_return;
  }
  if (tls_files) {
    Result<std::shared_ptr<asio::ssl::context>> ctx = make_tls_context(*tls_files);
    if (!ctx) {
      report_listener_start(*slot, err("Failed to start Web service listener on `" + address + "`: " + ctx.error()));
      co_return;
    }
    svc->tls = std::move(*ctx);
  }
  const uint16_t port = acceptor.local_endpoint(ec).port();
  slot->bound_port = ec ? config.port : port;
  print_web_banner(config, slot->bound_port);
  report_listener_start(*slot, {});

  std::shared_ptr<const Service> shared = svc;
  // The service runs on a strand of its own; each connection gets an
  // executor of its own (a worker's context, or a strand), so connections
  // run side by side.
  auto& runtime = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  if (!executors) executors = [&runtime] { return asio::any_io_executor(asio::make_strand(runtime.get_executor())); };
  for (;;) {
    tcp::socket socket(executors());
    auto [aec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) break;
    if (aec) {
      // Out of descriptors and the like: let the pressure pass.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      auto [tec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec == asio::error::operation_aborted) break;
      continue;
    }
    // The connection's coroutine is made on the connection's own thread:
    // made here, its frame came from the accepting thread's heap and went
    // back to it from another thread, and that heap grew with every new
    // batch of connections.
    auto strand = socket.get_executor();
    asio::post(strand, [socket = std::move(socket), shared]() mutable {
      auto own = socket.get_executor();
      if (shared->tls)
        asio::co_spawn(own, tls_connection(std::move(socket), std::move(shared)), asio::detached);
      else
        asio::co_spawn(own, plain_connection(std::move(socket), std::move(shared)), asio::detached);
    });
  }
}

}  // namespace qx
