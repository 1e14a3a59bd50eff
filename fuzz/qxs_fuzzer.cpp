// Arbitrary bytes as a .qxs package: the reader from the opened archive on.
// A package it returns keeps the listing and size rules and holds its entry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extensions/package.h"
#include "fuzz_support.h"

// Opens the bytes as a ZIP archive, hands it to the package reader and checks the package that
// comes back. Bytes that are no archive end the run at once, and a refused package needs only a
// text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = qx::ZipArchive::from_bytes(std::vector<uint8_t>(data, data + size));
  if (!archive.ok()) return 0;
  auto pkg = qx::read_extension_package_archive("fuzz.qxs", std::move(archive).value());
  if (!pkg.ok()) {
    if (pkg.error().empty()) qx::fuzz::fail("package error without text");
    return 0;
  }
  if (pkg->files.size() > qx::PACKAGE_MAX_ENTRIES) qx::fuzz::fail("too many entries kept");
  uint64_t total = 0;
  bool manifest = false;
  for (const auto& f : pkg->files) {
    if (!qx::is_safe_relative_path(f.name) || f.size > qx::PACKAGE_MAX_ENTRY_BYTES) qx::fuzz::fail("a bad entry kept");
    total += f.size;
    manifest = manifest || f.name == "manifest.json";
  }
  // Judged after the loop because both need all files; a package without files fails here for want
  // of a manifest.
  if (!manifest || total > qx::PACKAGE_MAX_TOTAL_BYTES) qx::fuzz::fail("listing rules broken");
  if (pkg->manifest.entry == pkg->manifest.bindings) qx::fuzz::fail("entry and bindings are one file");
  const bool qx_kind = pkg->manifest.kind == qx::ExtensionKind::Qx;
  // A Qx package must hold source and no module bytes, every other kind the reverse: a Qx package
  // with both fails on the second comparison, true == true.
  if (qx_kind != pkg->entry_source.has_value() || qx_kind == pkg->module_bytes.has_value())
    qx::fuzz::fail("entry held in the wrong form");
  if (qx_kind && pkg->entry_source->size() > qx::PACKAGE_MAX_SOURCE_BYTES) qx::fuzz::fail("source past its limit");
  return 0;
}
