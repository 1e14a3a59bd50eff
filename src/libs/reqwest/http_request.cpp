/*
 * Sends one HTTP request from a coroutine and gathers the whole answer in memory. reqwest_send
 * gets a client, builds the final URL and a transfer, hands that to the driver thread and waits on
 * a completion. curl's callbacks fill the transfer's response on the driver thread without a lock,
 * as nothing else touches it until finished moves it into the completion. Problems found before
 * the submit are returned directly; later ones come through the completion as an error text.
 */
#include "libs/reqwest/http_request.h"

#include <atomic>
#include <memory>

#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_driver.h"
#include "libs/reqwest/multipart.h"
#include "url/url.h"

namespace qx {

// Only a missing value gets 30000 ms; an explicit 0 is passed on as 0.
uint64_t request_timeout_or_default(std::optional<uint64_t> timeout_ms) noexcept {
  return timeout_ms ? *timeout_ms : 30000;
}

namespace {

// Field values may hold tabs and any byte from space up, but no other control.
bool is_field_value(std::string_view s) {
  // Line breaks are refused too, so a value cannot end its header line and begin another.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Stricter than is_field_value: bytes from 0x80 up fail here, so a value with UTF-8 letters
// outside ASCII does not pass.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

// Setting bit 0x20 folds ASCII case: 'C' (0x43) and 'c' (0x63) both give 0x63.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// The loop runs one step past the last character to flush the final run. For "a b", i = 1 writes
// "a" and "+", and i = 3 writes "b", giving "a+b".
void append_form_component(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      percent_encode_append(out, text.substr(start, i - start), PercentSet::Form);
      if (i < text.size()) out += '+';
      start = i + 1;
    }
  }
}

// Order and repeated names are kept, and an empty value keeps its "=": ("a", "1"), ("a", "") gives
// "a=1&a=".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

using Completion = IoCompletion<HttpResponseData>;

class ReqwestTransfer final : public HttpTransfer {
 public:
  ReqwestTransfer(HttpClientHandle client, std::shared_ptr<Completion> completion, std::string shown_url)
      : HttpTransfer(client->api()),
        client_(std::move(client)),
        completion_(std::move(completion)),
        shown_url_(std::move(shown_url)) {}
  ~ReqwestTransfer() override {
    if (header_list_) api().slist_free_all(header_list_);
  }

  std::shared_ptr<std::atomic<bool>> delivered = std::make_shared<std::atomic<bool>>(false);

  // Runs on the caller's thread before the submit, so a bad header or part never reaches the
  // driver. body_ is a member because curl stores only the pointer given to CURLOPT_POSTFIELDS.
  Result<void> prepare(const ReqwestBuilder& req, const std::string& url, uint64_t timeout_ms) {
    const CurlApi& c = api();
    CURL* e = easy();
    if (!e) return err(std::string("failed to create HTTP client: curl_easy_init failed"));
    c.easy_setopt(e, CURLOPT_URL, url.c_str());
    client_->configure(e, url, timeout_ms);
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &ReqwestTransfer::on_header);
    c.easy_setopt(e, CURLOPT_HEADERDATA, this);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &ReqwestTransfer::on_body);
    c.easy_setopt(e, CURLOPT_WRITEDATA, this);

    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : req.headers) {
      if (!is_http_token(name)) return fail("invalid HTTP header name");
      if (!is_field_value(value)) return fail("invalid HTTP header value for `" + name + "`");
      has_content_type = has_content_type || same_name(name, "content-type");
      has_expect = has_expect || same_name(name, "expect");
    }
    std::vector<std::string> lines;
    // No 100-continue round trip before a body.
    if (!has_expect) lines.emplace_back("Expect:");
    switch (req.body_kind) {
      case ReqwestBodyKind::None: break;
      case ReqwestBodyKind::Text:
        body_ = req.body_text;
        // Keeps curl from labelling the text as a form.
        if (!has_content_type) lines.emplace_back("Content-Type:");
        break;
      case ReqwestBodyKind::Json:
        body_ = req.body_text;
        if (!has_content_type) lines.emplace_back("Content-Type: application/json");
        break;
      case ReqwestBodyKind::Form:
        body_ = form_encode(req.form);
        if (!has_content_type) lines.emplace_back("Content-Type: application/x-www-form-urlencoded");
        break;
      case ReqwestBodyKind::Multipart: {
        // The same boundary has to separate the parts and stand in the Content-Type line, or the
        // receiver could not split the body.
        const std::string boundary = multipart_boundary();
        QX_TRY(body, build_multipart_body(req.multipart, boundary));
        body_ = std::move(body);
        lines.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
        break;
      }
    }
    for (const auto& [name, value] : req.headers)
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);  // "Name:" alone would remove it
    for (const std::string& line : lines) {
      // On failure curl returns null and leaves the old list alone, so header_list_ is replaced
      // only on success and the destructor still frees it.
      curl_slist* next = c.slist_append(header_list_, line.c_str());
      if (!next) return fail("out of memory");
      header_list_ = next;
    }
    c.easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

    const bool has_body = req.body_kind != ReqwestBodyKind::None;
    const std::string& method = req.method;
    if (method == "HEAD") {
      c.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      // Not a custom method: a 301/302/303 then turns into a GET, as browsers do.
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      c.easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    } else if (method == "GET" && !has_body) {
      c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // Setting the post fields turns the request into a POST, so the custom method has to name
      // it: a GET with a body goes out as GET this way.
      c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (has_body) {
        c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        c.easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
    }
    return {};
  }

  void finished(CURLcode code, const char* error_text) override {
    // Set before the completion, so the guard of a resumed waiter sees it and leaves the driver
    // alone.
    delivered->store(true, std::memory_order_release);
    if (code != CURLE_OK) {
      const std::string why = redact_urls_in_text(error_text && *error_text ? error_text : api().easy_strerror(code));
      // Only these three codes after a final status count as a failed read: a partial file after
      // 200 gives "failed to read HTTP response", while a time-out after 200 is still reported as
      // a failed request.
      const bool while_reading = response_.status >= 200 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
                                                            code == CURLE_BAD_CONTENT_ENCODING);
      completion_->complete(err(while_reading ? "failed to read HTTP response: " + why
                                              : "HTTP request `" + shown_url_ + "` failed: " + why));
      return;
    }
    long status = 0;
    api().easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    response_.status = status;
    for (const auto& [name, value] : response_.headers)
      if (name == "content-type") response_.content_type = value;
    completion_->complete(std::move(response_));
  }

 private:
  Result<void> fail(const std::string& why) { return err("HTTP request `" + shown_url_ + "` failed: " + why); }

  static size_t on_header(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<ReqwestTransfer*>(self);
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // The status of this response; curl's own figure replaces it at the end.
      const size_t space = line.find(' ');
      // "HTTP/1.1 404 Not Found" has its first space at 8, so the three characters from 9 on give
      // 404; a line without a space gives 0.
      t->response_.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    add_response_header_line(t->response_.headers, line);
    return n;
  }

  static size_t on_body(char* data, size_t, size_t n, void* self) {
    static_cast<ReqwestTransfer*>(self)->response_.body.append(data, n);
    return n;
  }

  HttpClientHandle client_;
  std::shared_ptr<Completion> completion_;
  std::string shown_url_;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  HttpResponseData response_;
};

// Takes an unfinished transfer off the driver when the wait ends without it.
struct AbandonGuard {
  HttpDriver* driver;
  uint64_t id;
  std::shared_ptr<std::atomic<bool>> delivered;
  // Also runs when the coroutine is destroyed in mid-wait. If the transfer ends just after this
  // check, the driver ignores the id it no longer knows.
  ~AbandonGuard() {
    if (!delivered->load(std::memory_order_acquire)) driver->abandon(id);
  }
};

}  // namespace

// Names are stored in lower case and once each: a later line with the same name replaces the
// value, so "Set-Cookie: a=1" then "Set-Cookie: b=2" leaves "b=2". The blank line that ends the
// headers has no colon and is skipped.
void add_response_header_line(std::vector<std::pair<std::string, std::string>>& headers, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after a redirect, an interim answer or a proxy's CONNECT)
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string name(line.substr(0, colon));
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A value with other bytes is kept as an empty string, so the header's presence still shows.
  std::string text = visible_ascii(value) ? std::string(value) : std::string();
  for (auto& [n, v] : headers)
    if (n == name) {
      v = std::move(text);
      return;
    }
  headers.emplace_back(std::move(name), std::move(text));
}

Result<std::string> url_with_query(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return url;
  Result<UrlRecord> parsed = parse_url(url);
  if (!parsed) return err("Invalid URL `" + redact_url(url) + "`: " + parsed.error());
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query += '&';
  query += form_encode(pairs);
  parsed->query = std::move(query);
  return serialize_url(*parsed);
}

asio::awaitable<Result<HttpResponseData>> reqwest_send(ReqwestBuilder request, uint64_t timeout_ms) {
  const HttpClientOptions options{{request.redirect, request.redirect_limit}, request.proxy, request.cookie_store};
  Result<HttpClientHandle> client = acquire_http_client(options);
  if (!client) co_return err(std::move(client).error());
  if (!is_http_token(request.method)) co_return err("Invalid HTTP method `" + request.method + "`: invalid HTTP method");
  Result<std::string> url = url_with_query(request.url, request.query);
  if (!url) co_return err(std::move(url).error());
  Result<std::shared_ptr<Completion>> completion = Completion::create();
  if (!completion) co_return err(std::move(completion).error());
  Result<HttpDriver*> driver = HttpDriver::get();
  if (!driver) co_return err("failed to create HTTP client: " + driver.error());

  // Errors show the URL as it was before the query pairs were added, with user name and password
  // masked.
  auto transfer = std::make_unique<ReqwestTransfer>(*client, *completion, redact_url(request.url));
  if (Result<void> ok = transfer->prepare(request, *url, timeout_ms); !ok) co_return err(std::move(ok).error());
  transfer->share = (*client)->share();
  // Made before the submit because that moves the transfer away, and the guard needs its flag.
  // Until the id is stored it is 0, which the driver never gives out.
  AbandonGuard guard{*driver, 0, transfer->delivered};
  guard.id = (*driver)->submit(std::move(transfer));
  co_return co_await (*completion)->wait();
}

}  // namespace qx
