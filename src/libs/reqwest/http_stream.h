#pragma once
// A streamed GET for C++ callers (the extension installer), on the same
// "qx-http" driver as script requests. The head (final status, announced
// length) is handed over before any body byte, then the body chunk by chunk;
// either callback can stop the transfer with an error of its own.
//
// The callbacks run on the driver thread, one at a time, under a lock that
// the waiting side takes when it gives up (a time-out): once the awaitable
// has ended, no callback runs any more, so they may refer to the caller's
// frame. They should be short; every other transfer waits meanwhile.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io/runtime.h"
#include "value/result.h"

namespace qx {

struct HttpStreamHead {
  int64_t status = 0;
  std::optional<uint64_t> content_length;
};

struct HttpStreamHandler {
  std::function<Result<void>(const HttpStreamHead&)> on_head;
  std::function<Result<void>(std::string_view chunk)> on_chunk;
};

struct HttpStreamError {
  enum class Kind : uint8_t {
    Client,   // no client could be made (the text without curl's prefix)
    Request,  // sending failed, or the answer failed before its body began
    Body,     // a body chunk could not be read
    Stopped,  // a callback's own error, as it gave it
  };
  Kind kind;
  std::string text;  // URLs in curl's texts are redacted
};

// GET `url` with default client settings, TLS verified, redirects followed
// only to https (at most 5), `timeout_ms` on the whole transfer as curl's own
// bound (the caller's wait usually has a shorter one). Ends with the head.
asio::awaitable<Result<HttpStreamHead, HttpStreamError>> http_get_stream(std::string url, HttpStreamHandler handler,
                                                                         uint64_t timeout_ms);

// The announced length of the collected header lines: a Content-Length of
// digits only, and none when a Transfer-Encoding is present.
std::optional<uint64_t> announced_content_length(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace qx
