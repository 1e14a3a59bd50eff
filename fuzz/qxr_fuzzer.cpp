// Arbitrary bytes as a QXR archive: the ZIP reader alone (every entry read
// under a cap), then the whole validation, listing and reads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bundle/qxr.h"
#include "fuzz_support.h"

// Puts the same bytes through two readers in turn. Input that does not open as a ZIP archive still
// goes on to the bundle reader, so both refusal paths are exercised. A refusal is a normal outcome
// as long as it carries a text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr uint64_t kCap = 1 << 16;
  auto archive = qx::ZipArchive::from_bytes(std::vector<uint8_t>(data, data + size));
  if (archive.ok()) {
    for (size_t i = 0; i < archive->size() && i < 64; ++i) {
      std::vector<uint8_t> out;
      auto r = archive->read(i, kCap, out);
      // Checked before the result, so a failed read may not leave more than 65536 bytes in the
      // buffer either.
      if (out.size() > kCap) qx::fuzz::fail("a capped read gave more than its cap");
      if (!r.ok() && r.error().empty()) qx::fuzz::fail("ZIP error without text");
    }
  } else if (archive.error().empty()) {
    qx::fuzz::fail("ZIP error without text");
  }
  auto bundle = qx::QxrBundle::from_bytes({data, size}, "fuzz.qxr");
  if (!bundle.ok()) {
    if (bundle.error().message.empty()) qx::fuzz::fail("bundle error without text");
    return 0;
  }
  const qx::QxrBundle& b = **bundle;
  if (!b.has_resource("qxr.json") || !b.has_resource("app.json")) qx::fuzz::fail("a bundle without its descriptors");
  for (const std::string& path : b.list_resources()) {
    // The descriptor must be found by has_resource above and yet stay out of the listing.
    if (path == "qxr.json") qx::fuzz::fail("qxr.json listed");
    if (!b.has_resource(path)) qx::fuzz::fail("a listed resource is not present");
    auto r = b.read_resource(path, kCap);
    if (r.ok() && r->size() > kCap) qx::fuzz::fail("a resource read past its limit");
  }
  return 0;
}
