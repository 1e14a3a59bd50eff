// Arbitrary text as a page's accelerator: it parses or fails with a text;
// a parsed combination names a known key, and the same text in another
// letter case is the same combination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/api/shortcut/accelerator.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qx::parse_accelerator(text);
  std::string flipped(text);
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  auto again = qx::parse_accelerator(flipped);
  if (parsed.ok() != again.ok()) qx::fuzz::fail("letter case changed whether it parses");
  if (!parsed.ok()) {
    if (parsed.error().empty()) qx::fuzz::fail("a refusal without its text");
    return 0;
  }
  if (parsed->key >= qx::hotkey_key_count()) qx::fuzz::fail("a key outside the table");
  if (parsed->keysym() == 0) qx::fuzz::fail("a key without keysym");
  if (parsed->id() != again->id()) qx::fuzz::fail("letter case changed the combination");
  return 0;
}
