// Arbitrary bytes as a glob pattern and a path (split at the first NUL):
// compile, then match in both modes; what crosses no '/' must agree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/glob.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view pattern = all.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  auto g = qx::GlobPattern::compile(pattern);
  if (!g.ok()) {
    if (g.error().empty()) qx::fuzz::fail("glob error without text");
    return 0;
  }
  const bool separated = g->matches(path, true);
  const bool crossing = g->matches(path, false);
  // Wildcards that may cross '/' match at least what the separated ones do.
  if (separated && !crossing) qx::fuzz::fail("a separated match that the crossing mode refuses");
  if (path.find('/') == std::string_view::npos && pattern.find('/') == std::string_view::npos &&
      pattern.find("**") == std::string_view::npos && separated != crossing)
    qx::fuzz::fail("modes disagree on a path without '/'");
  if (pattern.find_first_of("*?[") == std::string_view::npos && separated != (pattern == path))
    qx::fuzz::fail("a literal pattern matches something else");
  return 0;
}
