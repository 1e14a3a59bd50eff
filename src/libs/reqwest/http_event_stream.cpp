/*
 * Sends one HTTP request and feeds the answer to a sink piece by piece. The transfer is prepared
 * on the caller's thread and submitted to the driver; from then on curl's callbacks run on the
 * driver thread and reach the sink through a shared gate, whose lock also lets the caller's handle
 * cut the sink off. Both sides share an atomic flag saying that the transfer has ended, so the
 * handle knows whether the driver still has to be told to drop it.
 */
#include "libs/reqwest/http_event_stream.h"

#include <string.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_driver.h"
#include "libs/reqwest/http_request.h"
#include "value/wipe_text.h"

namespace qx {

void erase_secret_text(std::string& text) noexcept {
  wipe_text(text);
  text.clear();
}

namespace {

// The sink behind a lock; `closed` once cancelled, so no call follows.
struct Gate {
  // Held for the whole of a sink call, so cancel waits for a running one to return; cancelling
  // from inside a sink call would lock this mutex twice on one thread.
  std::mutex mutex;
  bool closed = false;
  std::shared_ptr<HttpEventSink> sink;
};

class EventTransfer final : public HttpTransfer {
 public:
  EventTransfer(HttpClientHandle client, std::shared_ptr<Gate> gate)
      : HttpTransfer(client->api()), client_(std::move(client)), gate_(std::move(gate)) {}

  ~EventTransfer() override {
    // The bearer line is a copy in the list: zero it before it is freed.
    for (curl_slist* l = headers_; l; l = l->next)
      if (l->data) ::explicit_bzero(l->data, ::strlen(l->data));
    if (headers_) api().slist_free_all(headers_);
  }

  std::shared_ptr<std::atomic<bool>> delivered = std::make_shared<std::atomic<bool>>(false);

  // Runs before the submit. The body goes into a member because curl keeps only a pointer to it
  // and reads it while the transfer runs. Returns false when there is no easy handle or the header
  // list cannot grow.
  bool prepare(HttpEventRequest& r) {
    const CurlApi& c = api();
    CURL* e = easy();
    if (!e) return false;
    url_ = r.url;
    body_ = std::move(r.body);
    method_ = r.method;
    c.easy_setopt(e, CURLOPT_URL, url_.c_str());
    // Comes before the redirect limit below, since configure allows both http and https after
    // redirects and would overwrite the narrower setting.
    client_->configure(e, url_, r.timeout_ms);
    // A redirect may not leave TLS once it was used; curl itself drops the
    // Authorization line when the scheme, host or port changes.
    if (std::string_view(url_).starts_with("https:")) c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    c.easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
    std::vector<std::string> lines;
    // For curl "X-Tag:" means remove the header, while "X-Tag;" sends it with an empty value.
    for (const auto& [name, value] : r.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    bool ok = true;
    for (const std::string& line : lines) ok = ok && append(line.c_str());
    if (!r.authorization.empty()) {
      std::string line = "Authorization: " + r.authorization;
      ok = ok && append(line.c_str());
      erase_secret_text(line);
    }
    erase_secret_text(r.authorization);
    if (!ok) return false;
    if (headers_) c.easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (!body_.empty()) {
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      c.easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    } else if (method_ == "HEAD") {
      c.easy_setopt(e, CURLOPT_NOBODY, 1L);
    }
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &EventTransfer::on_header);
    c.easy_setopt(e, CURLOPT_HEADERDATA, this);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &EventTransfer::on_body);
    c.easy_setopt(e, CURLOPT_WRITEDATA, this);
    return true;
  }

  void finished(CURLcode code, const char* error_text) override {
    // Set before the sink is called, so a handle dropped inside on_end does not queue an abandon
    // for a transfer that is already over.
    delivered->store(true, std::memory_order_release);
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed || stopped_) return;
    if (code != CURLE_OK) {
      gate_->sink->on_end(redact_urls_in_text(error_text && *error_text ? error_text : api().easy_strerror(code)));
      return;
    }
    // Reached without a head when, say, a 3xx with a Location line was not followed and had no
    // body: on_header held it back, so its status is reported here.
    if (!head_sent_ && !send_head_locked()) return;
    gate_->sink->on_end(std::string());
  }

 private:
  bool append(const char* line) {
    curl_slist* next = api().slist_append(headers_, line);
    if (!next) return false;
    headers_ = next;
    return true;
  }

  // The caller holds the gate's lock. The flag is set before the call so on_headers runs at most
  // once; a false answer sets stopped_, which keeps finished silent.
  bool send_head_locked() {
    head_sent_ = true;
    long status = 0;
    api().easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    if (gate_->sink->on_headers(static_cast<uint16_t>(status))) return true;
    stopped_ = true;
    return false;
  }

  // Returning n accepts the line, 0 makes curl end the transfer. The status is reported at the
  // blank line that closes a response: with a followed 302 with Location and then a 200, the first
  // blank line is passed over, the next status line clears location_, and only 200 reaches the
  // sink.
  static size_t on_header(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<EventTransfer*>(self);
    const std::string_view line(data, n);
    if (line.size() > 9 && line.starts_with("HTTP/")) {
      t->location_ = false;
      return n;
    }
    if (line != "\r\n" && line != "\n") {
      if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
        std::string lower(line.substr(0, 9));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "location:") t->location_ = true;
      }
      return n;
    }
    if (t->head_sent_) return n;  // trailers
    long status = 0;
    t->api().easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;                                     // an interim answer
    if (status >= 300 && status < 400 && t->location_) return n;  // followed
    std::lock_guard lock(t->gate_->mutex);
    if (t->gate_->closed) return 0;
    return t->send_head_locked() ? n : 0;
  }

  static size_t on_body(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<EventTransfer*>(self);
    std::lock_guard lock(t->gate_->mutex);
    if (t->gate_->closed || t->stopped_) return 0;
    if (!t->head_sent_ && !t->send_head_locked()) return 0;
    if (t->gate_->sink->on_piece(std::string_view(data, n))) return n;
    t->stopped_ = true;
    return 0;
  }

  HttpClientHandle client_;
  std::shared_ptr<Gate> gate_;
  std::string url_, body_, method_;
  curl_slist* headers_ = nullptr;
  bool head_sent_ = false;
  bool location_ = false;
  bool stopped_ = false;
};

class Stream final : public HttpEventStream {
 public:
  Stream(std::shared_ptr<Gate> gate, HttpDriver* driver, uint64_t id, std::shared_ptr<std::atomic<bool>> delivered)
      : gate_(std::move(gate)), driver_(driver), id_(id), delivered_(std::move(delivered)) {}
  // Dropped, possibly by the sink itself on the driver thread (a final
  // event): no gate lock here, only the driver told to let go.
  ~Stream() override {
    if (!delivered_->load(std::memory_order_acquire)) driver_->abandon(id_);
  }
  void cancel() override {
    {
      // Once this lock is taken no sink call is running, and later callbacks see closed and return
      // early.
      std::lock_guard lock(gate_->mutex);
      if (gate_->closed) return;
      gate_->closed = true;
      gate_->sink.reset();
    }
    if (!delivered_->load(std::memory_order_acquire)) driver_->abandon(id_);
  }

 private:
  std::shared_ptr<Gate> gate_;
  HttpDriver* driver_;
  uint64_t id_;
  std::shared_ptr<std::atomic<bool>> delivered_;
};

}  // namespace

Result<std::shared_ptr<HttpEventStream>> start_http_event_stream(HttpEventRequest request,
                                                                 std::shared_ptr<HttpEventSink> sink) {
  // Declared first so that each return below zeroes the text, including those before prepare.
  struct Wipe {
    std::string& s;
    ~Wipe() { erase_secret_text(s); }
  } wipe{request.authorization};
  Result<HttpClientHandle> client = acquire_http_client(HttpClientOptions{});
  if (!client) return err(std::move(client).error());
  Result<HttpDriver*> driver = HttpDriver::get();
  if (!driver) return err("failed to create HTTP client: " + driver.error());
  auto gate = std::make_shared<Gate>();
  gate->sink = std::move(sink);
  auto transfer = std::make_unique<EventTransfer>(*client, gate);
  if (!transfer->prepare(request)) return err(std::string("failed to create HTTP client: curl_easy_init failed"));
  transfer->share = (*client)->share();
  // Copied before the submit, which gives the transfer away: the driver may have finished and
  // destroyed it before submit returns.
  auto delivered = transfer->delivered;
  const uint64_t id = (*driver)->submit(std::move(transfer));
  return std::shared_ptr<HttpEventStream>(std::make_shared<Stream>(gate, *driver, id, delivered));
}

}  // namespace qx
