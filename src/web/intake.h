#pragma once
// The intake of a dynamic request: the request read into a self-contained
// record within the web limits, before any script runs.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "value/result.h"
#include "web/exchange.h"
#include "web/limits.h"
#include "web/upload_files.h"

namespace qx {

struct UploadedFile {
  std::string field_name;
  std::string temp_path;
  std::string target_path;
  std::string file_name;
  std::string content_type;
  uint64_t size = 0;
};

struct WebRequestData {
  std::string method;
  std::string url;
  std::string query;
  std::vector<std::pair<std::string, std::vector<std::string>>> form_fields;
  std::vector<UploadedFile> files;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string session_text;
  std::string server_method;
  std::string version;
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string local_addr;
  std::string remote_addr;
  std::optional<std::string> ip;
  std::optional<uint16_t> port;
  // Holds the files behind `files[i].temp_path` until the request and its
  // job have both let go.
  std::shared_ptr<UploadTempDir> upload_temps;
};

// Steps of the intake that need no body: header count and size, then
// Content-Length against the body cap. The refusal text otherwise.
Result<void> check_request_limits(const WebRequest& req, const WebLimits& limits);

// Whether the Content-Type makes a form (URL-encoded or multipart).
bool is_form_content_type(std::string_view content_type);

// The most file parts one request may carry: each becomes a file in the
// site's upload folder, which nothing removes.
inline constexpr size_t kUploadFileCountLimit = 1000;

// Reads a form body (URL-encoded or multipart, by `content_type`) from
// `body` within the limits into `d`: its fields, and its file parts stored
// in temporary files whose copies will go to `upload_dir`. Refusals have
// the request's message texts.
boost::asio::awaitable<Result<void>> read_form_body(RequestBodySource* body, std::string_view content_type,
                                                    const WebLimits& limits, const std::string& upload_dir,
                                                    WebRequestData& d);

// The Content-Type of a request whose body is a form, else nothing: only
// then is a body read (`read_form_body`); any other body is left to the
// connection, which drains it.
std::optional<std::string_view> form_content_type(const WebRequest& req);

// The steps of the intake after the body: the cookies without the session
// names, the session text and the request's facts, into `d`. They cannot fail.
void read_request_facts(const Exchange& ex, WebRequestData& d);

}  // namespace qx
