#pragma once
// What the HTTP/1.1 and HTTP/2 connections of a web service share: the
// service's routes and limits, the two ends of a connection, and the small
// response rules both protocols follow.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/router.h"
#include "web/server.h"

namespace qx {

// Shared by the service task and every connection it accepted.
struct Service {
  Router root;
  ConnectionDeadlines deadlines;
  uint64_t header_cap = 0;
  uint64_t drain_cap = 0;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The two ends of an accepted connection as "ip:port" texts ("[v6]:port").
struct ConnectionEnds {
  std::string remote;
  std::string local;
};

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Whether a response with this status carries a body at all.
inline bool status_has_body(unsigned code) { return !(code / 100 == 1 || code == 204 || code == 304); }

// Warns on standard error about a Set-Cookie line browsers may drop.
void warn_long_cookie(const std::string& line);

// An answer body from memory past this, not taken by the socket at once,
// waits in a temporary file instead, so a slow reader holds no copy of it.
inline constexpr size_t kSpillBody = 256 * 1024;
// The bytes in an unlinked temporary file (gone with its last descriptor,
// whatever ends the run); nothing when the system cannot make one.
std::optional<FileBody> spill_to_file(std::string_view bytes);
// What the answers of one HTTP/2 connection may hold spilled at once (an
// answer alone may pass it): 4 clients that never opened their window,
// asking 100 answers each, once held 2.7 GB of TMPDIR.
inline constexpr uint64_t kSpillPerConnection = 64 << 20;

// Files up to this size go out in the same write as their header (HTTP/1.1).
inline constexpr uint64_t kInlineFile = 64 * 1024;

// Serves an HTTP/2 connection (ALPN "h2") until it ends; false when it was
// dropped (a deadline or the peer), true when it ended with GOAWAY.
boost::asio::awaitable<bool> serve_h2(TlsStream& stream, std::shared_ptr<const Service> svc, ConnectionEnds ends);

}  // namespace qx
