#pragma once
// A dynamic request: its intake, the job that runs the site's entry script
// on the blocking pool in a fresh Vm, and the response built from what the
// script left.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "value/json.h"
#include "value/result.h"
#include "value/value.h"
#include "web/exchange.h"
#include "web/intake.h"
#include "web/limits.h"

namespace qx {

struct WebRequestJob {
  std::string root;
  std::string entry;
  std::string upload_dir;
  std::shared_ptr<ExtensionManager> extensions;
  WebRequestData request;
  ListenRights rights;  // the site's (see WebSiteConfig)
};

struct WebJobOutput {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> redirect;
  std::optional<std::string> send_file;
  std::optional<uint16_t> status;
  std::optional<std::vector<std::pair<std::string, std::string>>> cookies;
  std::string session_json = "null";  // compact JSON text
};

// The session read back, as compact JSON: objects sorted by name, NaN and
// infinities null, other kinds as their display text.
std::string value_to_response_json(const Value& value);
// A stored session text as the script sees it: an empty Object for empty,
// invalid or null JSON.
Value session_value(std::string_view text);
// The query (or a URL-encoded body) as an Object: a repeated name keeps its
// first place and takes the last value.
Value query_object(std::string_view query);

// The global `web` of an entry script, its keys in their fixed order;
// `files` is what `save_uploads` gave (an empty Object when none).
Value web_request_object(const WebRequestData& d, Value files = Value::object_from_map(ObjectMap()));

// The job's first step: each upload copied from its temporary file to its
// place in the upload directory (made with its parents only when there are
// files), and the `files` member of `web` that describes them.
Result<Value> save_uploads(const WebRequestData& d);

// The job, on a pool thread.
Result<WebJobOutput> run_web_request_script(WebRequestJob job);

// The whole dynamic request on the web runtime: intake, the job on the pool,
// then the response (its failure is the request's failure message).
boost::asio::awaitable<Result<void>> handle_web_request(Exchange& ex);

// Fills the response from the job's output (Part of the handler; tests call it).
Result<void> build_web_response(Exchange& ex, WebJobOutput out, const WebLimits& limits);

}  // namespace qx
