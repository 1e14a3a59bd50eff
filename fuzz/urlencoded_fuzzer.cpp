// The URL-encoded form reader on outside input: the first byte seeds the
// sizes of the pieces the rest is fed in. The fields must be those of the
// whole body decoded as a query, grouped by name in arrival order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "url/url.h"
#include "web/form_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  qx::UrlEncodedReader reader;
  for (size_t i = 0; i < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size() - i, 1 + (seed >> 16) % 61);
    reader.feed(body.substr(i, n));
    i += n;
  }
  reader.finish();
  qx::FormFields expected;
  for (auto& [name, value] : qx::parse_form_urlencoded(body)) expected.add(std::move(name), std::move(value));
  if (reader.fields().entries() != expected.entries()) qx::fuzz::fail("pieces change the fields");
  return 0;
}
