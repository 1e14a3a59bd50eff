// Decodes arbitrary bytes as a QxValueBinary call-result envelope, under the
// WebAssembly runner's limits and under tiny ones. Every value has exactly
// one encoding, so a decoded value (or the text of an error envelope) must
// encode back to the bytes after the marker, within the same limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "extensions/value_binary/value_binary.h"
#include "fuzz_support.h"

namespace {

void check(std::span<const std::uint8_t> in, const qx::ValueBinaryLimits& limits) {
  qx::Result<qx::DecodedCallResult> r = qx::decode_call_result(in, limits);
  if (!r.ok()) {
    if (r.error().empty()) qx::fuzz::fail("decoding error without message");
    return;
  }
  const qx::Value v = r->is_error ? qx::Value::string(r->message) : r->value;
  qx::Result<std::vector<std::uint8_t>> again = qx::encode_value_binary(v, limits);
  if (!again.ok()) qx::fuzz::fail("a decoded value does not encode");
  if (*again != std::vector<std::uint8_t>(in.begin() + 1, in.end())) qx::fuzz::fail("re-encoding changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check(in, qx::extension_value_limits(16777216));
  check(in, qx::ValueBinaryLimits{64, 8, 8, 4, 4, 3});
  return 0;
}
