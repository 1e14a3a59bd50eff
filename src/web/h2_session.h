#pragma once
// The server side of one HTTP/2 connection over libnghttp2, free of I/O:
// bytes from the peer go in through `receive`, frames to send come out of
// `send`, and the connection task reads the streams' state between calls.
// nghttp2's callbacks only record what happened; nothing waits inside them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/exchange.h"
#include "web/h2_long_fields.h"

struct nghttp2_session;

namespace qx {

struct H2Limits {
  uint32_t max_streams = 100;
  // The header list of one request, decoded (name + value + 32 per field),
  // and the HEADERS/CONTINUATION payload bytes that carried it.
  uint64_t header_cap = 147456;
  // What a client may send ahead on one stream and on the connection; the
  // connection window bounds the request body bytes held per connection.
  uint32_t stream_window = 256 * 1024;
  uint32_t connection_window = 1024 * 1024;
  // Request body bytes nobody reads that a client may still send after its
  // answer (HTTP/1.1 drains its connection the same way).
  uint64_t discard_budget = 16 << 20;
  // Resets a client may cause: a burst, then this many per second.
  uint64_t reset_burst = 1000;
  uint64_t resets_per_second = 33;
};

struct H2Stream {
  int32_t id = 0;
  std::string method, path, scheme, authority;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, names lower-case
  uint64_t header_bytes = 0;
  // The fields of the block being decoded that the relay kept aside, and
  // how many fields of that block nghttp2 has given so far.
  std::vector<H2LongField> long_fields;
  size_t block_field = 0;
  std::chrono::steady_clock::time_point opened;
  bool headers_done = false;
  bool body_done = false;  // END_STREAM seen
  bool closed = false;     // nghttp2 closed the stream (either side, or reset)
  // Request body bytes received and not yet taken.
  std::string body;
  uint64_t body_received = 0;
  bool discard_body = false;  // nobody reads it any more: taken on arrival
  // Runs (outside nghttp2) when body bytes, the body's end or the close arrive.
  std::function<void()> notify;
  // The response body, sent through the data provider.
  std::string out_body;
  size_t out_pos = 0;
  std::optional<FileBody> file;
  uint64_t file_sent = 0;
  bool responding = false;
  bool out_done = false;  // the whole response is with nghttp2
  bool read_failed = false;
  std::chrono::steady_clock::time_point last_sent;
  // Body bytes after the answer: dropped within the budget, then refused.
  std::chrono::steady_clock::time_point last_received;
  uint64_t discarded = 0;
  bool refused_rest = false;
};

struct H2Field {
  std::string name;  // lower-case
  std::string value;
};

class H2Session {
 public:
  explicit H2Session(const H2Limits& limits);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes from the peer; false once the connection must end (the
  // GOAWAY is then queued for `send`).
  bool receive(std::string_view bytes);
  // Appends frames to `out` until it holds `max` bytes or nothing is left.
  // False on a fatal error.
  bool send(std::string& out, size_t max);
  bool want_read() const;
  bool want_write() const;

  // Streams whose request header block completed since the last call.
  std::vector<std::shared_ptr<H2Stream>> take_ready();
  // Runs the `notify` of every stream that changed since the last call.
  void notify_changed();

  // Up to `max` body bytes of the stream, given back to the flow-control window.
  std::string take_body(H2Stream& s, size_t max);
  // The rest of the body is not wanted: what is held and what comes is dropped.
  void discard_body(H2Stream& s);

  // Submits the response; the body goes out through the data provider.
  bool respond(const std::shared_ptr<H2Stream>& s, unsigned status, const std::vector<H2Field>& fields,
               bool with_body);
  void reset(const H2Stream& s, uint32_t error_code);
  // GOAWAY with `error_code`; the session ends once it is sent.
  void terminate(uint32_t error_code);

  // Streams open (request read or being answered).
  size_t open_streams() const { return streams_.size(); }
  const std::unordered_map<int32_t, std::shared_ptr<H2Stream>>& streams() const { return streams_; }
  // Why the session ended, for logs and tests; empty while it runs.
  const std::string& failure() const { return failure_; }
  // A header block is being received (HEADERS without END_HEADERS yet).
  bool in_header_block() const { return block_stream_ != 0 || relay_.holding(); }
  std::chrono::steady_clock::time_point header_block_started() const {
    return relay_.holding() ? relay_.holding_since() : block_started_;
  }

 private:
  friend struct H2Callbacks;
  H2Stream* find(int32_t id);
  void over_cap(const char* what);
  void changed(H2Stream& s);

  bool take_in(std::string_view bytes);

  nghttp2_session* session_ = nullptr;
  H2Limits limits_;
  H2HeaderRelay relay_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  std::vector<std::shared_ptr<H2Stream>> changed_;
  std::string failure_;
  bool fatal_ = false;
  bool settings_sent_ = false;
  // The header block in progress and the payload bytes it took so far.
  int32_t block_stream_ = 0;
  uint64_t block_bytes_ = 0;
  std::chrono::steady_clock::time_point block_started_;
  // Reset rate: a token bucket.
  double reset_tokens_ = 0;
  std::chrono::steady_clock::time_point reset_refill_;
};

// The response header fields as HTTP/2 carries them: lower-case names, no
// connection-specific fields, one set-cookie field per cookie.
std::vector<H2Field> h2_response_fields(const WebResponse& res, std::optional<uint64_t> content_length,
                                        const std::string& date);

}  // namespace qx
