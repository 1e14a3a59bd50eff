// Parses arbitrary bytes as JSON three ways (document, document to value, and
// the one-pass value reader) and checks that they agree, and that what a
// value writes back reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "value/json.h"
#include "value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small depth limit on the first byte's say, so the limit path is exercised too.
  qx::JsonReadOptions options;
  if (size > 0 && (data[0] & 1)) options.max_depth = data[0] >> 1;

  auto doc = qx::json_parse(text, options);
  auto direct = qx::json_parse_value(text, options);
  if (doc.ok() != direct.ok()) qx::fuzz::fail("json_parse and json_parse_value disagree on acceptance");
  if (!doc.ok()) {
    if (doc.error().empty() || direct.error().empty()) qx::fuzz::fail("JSON error without message");
    return 0;
  }
  const qx::Value value = qx::json_to_value(std::move(doc).value());
  const std::string written = value.to_json();
  if (written != direct->to_json()) qx::fuzz::fail("json_to_value and json_parse_value give different values");

  // What a value writes must read back, and the text must settle after one
  // more round (a Float written without a fraction, -0 say, reads back as an
  // Int, which may write differently once).
  auto again = qx::json_parse_value(written);
  if (!again.ok()) qx::fuzz::fail("written JSON does not parse");
  const std::string rewritten = again->to_json();
  auto third = qx::json_parse_value(rewritten);
  if (!third.ok()) qx::fuzz::fail("rewritten JSON does not parse");
  if (third->to_json() != rewritten) qx::fuzz::fail("JSON write/read does not settle");
  (void)value.to_json_pretty();
  (void)value.to_display_or_empty();
  return 0;
}
