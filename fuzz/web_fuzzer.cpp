// The web server's decoders of outside input: Cookie headers, the static
// file path under its route, session cookie values, Accept-Encoding and HTTP
// dates. The first byte picks the decoder; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/cookies.h"
#include "web/http_date.h"
#include "web/router.h"
#include "web/session.h"
#include "web/static_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      for (const auto& [name, value] : qx::parse_cookie_header(text)) {
        if (name.empty()) qx::fuzz::fail("cookie without a name");
        if (name.find(';') != std::string::npos || value.find(';') != std::string::npos)
          qx::fuzz::fail("cookie pair holds a separator");
      }
      break;
    case 1:
      if (std::optional<qx::StaticPath> p = qx::decode_static_path(text)) {
        const std::string& r = p->relative;
        if (!r.empty() && (r.front() == '/' || r.back() == '/')) qx::fuzz::fail("static path not relative");
        if (r.find('\0') != std::string::npos || r.find('\\') != std::string::npos)
          qx::fuzz::fail("static path holds NUL or backslash");
        if (r == ".." || r.rfind("../", 0) == 0 || r.find("/../") != std::string::npos ||
            (r.size() >= 3 && r.compare(r.size() - 3, 3, "/..") == 0))
          qx::fuzz::fail("static path climbs out");
      }
      break;
    case 2: {
      static const qx::SessionCodec codec = *qx::SessionCodec::from_key(std::string(64, 'f'));
      if (std::optional<qx::SessionData> s = codec.decode(text, 1000000)) {
        std::optional<qx::SessionData> again = codec.decode(codec.encode(*s, s->issued_at), 1000000);
        if (!again || again->entries != s->entries) qx::fuzz::fail("session does not survive re-encoding");
      }
      break;
    }
    case 3:
      (void)qx::accepted_precompressed(text);
      if (std::optional<int64_t> t = qx::parse_http_date(text)) {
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
  }
  return 0;
}
