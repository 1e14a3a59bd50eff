#pragma once
// A request whose answer is handed over while it arrives, for callers that
// turn it into events (the desktop's streaming requests). It runs on the
// "qx-http" driver with the client's usual handle settings; the method goes
// out as given. The sink's calls come from the driver thread, one at a time:
// `on_headers` once with the last response's status before the first piece
// (or before `on_end`), `on_piece` per piece, `on_end` once unless the
// transfer was cancelled. A false answer of `on_headers` or `on_piece` stops
// the transfer without `on_end`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/result.h"

namespace qx {

class HttpEventSink {
 public:
  virtual ~HttpEventSink() = default;
  virtual bool on_headers(uint16_t status) = 0;
  virtual bool on_piece(std::string_view piece) = 0;
  // `error` empty: the body ended; else curl's description (URLs redacted).
  virtual void on_end(const std::string& error) = 0;
};

struct HttpEventRequest {
  std::string method;  // sent unchanged
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  // "Bearer ..." when a credential is used; the request's copies are zeroed
  // once the transfer is over. Never sent after a redirect that changes the
  // scheme, host or port.
  std::string authorization;
  uint64_t timeout_ms = 120000;
};

// A started transfer; `cancel` takes it off the driver (which wakes and drops
// the handle) and no sink call follows once it returns. Never call it from a
// sink call. Dropping the handle only takes an unfinished transfer off.
class HttpEventStream {
 public:
  virtual ~HttpEventStream() = default;
  virtual void cancel() = 0;
};

// Starts the request; zeroes `request.authorization` in every case. Fails
// with "failed to create HTTP client: {}" when curl cannot be loaded.
Result<std::shared_ptr<HttpEventStream>> start_http_event_stream(HttpEventRequest request,
                                                                 std::shared_ptr<HttpEventSink> sink);

// Overwrites the text's buffer (its whole capacity) with zeros, then empties it.
void erase_secret_text(std::string& text) noexcept;

}  // namespace qx
