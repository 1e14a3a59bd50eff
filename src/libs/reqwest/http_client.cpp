/*
 * Builds HTTP clients, sets up their curl transfers and keeps reusable clients in a pool. A
 * request goes through acquire_http_client, which reads the settings once and asks the pool; the
 * pool returns a stored client or has one built, and configure then applies that client's options
 * to a transfer. Proxies come from the options or from environment variables. The pool's map is
 * guarded by its mutex, while the counters are atomics. URLs that go into messages have their user
 * and password masked first.
 */
#include "libs/reqwest/http_client.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "io/io_config.h"
#include "io/runtime.h"
#include "libs/reqwest/http_driver.h"
#include "task/env_overrides.h"
#include "url/url.h"
#include "value/utf8.h"

namespace qx {

// ---- settings ---------------------------------------------------------------------------------

namespace {

// Spaces and letter case are ignored, so " Yes " is true. Only an unset variable takes the
// fallback; one that is set but blank is an error.
Result<bool> env_flag(const char* name, bool fallback) {
  const std::optional<std::string> text = get_env_var(name);
  if (!text) return fallback;
  std::string word(trim_unicode_space(*text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return err(std::string(name) + " must be true/false or 1/0");
}

}  // namespace

// The defaults of the fresh struct serve as fallbacks, and the fields are written only after all
// four reads succeed.
Result<HttpClientConfig> read_http_client_config() {
  HttpClientConfig c;
  QX_TRY(enabled, env_flag("QX_HTTP_CLIENT_POOL", c.enabled));
  QX_TRY(limit, env_int_in_range("QX_HTTP_CLIENT_POOL_LIMIT", c.pool_limit, 1024));
  QX_TRY(ttl, env_int_at_least_zero("QX_HTTP_CLIENT_IDLE_TTL_MS", c.idle_ttl_ms));
  QX_TRY(slow, env_int_at_least_zero("QX_HTTP_SLOW_MS", c.slow_ms));
  c.enabled = enabled;
  c.pool_limit = limit;
  c.idle_ttl_ms = ttl;
  c.slow_ms = slow;
  return c;
}

// Read once per process: a later change to the variables has no effect, and an error is kept just
// the same.
const Result<HttpClientConfig>& http_client_config() {
  static const Result<HttpClientConfig> config = read_http_client_config();
  return config;
}

// ---- redaction --------------------------------------------------------------------------------

std::string redact_url(std::string_view text) {
  // User and password are masked separately, so a URL with a user alone does not appear to have a
  // password. The output is the serialized form and may differ from the input in spelling.
  if (Result<UrlRecord> url = parse_url(text)) {
    if (!url->username.empty()) url->username = "***";
    if (!url->password.empty()) url->password = "***";
    return serialize_url(*url);
  }
  // Not a URL: mask whatever could be a user and password. The authority is
  // taken to run to the query or fragment, so a password holding "/" is
  // masked too (at worst a path's "@" masks a little too much).
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t start = scheme_end + 3;
  const size_t end = text.find_first_of("?#", start);
  const std::string_view authority = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  // The last "@" is used, so one inside the password is masked as well.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += authority.substr(0, at).find(':') == std::string_view::npos ? "***" : "***:***";
  out += text.substr(start + at);
  return out;
}

// Finds each "://", widens it to the left over scheme characters and to the right up to white
// space or a quote mark, and passes that piece to redact_url. The text between is copied
// unchanged.
std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    size_t begin = mark;
    // Stops at `done`, so text already written out is not copied twice.
    while (begin > done && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
                            text[begin - 1] == '-' || text[begin - 1] == '.'))
      --begin;
    size_t end = mark + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '`' &&
           text[end] != '"' && text[end] != '\'')
      ++end;
    out.append(text.substr(done, begin - done));
    out += redact_url(text.substr(begin, end - begin));
    done = end;
    // The loop step adds 3, so the next search starts exactly at `end`, behind the piece just
    // masked.
    mark = end > mark + 3 ? end - 3 : mark;
  }
  out.append(text.substr(done));
  return out;
}

// ---- clients ----------------------------------------------------------------------------------

Result<std::string> proxy_url_from_text(std::string_view text) {
  Result<UrlRecord> first = parse_url(text);
  if (first && first->host && !first->host->empty()) {
    UrlRecord url = std::move(first).value();
    const bool socks = url.scheme == "socks4" || url.scheme == "socks4a" || url.scheme == "socks5" ||
                       url.scheme == "socks5h";
    // The port is written out so that the serialized proxy URL does not depend on a default
    // elsewhere.
    if (socks && !url.port) url.port = 1080;
    return serialize_url(url);
  }
  // No scheme ("127.0.0.1:3128"), or a host name read as one ("proxy:3128").
  std::string error = first ? std::string("missing host") : first.error();
  // Other parse errors are reported as they are, since putting a scheme in front would hide the
  // real cause.
  if (first || error == "missing scheme") {
    Result<UrlRecord> second = parse_url("http://" + std::string(trim_unicode_space(text)));
    if (second && second->host && !second->host->empty()) return serialize_url(*second);
    error = second ? std::string("missing host") : second.error();
  }
  return err("Invalid HTTP proxy `" + redact_url(text) + "`: " + error);
}

std::optional<std::string> proxy_socket_path(std::string_view proxy_url) {
  Result<UrlRecord> url = parse_url(proxy_url);
  if (!url || !url->host) return std::nullopt;
  const bool socks =
      url->scheme == "socks4" || url->scheme == "socks4a" || url->scheme == "socks5" || url->scheme == "socks5h";
  if (!socks || *url->host != "localhost" || url->path.empty() || url->path == "/") return std::nullopt;
  return percent_decode(url->path);
}

// The share goes to the driver rather than being freed here, because curl refuses to clean up a
// share that a transfer still uses.
HttpClient::~HttpClient() {
  if (!share_) return;
  if (Result<HttpDriver*> driver = HttpDriver::get()) (*driver)->retire_share(share_);
}

namespace {

// Returns an empty string when there is no "://"; environment_proxy then looks only at the
// all-scheme variables.
std::string scheme_of(std::string_view url) {
  const size_t colon = url.find("://");
  std::string s(colon == std::string_view::npos ? std::string_view() : trim_unicode_space(url.substr(0, colon)));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Counts an empty variable as unset, so the search moves on to the next name.
std::optional<std::string> non_empty_env(const std::string& name) {
  std::optional<std::string> v = get_env_var(name);
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace

// The proxy variables as curl itself reads them: "http_proxy" in lower case
// only, any other scheme in either case, then ALL_PROXY.
std::string environment_proxy(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (!scheme.empty()) {
    if (auto v = non_empty_env(scheme + "_proxy")) return *v;
    if (scheme != "http") {
      std::string upper = scheme + "_PROXY";
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (auto v = non_empty_env(upper)) return *v;
    }
  }
  if (auto v = non_empty_env("all_proxy")) return *v;
  if (auto v = non_empty_env("ALL_PROXY")) return *v;
  return {};
}

namespace {

std::string environment_no_proxy() {
  if (auto v = non_empty_env("no_proxy")) return *v;
  if (auto v = non_empty_env("NO_PROXY")) return *v;
  return {};
}

}  // namespace

// Applies the client's options to one transfer. `url` is used only to choose an environment proxy.
// Numbers are passed as long because curl_easy_setopt is variadic and does not convert them.
void HttpClient::configure(CURL* easy, std::string_view url, uint64_t timeout_ms) const {
  const CurlApi& c = api_;
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own; without this line they would follow curl's
  // defaults.
  c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which do not mix with several threads.
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Clamped so that a huge value cannot turn negative in the cast. To curl, 0 means no time limit.
  c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<uint64_t>(timeout_ms, LONG_MAX)));
  switch (options_.redirect.kind) {
    case ReqwestRedirect::Default:
      c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      c.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
      break;
    case ReqwestRedirect::None: c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); break;
    case ReqwestRedirect::Limited:
      c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      // The clamp also keeps the value from becoming -1, which curl reads as unlimited.
      c.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::min<uint64_t>(options_.redirect.limit, INT_MAX)));
      break;
  }
  // Offers HTTP/2 over TLS only; plain http stays at HTTP/1.1.
  c.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // curl never reads the environment itself: the proxy is always set, so
  // variables set by the script (QX.set_env) count and the real ones only
  // through the override table.
  if (proxy_url_) {
    // An empty string here switches proxies off, which is how an explicitly empty proxy option
    // takes effect.
    c.easy_setopt(easy, CURLOPT_PROXY, proxy_url_->c_str());
    c.easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else {
    // curl copies string options, so these temporaries may die at the end of the statement.
    c.easy_setopt(easy, CURLOPT_PROXY, environment_proxy(url).c_str());
    c.easy_setopt(easy, CURLOPT_NOPROXY, environment_no_proxy().c_str());
  }
  // The empty file name turns on curl's cookie handling without loading a file.
  if (options_.cookie_store) c.easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

// The proxy option has three states: absent leaves the choice to the environment at each configure
// call, empty means none, and other text is normalised here. A bad proxy returns before the share
// is created, so there is nothing to free.
Result<HttpClientHandle> build_http_client(const HttpClientOptions& options) {
  ensure_tls_crypto_provider();
  std::optional<std::string> proxy_url;
  if (options.proxy && options.proxy->empty()) {
    proxy_url.emplace();  // none, and no variable read for one
  } else if (options.proxy) {
    QX_TRY(url, proxy_url_from_text(*options.proxy));
    proxy_url = std::move(url);
  }
  Result<HttpDriver*> driver = HttpDriver::get();
  if (!driver) return err("failed to create HTTP client: " + driver.error());
  const CurlApi& api = (*driver)->api();
  CURLSH* share = api.share_init();
  if (!share) return err(std::string("failed to create HTTP client: curl_share_init failed"));
  // Transfers of this client can reuse connections, TLS sessions and DNS results through the
  // share. Cookies are not among the shared data.
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    api.share_setopt(share, CURLSHOPT_SHARE, data);
  return HttpClientHandle(std::make_shared<HttpClient>(api, options, std::move(proxy_url), share));
}

// ---- the pool ---------------------------------------------------------------------------------

size_t HttpClientKeyHash::operator()(const HttpClientKey& k) const noexcept {
  // Multiplying by 4 leaves the low two bits for the kind: limit 5 gives 20 plus the kind's
  // number.
  size_t h = std::hash<uint64_t>()(k.redirect.limit * 4 + static_cast<uint64_t>(k.redirect.kind));
  // An absent proxy adds nothing, while an empty one is still mixed in, since the two mean
  // different things to build_http_client.
  if (k.proxy) h ^= std::hash<std::string>()(*k.proxy) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// Returns how many entries it removed. The caller must hold the pool's lock; a TTL of 0 turns
// expiry off. With a TTL of 1000, an entry idle for 999 ms stays and one idle for 1000 ms goes.
uint64_t prune_idle_http_clients(HttpClientMap& map, std::chrono::steady_clock::time_point now,
                                 uint64_t idle_ttl_ms) {
  if (idle_ttl_ms == 0) return 0;
  // The cap keeps the comparison in range when the clock counts nanoseconds: 2^43 ms is about
  // 8.8e18 ns, just below the 64-bit limit of about 9.2e18.
  const auto ttl = std::chrono::milliseconds(std::min<uint64_t>(idle_ttl_ms, uint64_t{1} << 43));
  return std::erase_if(map, [&](const auto& item) { return now - item.second.last_use >= ttl; });
}

namespace {
constexpr std::string_view kPoolPoisoned = "The HTTP client pool lock is poisoned";
}

Result<HttpClientHandle> HttpClientPool::build(const HttpClientOptions& options) {
  Result<HttpClientHandle> client = builder_(options);
  // Counting relies on the opening words of the message used in build_http_client, so changing
  // them there changes the count. A bad proxy has another message and is not counted.
  if (!client && client.error().starts_with("failed to create HTTP client")) build_failed_.fetch_add(1);
  return client;
}

// Looks up under the lock, builds without it, then locks again to store the result, so a slow
// build does not hold up other requests.
Result<HttpClientHandle> HttpClientPool::acquire(const HttpClientOptions& options, const HttpClientConfig& config) {
  // The key has no cookie flag, so a client with a cookie store must not enter the map, where it
  // could be handed to a request that asked for none.
  if (!config.enabled || options.cookie_store) {
    bypassed_.fetch_add(1);
    return build(options);
  }
  HttpClientKey key{options.redirect, options.proxy};
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return err(std::string(kPoolPoisoned));
    exists_.store(true, std::memory_order_release);
    // Pruning before the lookup keeps an expired client from being returned as a hit.
    evicted_.fetch_add(prune_idle_http_clients(map_, now, config.idle_ttl_ms));
    if (auto it = map_.find(key); it != map_.end()) {
      it->second.last_use = now;
      hits_.fetch_add(1);
      return it->second.client;
    }
  }
  misses_.fetch_add(1);
  QX_TRY(client, build(options));
  created_.fetch_add(1);
  // Read again because the build took time; the old value would make the new entry look idle
  // already.
  now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(std::string(kPoolPoisoned));
  // Another thread may have stored the same key during the build. Its client wins and ours is
  // dropped, so this request counts as a miss, a creation and a hit.
  if (auto it = map_.find(key); it != map_.end()) {
    it->second.last_use = now;
    hits_.fetch_add(1);
    return it->second.client;
  }
  evicted_.fetch_add(prune_idle_http_clients(map_, now, config.idle_ttl_ms));
  // Makes room before inserting: with a limit of 2 and two entries, the least recently used one
  // goes. The empty test matters for a limit of 0, where there would be nothing to erase.
  if (map_.size() >= config.pool_limit && !map_.empty()) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    map_.erase(oldest);
    evicted_.fetch_add(1);
  }
  try {
    map_.emplace(std::move(key), HttpClientEntry{client, now});
  } catch (...) {
    // The map may be half-changed: later requests are told, as the pool's
    // lock would be poisoned by a panic under it.
    poisoned_ = true;
    return err(std::string(kPoolPoisoned));
  }
  return client;
}

// The values are loaded one after another, so they need not belong to the same instant. Their
// order must match the fields of HttpClientCounters.
HttpClientCounters HttpClientPool::counters() const noexcept {
  return {hits_.load(), misses_.load(), created_.load(), evicted_.load(),
          bypassed_.load(), build_failed_.load(), slow_calls_.load()};
}

// May include clients past their idle time, since they are removed only during acquire.
Result<size_t> HttpClientPool::size() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(std::string(kPoolPoisoned));
  return map_.size();
}

HttpClientPool& http_client_pool() {
  static HttpClientPool* pool = new HttpClientPool();  // outlives every request thread
  return *pool;
}

// A bad setting fails every call here, even one that would have bypassed the pool.
Result<HttpClientHandle> acquire_http_client(const HttpClientOptions& options) {
  const Result<HttpClientConfig>& config = http_client_config();
  if (!config) return err(config.error());
  return http_client_pool().acquire(options, *config);
}

}  // namespace qx
