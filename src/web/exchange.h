#pragma once
// One request and its response as the router, the middleware and the
// handlers see them, with the per-request context looked up by type.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "value/result.h"

namespace qx {

namespace http = boost::beast::http;

// The request body, read in pieces by whoever needs it; what nobody read is
// drained by the connection before it reads the next request.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The next piece; an empty view at the end of the body.
  virtual boost::asio::awaitable<Result<std::string_view>> next() = 0;
};

struct WebRequest {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?", still percent-encoded
  std::string query;
  std::string host;    // the Host header without its port
  unsigned version = 11;
  bool tls = false;
  std::string remote;  // the client's "ip:port" ("[v6]:port"), empty when unknown
  std::string local;   // the server side, same form
  http::fields headers;
  RequestBodySource* body = nullptr;
};

// A file to send as the body: `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<int> fd;  // closes when the last holder lets go
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t chunk_size = 0;  // 0: the connection's default
};

struct WebResponse {
  std::optional<http::status> status;  // none: not set yet
  http::fields headers;
  std::string body;
  std::optional<FileBody> file;
  // Every Set-Cookie line, in the order given.
  std::vector<std::string> cookies;
  bool close_connection = false;

  unsigned status_code() const { return status ? static_cast<unsigned>(*status) : 0; }
};

class RequestContext {
 public:
  template <class T>
  void insert(T value) {
    items_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

struct Exchange {
  WebRequest req;
  WebResponse res;
  RequestContext ctx;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;
using Next = std::function<boost::asio::awaitable<void>()>;
using Middleware = std::function<boost::asio::awaitable<void>(Exchange&, const Next&)>;

}  // namespace qx
