// A page's qx:// request (the first byte picks the run mode, the rest is the
// URI) against a small static resource table, and icon bytes through the ICO
// entry selection. Every answer is one of the scheme's statuses with exactly
// its two headers; a served body is a resource, the entry or a built-in page;
// the selected icon image lies inside the input or is a one-entry ICO.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/desktop_shell.h"
#include "app/launch_plan.h"
#include "app/protocol.h"
#include "fuzz_support.h"

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const qx::EmbeddedFile kFiles[] = {
    {"index.html", bytes_of("<p>home</p>")},
    {"a/b.json", bytes_of("{}")},
    {"x y/%.txt", bytes_of("pct")},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qx::AppJson config;
  config.app.mode = data[0] & 1 ? "server" : "static";
  config.app.entry = data[0] & 2 ? "/index.html" : "index.html";
  qx::AppState state(qx::LaunchPlan(qx::Vfs(qx::EmbeddedSource{kFiles}), ".", std::move(config),
                                    qx::ResourceOrigin::ExternalQxr),
                     false);
  const std::string_view uri(reinterpret_cast<const char*>(data + 1), size - 1);
  qx::SchemeResponse r = qx::answer_app_request(uri, state);
  if (r.headers.size() != 2 || r.headers[0].first != "Content-Type" || r.headers[1].second != "no-cache")
    qx::fuzz::fail("a response without its two headers");
  if (r.status != 200 && r.status != 400 && r.status != 403 && r.status != 404) qx::fuzz::fail("unexpected status");
  if (r.status == 200) {
    const std::string body(r.body.begin(), r.body.end());
    bool known = body == qx::screen_overlay_page();
    for (const qx::EmbeddedFile& f : kFiles) known = known || body == std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    if (!known) qx::fuzz::fail("a 200 whose body is no resource");
  }
  std::span<const uint8_t> icon(data + 1, size - 1);
  std::vector<uint8_t> picked = qx::select_ico_image(icon);
  if (picked.size() > icon.size() + 22) qx::fuzz::fail("the selected icon image is larger than its file");
  return 0;
}
