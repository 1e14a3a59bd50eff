#pragma once
// One script request sent on the driver thread: the request assembled from a
// Reqwest value, its outcome as plain data (no script values cross threads).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/runtime.h"
#include "value/value.h"

namespace qx {

struct HttpResponseData {
  int64_t status = 0;
  // Lower-case names in first-seen order; a repeated name keeps its last value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the bytes as received
  std::string content_type;
};

// The request's own time-out, else 30 seconds.
uint64_t request_timeout_or_default(std::optional<uint64_t> timeout_ms) noexcept;

// The response headers so far plus one received header line (a status line
// starts a new response, so only the last one's headers stay).
void add_response_header_line(std::vector<std::pair<std::string, std::string>>& headers, std::string_view line);

// `url` with the pairs form-URL-encoded onto its query; "Invalid URL `{}`: {}".
Result<std::string> url_with_query(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs);

// Runs on the I/O runtime: gets a client, assembles and submits the request,
// and waits for the driver's answer. A wait that is given up (its time-out)
// takes the transfer off the driver.
asio::awaitable<Result<HttpResponseData>> reqwest_send(ReqwestBuilder request, uint64_t timeout_ms);

}  // namespace qx
