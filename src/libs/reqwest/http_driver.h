#pragma once
// The one thread ("qx-http") that runs every HTTP transfer of the process on
// libcurl's multi interface. Callers prepare an easy handle on their own
// thread and hand it over with `submit`; from then on only the driver thread
// touches it, and it reports the outcome through `HttpTransfer::finished`.
// Shared handles (connection caches, TLS sessions, DNS) are likewise used and
// cleaned up only on the driver thread.
#include <cstdint>
#include <memory>

#include "libs/reqwest/curl_api.h"
#include "value/result.h"

namespace qx {

// One transfer; subclasses keep what their callbacks collect.
class HttpTransfer {
 public:
  explicit HttpTransfer(const CurlApi& api) : api_(api), easy_(api.easy_init()) {}
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  virtual ~HttpTransfer();

  const CurlApi& api() const noexcept { return api_; }
  CURL* easy() const noexcept { return easy_; }
  // Attached by the driver thread just before the transfer starts (null: none).
  CURLSH* share = nullptr;

  // On the driver thread, once: the transfer ended with `code` (CURLE_OK or
  // an error, `error_text` then holds curl's own description). Not called
  // for a transfer abandoned before it ended.
  virtual void finished(CURLcode code, const char* error_text) = 0;

 private:
  friend class HttpDriver;
  const CurlApi& api_;
  CURL* easy_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

class HttpDriver {
 public:
  // The process-wide driver, started by the first call (loading libcurl);
  // a failure to load or to start the thread is returned by every call.
  static Result<HttpDriver*> get();

  const CurlApi& api() const noexcept { return api_; }

  // Takes the transfer over and starts it; the id names it for `abandon`.
  uint64_t submit(std::unique_ptr<HttpTransfer> transfer);
  // Stops a transfer whose result nobody waits for any more (a time-out of
  // the wait); one that already ended is left alone.
  void abandon(uint64_t id);
  // Cleans `share` up on the driver thread once no transfer uses it.
  void retire_share(CURLSH* share);

  struct State;

 private:
  explicit HttpDriver(const CurlApi& api, State* state) : api_(api), state_(state) {}
  const CurlApi& api_;
  State* state_;
};

}  // namespace qx
