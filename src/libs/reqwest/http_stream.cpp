// GCC 12 with the sanitizers sees a read of the empty result that a closing
// channel hands its cancelled waiter (std::optional's payload, never read
// while empty) and warns; nothing here reads it.
#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "libs/reqwest/http_stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_driver.h"
#include "libs/reqwest/http_request.h"

namespace qx {

namespace {

// What the driver thread hands to the waiting coroutine. The waiter looks at `error` first, so
// `head` counts only when `error` is empty, although finished() fills it either way.
struct Outcome {
  HttpStreamHead head;
  std::optional<HttpStreamError> error;
};
using Completion = IoCompletion<Outcome>;

// The callbacks behind a lock; `closed` once the waiting side is gone.
struct Gate {
  // Held for the whole length of a callback, so whoever sets `closed` first waits for a running
  // callback to return.
  std::mutex mutex;
  bool closed = false;
  HttpStreamHandler handler;
};

// The head can go out from three places: the blank line after the headers, the first body piece,
// or finished() for an answer that had neither. `head_sent_` keeps on_head to one call among them.
class StreamTransfer final : public HttpTransfer {
 public:
  StreamTransfer(HttpClientHandle client, std::shared_ptr<Completion> completion, std::shared_ptr<Gate> gate)
      : HttpTransfer(client->api()), client_(std::move(client)), completion_(std::move(completion)),
        gate_(std::move(gate)) {}

  // Shared with CloseGuard, because the transfer itself moves to the driver and may be gone when
  // the guard asks.
  std::shared_ptr<std::atomic<bool>> delivered = std::make_shared<std::atomic<bool>>(false);

  // False only when there is no easy handle. The options after configure() replace whatever it set
  // for the same option, so it has to come before them.
  bool prepare(const std::string& url, uint64_t timeout_ms) {
    const CurlApi& c = api();
    CURL* e = easy();
    if (!e) return false;
    c.easy_setopt(e, CURLOPT_URL, url.c_str());
    client_->configure(e, url, timeout_ms);
    // Narrower than a script's client: a redirect may not leave TLS.
    c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Larger pieces: fewer callbacks (and lock rounds) per megabyte.
    c.easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
    // A proxy's CONNECT answer is no head of ours.
    c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // curl hands HEADERDATA and WRITEDATA back as the last callback argument, so this object must
    // keep its address while the handle is in use.
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &StreamTransfer::on_header);
    c.easy_setopt(e, CURLOPT_HEADERDATA, this);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &StreamTransfer::on_body);
    c.easy_setopt(e, CURLOPT_WRITEDATA, this);
    return true;
  }

  // Picks the one error to report. `stopped_` comes first: a callback that returns 0 makes curl
  // report a failure of its own, which would otherwise hide the text the handler gave.
  void finished(CURLcode code, const char* error_text) override {
    // Stored before complete(), so a waiter woken by it finds true and does not abandon a transfer
    // that has already ended.
    delivered->store(true, std::memory_order_release);
    Outcome out;
    if (stopped_) {
      out.error = std::move(stopped_);
    } else if (code != CURLE_OK) {
      const std::string why = redact_urls_in_text(error_text && *error_text ? error_text : api().easy_strerror(code));
      out.error = HttpStreamError{head_sent_ ? HttpStreamError::Kind::Body : HttpStreamError::Kind::Request, why};
    } else if (!head_sent_ && !send_head()) {
      out.error = std::move(stopped_);
    }
    out.head = head_;
    completion_->complete(std::move(out));
  }

 private:
  // Under the gate. False when the transfer is to stop (`stopped_` says why).
  bool send_head_locked() {
    // Set before the call, so a head that on_head refuses also counts as sent.
    head_sent_ = true;
    // curl writes a `long` for this query; a variable of another width would not match what it
    // stores.
    long status = 0;
    api().easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    head_.status = status;
    head_.content_length = announced_content_length(headers_);
    if (!gate_->handler.on_head) return true;
    Result<void> ok = gate_->handler.on_head(head_);
    if (ok) return true;
    stopped_ = HttpStreamError{HttpStreamError::Kind::Stopped, std::move(ok).error()};
    return false;
  }

  // For callers that do not hold the gate. on_body holds it already and calls send_head_locked()
  // instead, since locking a std::mutex twice on one thread is not allowed.
  bool send_head() {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return false;
    return send_head_locked();
  }

  // curl passes one header line per call, with `n` as its length in bytes. Returning anything but
  // `n` aborts the transfer, which is how a refused head stops it.
  static size_t on_header(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<StreamTransfer*>(self);
    const std::string_view line(data, n);
    if (line != "\r\n" && line != "\n") {
      add_response_header_line(t->headers_, line);
      return n;
    }
    if (t->head_sent_) return n;  // trailers
    long status = 0;
    t->api().easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer
    // A 302 with a Location keeps its head back, and the next status line clears its headers. A
    // 304 without one is a final answer, so its head goes out.
    if (status >= 300 && status < 400)
      for (const auto& [name, value] : t->headers_)
        if (name == "location" && !value.empty()) return n;  // followed
    return t->send_head() ? n : 0;
  }

  // Takes the gate once for head and chunk together, so the waiting side cannot close it between
  // the two. Returning 0 aborts the transfer.
  static size_t on_body(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<StreamTransfer*>(self);
    std::lock_guard lock(t->gate_->mutex);
    if (t->gate_->closed) return 0;
    if (!t->head_sent_ && !t->send_head_locked()) return 0;
    // With no on_chunk the body is still read to its end, but dropped.
    if (!t->gate_->handler.on_chunk) return n;
    Result<void> ok = t->gate_->handler.on_chunk(std::string_view(data, n));
    if (ok) return n;
    t->stopped_ = HttpStreamError{HttpStreamError::Kind::Stopped, std::move(ok).error()};
    return 0;
  }

  HttpClientHandle client_;
  std::shared_ptr<Completion> completion_;
  std::shared_ptr<Gate> gate_;
  std::vector<std::pair<std::string, std::string>> headers_;
  HttpStreamHead head_;
  bool head_sent_ = false;
  // Set only when a callback refuses; finished() moves it into the outcome.
  std::optional<HttpStreamError> stopped_;
};

// On every way out of the wait: no callback runs after it, and an unfinished
// transfer is taken off the driver.
struct CloseGuard {
  std::shared_ptr<Gate> gate;
  HttpDriver* driver = nullptr;
  uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> delivered;
  ~CloseGuard() {
    {
      // The inner scope releases the gate before abandon(), so a callback waiting for it can go
      // on, see `closed` and return.
      std::lock_guard lock(gate->mutex);
      gate->closed = true;
    }
    // `driver` stays null until just before submit(), so an early return has nothing to abandon.
    if (driver && !delivered->load(std::memory_order_acquire)) driver->abandon(id);
  }
};

// Drops the prefix when the text starts with it; a text without it, such as "curl_easy_init
// failed", passes unchanged.
HttpStreamError client_error(std::string text) {
  constexpr std::string_view prefix = "failed to create HTTP client: ";
  if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
  return {HttpStreamError::Kind::Client, std::move(text)};
}

}  // namespace

// Expects lower-case names, as the transfer collects them. The last non-empty Content-Length
// decides: a malformed one after a good one leaves no length, while an empty one is passed over.
std::optional<uint64_t> announced_content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length" || value.empty()) continue;
    uint64_t n = 0;
    bool ok = true;
    for (char c : value) {
      // The bound leaves room for any next digit: 1844674407370955160 may still take a 9, giving
      // 18446744073709551609. A larger `n` followed by another digit counts as no length.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    length = ok ? std::optional<uint64_t>(n) : std::nullopt;
  }
  return length;
}

// `url` and `handler` come by value because the coroutine's frame has to keep them while it is
// suspended.
asio::awaitable<Result<HttpStreamHead, HttpStreamError>> http_get_stream(std::string url, HttpStreamHandler handler,
                                                                         uint64_t timeout_ms) {
  using Out = Result<HttpStreamHead, HttpStreamError>;
  Result<HttpClientHandle> client = acquire_http_client(HttpClientOptions{});
  if (!client) co_return Out(err(client_error(std::move(client).error())));
  Result<std::shared_ptr<Completion>> completion = Completion::create();
  if (!completion) co_return Out(err(HttpStreamError{HttpStreamError::Kind::Request, std::move(completion).error()}));
  Result<HttpDriver*> driver = HttpDriver::get();
  if (!driver) co_return Out(err(client_error(std::move(driver).error())));

  auto gate = std::make_shared<Gate>();
  gate->handler = std::move(handler);
  auto transfer = std::make_unique<StreamTransfer>(*client, *completion, gate);
  // Made before submit(), so every later way out closes the gate. It copies `delivered` now,
  // because `transfer` is moved away below.
  CloseGuard guard{gate, nullptr, 0, transfer->delivered};
  if (!transfer->prepare(url, timeout_ms))
    co_return Out(err(client_error("curl_easy_init failed")));
  transfer->share = (*client)->share();
  guard.driver = *driver;
  guard.id = (*driver)->submit(std::move(transfer));
  Result<Outcome> outcome = co_await (*completion)->wait();
  // No outcome came, for instance because the wait was given up; the guard then takes the transfer
  // off the driver unless it has already finished.
  if (!outcome) co_return Out(err(HttpStreamError{HttpStreamError::Kind::Request, std::move(outcome).error()}));
  if (outcome->error) co_return Out(err(std::move(*outcome->error)));
  co_return Out(outcome->head);
}

}  // namespace qx
