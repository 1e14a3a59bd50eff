// HTTP/2 intake is outside input: the bytes a client sends after TLS. Each
// input (after the client preface the target adds) is fed in pieces into a
// server-side H2Session; every completed request is answered at once, half
// of them after reading their bodies, the way the connection does. Checks:
// the streams open stay within the advertised limit, the body bytes held
// within the connection window, each header list within the cap, and a
// session that ended stays ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "web/h2_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so frames split at every place.
  const size_t piece = 1 + data[0] % 97;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qx::H2Limits limits;
  limits.max_streams = 8;
  limits.header_cap = 4096;
  limits.stream_window = 4096;
  limits.connection_window = 16384;
  limits.reset_burst = 20;
  limits.resets_per_second = 1;
  qx::H2Session session(limits);
  std::vector<std::shared_ptr<qx::H2Stream>> open;
  bool ended = !session.receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::string out;
  for (size_t at = 0; at < input.size() && !ended; at += piece) {
    ended = !session.receive(input.substr(at, piece));
    int n = 0;
    for (std::shared_ptr<qx::H2Stream>& st : session.take_ready()) {
      if (st->header_bytes > limits.header_cap) qx::fuzz::fail("a header list over the cap was delivered");
      if (++n % 2 == 0) {
        // Answered before its body: the rest is dropped.
        session.discard_body(*st);
        st->out_body = "answer " + st->path;
        session.respond(st, 200, {{"content-type", "text/plain"}}, true);
      } else {
        open.push_back(std::move(st));
      }
    }
    session.notify_changed();
    uint64_t held = 0;
    for (const auto& [id, st] : session.streams()) held += st->body.size();
    // The connection window: ours when larger than the protocol's initial 65535.
    if (held > std::max<uint64_t>(limits.connection_window, 65535)) qx::fuzz::fail("more body bytes held than the connection window");
    if (session.open_streams() > limits.max_streams) qx::fuzz::fail("more streams open than advertised");
    for (auto& st : open) {
      if (st->closed) continue;
      (void)session.take_body(*st, 1000);
      if (st->body_done && !st->responding) {
        st->out_body = std::string(5000, 'x');
        session.respond(st, 404, {}, true);
      }
    }
    out.clear();
    if (!session.send(out, 1 << 20)) ended = true;
  }
  if (ended && session.receive("\0\0\0\4\0\0\0\0\0")) qx::fuzz::fail("an ended session took more input");
  return 0;
}
