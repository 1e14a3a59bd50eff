// The web server's decoders of outside input: Cookie headers, the static
// file path under its route, session cookie values, Accept-Encoding and HTTP
// dates, the framing and host rules of a request head, HPACK Huffman strings
// and the HTTP/2 header relay. The first byte picks the decoder; the rest is
// its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/cookies.h"
#include "web/framing.h"
#include "web/h2_long_fields.h"
#include "web/http_date.h"
#include "web/router.h"
#include "web/session.h"
#include "web/static_path.h"

// Each decoder must reach a verdict on arbitrary bytes, and a broken rule goes to qx::fuzz::fail.
// The empty input returns first because data[0] is read next; an input of one byte gives its
// decoder an empty text. The view points into the caller's buffer and has no terminating NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulo sends every byte value to a decoder: 1, 9 and 17 all reach the static path check. A
  // ninth decoder needs a new divisor as well as a new case.
  switch (data[0] % 8) {
    case 0:
      for (const auto& [name, value] : qx::parse_cookie_header(text)) {
        if (name.empty()) qx::fuzz::fail("cookie without a name");
        // A semicolon ends a cookie pair, so one left inside a name or value would mean that two
        // pairs were read as one.
        if (name.find(';') != std::string::npos || value.find(';') != std::string::npos)
          qx::fuzz::fail("cookie pair holds a separator");
      }
      break;
    case 1:
      if (std::optional<qx::StaticPath> p = qx::decode_static_path(text)) {
        const std::string& r = p->relative;
        if (!r.empty() && (r.front() == '/' || r.back() == '/')) qx::fuzz::fail("static path not relative");
        // The search is for the character '\0', so it also sees a NUL in the middle of the string,
        // where a C file call would cut the path short.
        if (r.find('\0') != std::string::npos || r.find('\\') != std::string::npos)
          qx::fuzz::fail("static path holds NUL or backslash");
        // These are the four places a ".." segment can stand: alone, first, in the middle or last.
        // A name such as "a..b" passes. The size test keeps r.size() - 3 from wrapping on shorter
        // strings.
        if (r == ".." || r.rfind("../", 0) == 0 || r.find("/../") != std::string::npos ||
            (r.size() >= 3 && r.compare(r.size() - 3, 3, "/..") == 0))
          qx::fuzz::fail("static path climbs out");
      }
      break;
    case 2: {
      static const qx::SessionCodec codec = *qx::SessionCodec::from_key(std::string(64, 'f'));
      if (std::optional<qx::SessionData> s = codec.decode(text, 1000000)) {
        // Encoding with the decoded issue time and decoding at the same clock value leaves the
        // session's age unchanged, so expiry cannot explain a difference.
        std::optional<qx::SessionData> again = codec.decode(codec.encode(*s, s->issued_at), 1000000);
        if (!again || again->entries != s->entries) qx::fuzz::fail("session does not survive re-encoding");
      }
      break;
    }
    case 3:
      (void)qx::accepted_precompressed(text);
      if (std::optional<int64_t> t = qx::parse_http_date(text)) {
        // Both sides are optionals, so a formatted date that no longer parses fails here just as a
        // different time does.
        if (qx::parse_http_date(qx::format_http_date(*t)) != t) qx::fuzz::fail("HTTP date does not round-trip");
      }
      break;
    case 4: {
      const size_t cut = text.find('\n');
      if (cut == std::string_view::npos) break;
      std::string rest;
      if (qx::path_pattern_matches(text.substr(0, cut), text.substr(cut + 1), &rest) &&
          rest.size() > text.size() - cut - 1)
        qx::fuzz::fail("route rest longer than the path");
      (void)qx::host_for_matching(text);
      break;
    }
    case 5: {
      // Lines: Transfer-Encoding values, then after an empty line Host values; the last line is the target.
      std::vector<std::string_view> codings, hosts;
      bool in_hosts = false;
      size_t at = 0;
      std::string_view target;
      while (at <= text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        // Without a further newline eol is text.size(), so at passes the end and this line is the
        // target. After a trailing newline at equals text.size(), and one more round yields an
        // empty target.
        if (at > text.size()) {
          target = line;
          break;
        }
        // Only the first empty line switches lists. A later one is stored as an empty Host value,
        // so hosts can hold empty strings and codings cannot.
        if (line.empty() && !in_hosts) in_hosts = true;
        else (in_hosts ? hosts : codings).push_back(line);
      }
      const qx::HeadVerdict te = qx::transfer_encoding_verdict(codings, false, 11);
      if (codings.empty() && te != qx::HeadVerdict::Ok) qx::fuzz::fail("no coding refused");
      if (!codings.empty() && qx::transfer_encoding_verdict(codings, true, 11) != qx::HeadVerdict::BadRequest)
        qx::fuzz::fail("a coding beside a length accepted");
      if (qx::host_verdict(hosts, target, 11) == qx::HeadVerdict::Ok) {
        if (hosts.size() != 1) qx::fuzz::fail("host count other than one accepted");
        if (hosts[0].find_first_of(" /@\r\n") != std::string_view::npos) qx::fuzz::fail("host with a separator accepted");
      }
      break;
    }
    case 6:
      // The shortest Huffman code has five bits: 5 input bytes are 40 bits and give at most 8
      // characters.
      if (std::optional<std::string> s = qx::hpack_huffman_decode(text))
        if (s->size() > text.size() * 8 / 5) qx::fuzz::fail("Huffman text longer than five bits a byte allow");
      break;
    case 7: {
      // The relay with every string over 8 bytes kept aside, fed in pieces of 7.
      qx::H2HeaderRelay relay(4096, 8, 8);
      std::string out;
      const auto sink = [&](std::string_view piece) {
        out.append(piece);
        return true;
      };
      (void)relay.feed("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", sink);
      // A frame header has 9 bytes, so pieces of 7 make the relay carry a partial header from one
      // feed to the next.
      for (size_t at = 0; at < text.size(); at += 7) (void)relay.feed(text.substr(at, 7), sink);
      for (int32_t id = 1; id < 64; ++id) (void)relay.take(id);
      break;
    }
  }
  return 0;
}
