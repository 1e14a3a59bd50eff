#pragma once
// HTTP client settings, clients and the process-wide pool of clients keyed
// by the options that shape them (redirect policy, proxy text). A client is a
// libcurl share (connections, TLS sessions, DNS) used only on the driver
// thread, plus the options every transfer through it gets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/reqwest/curl_api.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

struct HttpClientConfig {
  bool enabled = true;
  uint64_t pool_limit = 32;
  uint64_t idle_ttl_ms = 300000;
  uint64_t slow_ms = 0;
};

// A fresh read of the four variables, in order; the first bad one is the error.
Result<HttpClientConfig> read_http_client_config();
// The process's settings: read at the first call, then the same result.
const Result<HttpClientConfig>& http_client_config();

struct RedirectPolicy {
  ReqwestRedirect kind = ReqwestRedirect::Default;
  uint64_t limit = 0;  // Limited only
  bool operator==(const RedirectPolicy&) const = default;
};

struct HttpClientOptions {
  RedirectPolicy redirect;
  std::optional<std::string> proxy;  // as the script gave it
  bool cookie_store = false;
};

class HttpClient {
 public:
  HttpClient(const CurlApi& api, HttpClientOptions options, std::optional<std::string> proxy_url, CURLSH* share)
      : api_(api), options_(std::move(options)), proxy_url_(std::move(proxy_url)), share_(share) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  const CurlApi& api() const noexcept { return api_; }
  const HttpClientOptions& options() const noexcept { return options_; }
  CURLSH* share() const noexcept { return share_; }

  // Sets what every transfer of this client gets: http and https only (also
  // after redirects), verified TLS, no signals, the time-out, the redirect
  // policy, HTTP/2 over TLS, the proxy (the client's own, else the one the
  // environment names for `url`'s scheme, read through the override table)
  // and, with a cookie store, curl's cookie engine.
  void configure(CURL* easy, std::string_view url, uint64_t timeout_ms) const;

 private:
  const CurlApi& api_;
  HttpClientOptions options_;
  std::optional<std::string> proxy_url_;
  CURLSH* share_;
};

using HttpClientHandle = std::shared_ptr<const HttpClient>;

// "failed to create HTTP client: {}" when curl cannot be loaded or set up;
// "Invalid HTTP proxy `{}`: {}" for a proxy text that is no proxy URL.
Result<HttpClientHandle> build_http_client(const HttpClientOptions& options);

// The proxy URL a proxy text stands for: "host:port" is taken as
// "http://host:port"; a socks URL without a port gets 1080.
Result<std::string> proxy_url_from_text(std::string_view text);

// The proxy the environment's variables name for a request to `url`, as
// curl would read them (empty: none). A client whose proxy text is empty
// uses none and reads no variable.
std::string environment_proxy(std::string_view url);

// The path of the local (Unix) socket a proxy URL reaches, if it is one:
// curl takes a socks proxy at localhost with a path as such a socket.
std::optional<std::string> proxy_socket_path(std::string_view proxy_url);

struct HttpClientCounters {
  uint64_t hits = 0, misses = 0, created = 0, evicted = 0, bypassed = 0, build_failed = 0, slow_calls = 0;
};

struct HttpClientKey {
  RedirectPolicy redirect;
  std::optional<std::string> proxy;
  bool operator==(const HttpClientKey&) const = default;
};
struct HttpClientKeyHash {
  size_t operator()(const HttpClientKey& k) const noexcept;
};
struct HttpClientEntry {
  HttpClientHandle client;
  std::chrono::steady_clock::time_point last_use;
};
using HttpClientMap = std::unordered_map<HttpClientKey, HttpClientEntry, HttpClientKeyHash>;

// Removes the entries idle for at least `idle_ttl_ms` (0: none); the count removed.
uint64_t prune_idle_http_clients(HttpClientMap& map, std::chrono::steady_clock::time_point now,
                                 uint64_t idle_ttl_ms);

// The pool with its counters. The process has one (`http_client_pool`);
// tests make their own with their own settings and builder.
class HttpClientPool {
 public:
  using Builder = std::function<Result<HttpClientHandle>(const HttpClientOptions&)>;
  explicit HttpClientPool(Builder builder = build_http_client) : builder_(std::move(builder)) {}

  // A pooled client for the options' key, or a fresh one (a cookie store,
  // or the pool turned off), counting each way.
  Result<HttpClientHandle> acquire(const HttpClientOptions& options, const HttpClientConfig& config);

  HttpClientCounters counters() const noexcept;
  void count_slow_call() noexcept { slow_calls_.fetch_add(1, std::memory_order_relaxed); }
  // Whether a pooled request created the map yet, and its size under the lock.
  bool exists() const noexcept { return exists_.load(std::memory_order_acquire); }
  Result<size_t> size() const;

 private:
  Result<HttpClientHandle> build(const HttpClientOptions& options);
  Builder builder_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::atomic<bool> exists_{false};
  HttpClientMap map_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, created_{0}, evicted_{0}, bypassed_{0}, build_failed_{0},
      slow_calls_{0};
};

HttpClientPool& http_client_pool();

// `acquire` of the process's pool with the process's settings (their error first).
Result<HttpClientHandle> acquire_http_client(const HttpClientOptions& options);

// The URL with its user name and password shown as "***". A text that is no
// URL has what lies between "://" and the authority's last "@" masked
// ("***:***" where that held a ":"), so a secret never shows either way.
std::string redact_url(std::string_view text);
// Every URL-looking word ("scheme://...") of a message passed through redact_url.
std::string redact_urls_in_text(std::string_view text);

}  // namespace qx
