// HTTP/2 connections of the web service: one H2Session per TLS connection,
// fed by a reader task, flushed by the connection task itself, watched by a
// deadline task; each stream runs as its own task through the same router as
// HTTP/1.1. Everything of a connection runs on its one executor.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "net/connection_wave.h"
#include "web/connection.h"
#include "web/framing.h"
#include "web/h2_session.h"
#include "web/http_date.h"

namespace qx {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

struct H2Connection {
  H2Connection(asio::any_io_executor ex, std::shared_ptr<const Service> s, ConnectionEnds e, const H2Limits& limits)
      : session(limits), svc(std::move(s)), ends(std::move(e)), wake(ex), tick(ex) {}

  void wake_writer() { wake.cancel(); }

  H2Session session;
  std::shared_ptr<const Service> svc;
  ConnectionEnds ends;
  asio::steady_timer wake;  // the connection task sleeps on it between writes
  asio::steady_timer tick;  // the deadline task's
  int handlers = 0;
  int helpers = 0;  // the reader and the deadline task while they run
  bool reader_done = false;
  bool ended = false;    // the connection task left its loop
  bool dropped = false;  // ended by a deadline or a failed write
  bool writing = false;
  Clock::time_point write_started;
  Clock::time_point last_activity = Clock::now();
  // Answer bytes the connection's streams hold in temporary files.
  std::shared_ptr<uint64_t> spilled = std::make_shared<uint64_t>(0);
  // Answer bytes made for its streams: a client that never takes them holds
  // them until the connection ends.
  uint64_t answered = 0;
};

// A request body on one stream: the bytes nghttp2 received for it, given
// back to the client's window as the reader takes them.
class H2Body final : public RequestBodySource {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st, asio::any_io_executor ex,
         std::chrono::milliseconds deadline)
      : conn_(std::move(conn)), st_(std::move(st)), timer_(ex), deadline_(deadline) {}
  ~H2Body() override { st_->notify = nullptr; }

  asio::awaitable<Result<std::string_view>> next() override {
    for (;;) {
      if (!st_->body.empty()) {
        piece_ = conn_->session.take_body(*st_, kPiece);
        conn_->wake_writer();  // the window update
        co_return std::string_view(piece_);
      }
      if (st_->body_done) co_return std::string_view();
      if (st_->closed || conn_->ended) co_return err(std::string("the request body could not be read: the stream was closed"));
      timer_.expires_after(deadline_);
      st_->notify = [this] { timer_.cancel(); };
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      st_->notify = nullptr;
      if (!ec && st_->body.empty() && !st_->body_done && !st_->closed)
        co_return err(std::string("the request body could not be read: timed out"));
    }
  }

 private:
  static constexpr size_t kPiece = 65536;
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  asio::steady_timer timer_;
  std::chrono::milliseconds deadline_;
  std::string piece_;
};

WebRequest request_from(const H2Stream& st, const ConnectionEnds& ends) {
  WebRequest req;
  req.method_text = st.method;
  req.method = http::string_to_verb(st.method);
  req.target = st.path;
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = 20;
  req.tls = true;
  req.remote = ends.remote;
  req.local = ends.local;
  bool has_host = false;
  std::string cookies;
  for (const auto& [name, value] : st.headers) {
    // HTTP/2 may split the cookie header; the handlers see it whole.
    if (name == "cookie") {
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
      continue;
    }
    if (name == "host") has_host = true;
    req.add_header(name, value);
  }
  if (!has_host && !st.authority.empty()) req.headers.insert(http::field::host, st.authority);
  if (!cookies.empty()) req.add_header("cookie", cookies);
  // The authority names the host; a Host field only stands in where it is missing.
  if (!st.authority.empty())
    req.host = host_for_matching(st.authority);
  else if (auto it = req.headers.find(http::field::host); it != req.headers.end())
    req.host = host_for_matching(it->value());
  return req;
}

// A request naming its host twice, two different ones, or no host at all
// in a Host field or authority is malformed.
bool sound_host(const H2Stream& st) {
  std::vector<std::string_view> hosts;
  for (const auto& [name, value] : st.headers)
    if (name == "host") hosts.push_back(value);
  if (hosts.size() > 1) return false;
  if (!st.authority.empty() && !valid_host_value(st.authority)) return false;
  if (hosts.empty()) return true;
  if (!valid_host_value(hosts.front())) return false;
  return st.authority.empty() || boost::beast::iequals(hosts.front(), st.authority);
}

// Hands the finished exchange to the session as HEADERS and DATA.
void submit_response(H2Connection& conn, const std::shared_ptr<H2Stream>& st, Exchange& ex) {
  const unsigned code = ex.res.status_code();
  const bool head = ex.req.method == http::verb::head;
  const bool with_body = status_has_body(code);
  conn.answered += ex.res.body.size();
  std::optional<uint64_t> length;
  if (with_body) length = ex.res.file ? ex.res.file->length : ex.res.body.size();
  for (const std::string& c : ex.res.cookies) warn_long_cookie(c);
  const std::vector<H2Field> fields = h2_response_fields(ex.res, length, current_http_date());
  const bool data = !head && length && *length > 0;
  // A stream the client's window holds back keeps no large body in memory.
  if (data && !ex.res.file && ex.res.body.size() > kSpillBody) {
    // Within the connection's share of TMPDIR: a client that asks for
    // answers faster than it takes them loses the ones past it.
    const uint64_t n = ex.res.body.size();
    if (*conn.spilled > 0 && *conn.spilled + n > kSpillPerConnection) {
      conn.session.reset(*st, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    if (std::optional<FileBody> spilled = spill_to_file(ex.res.body)) {
      // Counted until the stream lets the file go.
      *conn.spilled += n;
      std::shared_ptr<int> fd = std::move(spilled->fd);
      int* raw = fd.get();
      spilled->fd = std::shared_ptr<int>(raw, [fd = std::move(fd), held = conn.spilled, n](int*) { *held -= n; });
      ex.res.file = std::move(spilled);
      std::string().swap(ex.res.body);
    }
  }
  if (data && ex.res.file) st->file.swap(ex.res.file);
  else if (data) st->out_body.swap(ex.res.body);
  if (!conn.session.respond(st, code, fields, data)) conn.session.reset(*st, NGHTTP2_INTERNAL_ERROR);
}

asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st) {
  auto executor = co_await asio::this_coro::executor;
  {
    H2Body body(conn, st, executor, conn->svc->deadlines.io);
    Exchange ex;
    ex.req = request_from(*st, conn->ends);
    ex.req.body = &body;
    bool routed = true;
    if (sound_host(*st)) {
      routed = co_await conn->svc->root.dispatch(ex);
    } else {
      ex.res.status = http::status::bad_request;
      ex.res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
      ex.res.body = "Bad Request";
    }
    apply_fallback(ex, routed);
    ex.req.body = nullptr;
    if (!st->closed && !conn->ended) {
      // What nobody read of the body is dropped; the answer goes out.
      conn->session.discard_body(*st);
      submit_response(*conn, st, ex);
    }
  }
  --conn->handlers;
  conn->last_activity = Clock::now();
  conn->wake_writer();
}

asio::awaitable<void> read_loop(TlsStream& stream, std::shared_ptr<H2Connection> conn) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<char> buf(65536);
  while (!conn->ended && conn->session.want_read()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    conn->last_activity = Clock::now();
    const bool ok = conn->session.receive(std::string_view(buf.data(), n));
    for (std::shared_ptr<H2Stream>& st : conn->session.take_ready()) {
      if (st->closed || !ok) continue;
      ++conn->handlers;
      asio::co_spawn(executor, run_stream(conn, std::move(st)), asio::detached);
    }
    conn->session.notify_changed();
    conn->wake_writer();
    if (!ok) break;
  }
  conn->reader_done = true;
  --conn->helpers;
  conn->wake_writer();
}

// Drops the connection when a deadline passes: a header block not finished,
// a write the client does not take, a response the client's window holds
// back, or no stream and nothing said for the idle time.
asio::awaitable<void> watch_deadlines(TlsStream& stream, std::shared_ptr<H2Connection> conn) {
  const ConnectionDeadlines& d = conn->svc->deadlines;
  const auto step = std::clamp(std::min({d.header, d.idle, d.io}) / 8, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(1000));
  bool idle_goaway = false;
  while (!conn->ended) {
    conn->tick.expires_after(step);
    auto [ec] = co_await conn->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (conn->ended) break;
    const auto now = Clock::now();
    bool drop = false;
    if (conn->writing && now - conn->write_started > d.io) drop = true;
    if (conn->session.in_header_block() && now - conn->session.header_block_started() > d.header) drop = true;
    std::vector<std::shared_ptr<H2Stream>> stalled_bodies;
    for (const auto& [id, st] : conn->session.streams()) {
      (void)id;
      // An answer the client's window holds back.
      if (st->responding && !st->out_done && now - st->last_sent > d.io) drop = true;
      // A request body the client stopped sending after its answer.
      if (st->out_done && !st->body_done && now - std::max(st->last_received, st->last_sent) > d.io)
        stalled_bodies.push_back(st);
    }
    for (const auto& st : stalled_bodies) conn->session.reset(*st, NGHTTP2_NO_ERROR);
    if (!stalled_bodies.empty()) conn->wake_writer();
    if (drop) {
      conn->dropped = true;
      beast::get_lowest_layer(stream).cancel();
      conn->wake_writer();
      break;
    }
    if (!idle_goaway && conn->session.open_streams() == 0 && conn->handlers == 0 && !conn->writing &&
        now - conn->last_activity > d.idle) {
      // Idle: GOAWAY, then the connection ends once it is written (a client
      // that does not take it is dropped by the write deadline).
      idle_goaway = true;
      conn->session.terminate(NGHTTP2_NO_ERROR);
      conn->wake_writer();
    }
  }
  --conn->helpers;
  conn->wake_writer();
}

}  // namespace

asio::awaitable<bool> serve_h2(TlsStream& stream, std::shared_ptr<const Service> svc, ConnectionEnds ends) {
  auto executor = co_await asio::this_coro::executor;
  H2Limits limits;
  limits.header_cap = svc->header_cap;
  limits.discard_budget = std::max<uint64_t>(svc->drain_cap, limits.discard_budget);
  auto conn = std::make_shared<H2Connection>(executor, svc, std::move(ends), limits);
  // The deadline task keeps the time; the stream's own timer stays off.
  beast::get_lowest_layer(stream).expires_never();
  conn->helpers = 2;
  asio::co_spawn(executor, read_loop(stream, conn), asio::detached);
  asio::co_spawn(executor, watch_deadlines(stream, conn), asio::detached);

  std::string out;
  // What the connection wrote and answered in its life: its streams'
  // buffers, many at once, are the heap's to give back after it.
  uint64_t written = 0;
  for (;;) {
    out.clear();
    const bool ok = conn->session.send(out, 256 * 1024);
    if (!out.empty() && !conn->dropped) {
      conn->writing = true;
      conn->write_started = Clock::now();
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      written += n;
      conn->writing = false;
      if (ec) {
        conn->dropped = true;
        break;
      }
      conn->last_activity = Clock::now();
      continue;
    }
    if (!ok || conn->dropped || conn->reader_done) break;
    if (!conn->session.want_read() && !conn->session.want_write()) break;
    conn->wake.expires_at(Clock::time_point::max());
    auto [ec] = co_await conn->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  const bool graceful = !conn->dropped && !conn->reader_done;
  // The reader and the deadline task refer to the stream: both end before it goes.
  conn->ended = true;
  conn->tick.cancel();
  beast::get_lowest_layer(stream).cancel();
  for (const auto& [id, st] : conn->session.streams()) {
    (void)id;
    if (st->notify) st->notify();
  }
  while (conn->helpers > 0) {
    conn->wake.expires_at(Clock::time_point::max());
    auto [ec] = co_await conn->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  release_heap_after(std::max(written, conn->answered));
  co_return graceful;
}

}  // namespace qx
