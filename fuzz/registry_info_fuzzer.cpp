// A registry answer for the extension `demo`: read as the installer reads it,
// then the record check. A record that passes keeps every rule the download
// relies on: the file name, the official URL, the size range and the digest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/official_install.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = qx::parse_registry_info(text);
  if (!info.ok()) {
    if (info.error().empty()) qx::fuzz::fail("metadata error without text");
    return 0;
  }
  constexpr std::string_view base = "https://reg.example/api/ext";
  for (const auto& wanted : {std::optional<std::string>(), std::optional<std::string>("1.2.0")}) {
    auto r = qx::choose_registry_record(*info, "demo", wanted, base);
    if (!r.ok()) {
      if (r.error().empty()) qx::fuzz::fail("record error without text");
      continue;
    }
    if (!qx::parse_cli_version(r->version).ok() || r->file != "demo-" + r->version + ".qxs" ||
        r->download_url != std::string(base) + "/demo/download/" + r->version)
      qx::fuzz::fail("a record kept with a wrong name or URL");
    if (r->size == 0 || r->size > 67108864 || r->sha256.size() != 64 || r->yanked)
      qx::fuzz::fail("a record kept out of its limits");
    if (wanted && r->version != *wanted) qx::fuzz::fail("another version chosen");
  }
  return 0;
}
