// Arbitrary bytes as an appended bundle payload: a parse fails with a
// message or gives a map whose every name reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bundle/payload.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bundle = qx::parse_bundle_payload({data, size});
  if (!bundle.ok()) {
    if (bundle.error().message.empty()) qx::fuzz::fail("payload error without text");
    return 0;
  }
  const auto names = bundle->sorted_names();
  if (names.size() != bundle->size()) qx::fuzz::fail("sorted_names lost a name");
  uint64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i && !(names[i - 1] < names[i])) qx::fuzz::fail("names out of order");
    auto bytes = bundle->get(names[i]);
    if (!bytes) qx::fuzz::fail("a parsed name does not read back");
    total += bytes->size();
  }
  if (total > size) qx::fuzz::fail("more data than the payload held");
  (void)bundle->get("../x");
  (void)bundle->get(std::string(1, '\0'));
  return 0;
}
