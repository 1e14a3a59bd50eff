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
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/string.hpp>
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
  // Lines too long for the field table (a name or value of 64 KiB or more),
  // in arrival order; the configured header limit, not the table, decides.
  std::vector<std::pair<std::string, std::string>> long_headers;
  // Its Content-Length could not frame a body: only the dynamic handler
  // answers it (with the intake's own texts); elsewhere it is a bad request.
  bool unframed = false;
  RequestBodySource* body = nullptr;

  // Adds one header line, to the table or to `long_headers`.
  void add_header(std::string_view name, std::string_view value) {
    if (name.size() > kLongHeaderPart || value.size() > kLongHeaderPart)
      long_headers.emplace_back(std::string(name), std::string(value));
    else
      headers.insert(name, value);
  }
  // Every line of the header: the table's in its order, then the long ones.
  template <class F>
  void each_header(F&& f) const {
    for (const auto& h : headers) f(std::string_view(h.name_string()), std::string_view(h.value()));
    for (const auto& [n, v] : long_headers) f(std::string_view(n), std::string_view(v));
  }
  // The values of every line named `name`, in order.
  std::vector<std::string_view> values_of(http::field name) const {
    std::vector<std::string_view> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.emplace_back(it->value());
    for (const auto& [n, v] : long_headers)
      if (boost::beast::iequals(n, http::to_string(name))) out.emplace_back(v);
    return out;
  }

  // The most a name or value may hold in Beast's field table (a name takes two
  // bytes more).
  static constexpr size_t kLongHeaderPart = 65533;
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

// A request holds a handful of items: a short list searched in turn costs
// less than a hash table's nodes and buckets made for every request.
class RequestContext {
 public:
  template <class T>
  void insert(T value) {
    std::shared_ptr<void> item = std::make_shared<T>(std::move(value));
    const std::type_index type(typeid(T));
    for (auto& [t, v] : items_)
      if (t == type) {
        v = std::move(item);
        return;
      }
    if (items_.empty()) items_.reserve(4);
    items_.emplace_back(type, std::move(item));
  }
  template <class T>
  T* get() const {
    const std::type_index type(typeid(T));
    for (const auto& [t, v] : items_)
      if (t == type) return static_cast<T*>(v.get());
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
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
