// Arbitrary text as app.json: a parse either fails with a message or gives a
// record that keeps the rules it was checked against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appjson/app_json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qx::AppJson::parse(text);
  if (!r.ok()) {
    if (r.error().message.empty()) qx::fuzz::fail("app.json error without text");
    return 0;
  }
  const qx::AppJson& j = *r;
  if (j.app.mode != "static" && j.app.mode != "server" && j.app.mode != "remote") qx::fuzz::fail("mode out of set");
  if (j.app.id.size() > 255 || j.app.id.find('.') == std::string::npos) qx::fuzz::fail("id breaks its rule");
  if (j.window.width == 0 || j.window.height == 0) qx::fuzz::fail("a zero window size survived");
  if (j.app.mode == "static" && qx::check_relative_resource(j.app.entry, "app.entry")) qx::fuzz::fail("bad entry kept");
  for (const auto& f : j.app.file_associations)
    if (f.extensions.empty()) qx::fuzz::fail("an association without extensions");
  return 0;
}
