/*
 * Turns a .qxs file on disk, or an already opened ZIP archive, into an ExtensionPackage whose
 * parts have been checked against each other. The path and file are vetted first, then the whole
 * entry list is walked for names and declared sizes, and only after that is anything decompressed.
 * The manifest is read before the rest because it names the bindings and entry files and is needed
 * to parse the bindings. A name index links these steps; its keys are views into the archive's
 * entry names, so the archive must outlive it. The first broken rule ends the read with an error.
 */
#include "extensions/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

// Judges the last path component only, after trailing slashes are dropped: `dir/tool.QXS/` passes,
// while `.qxs` fails because its only dot is the first character. Only the text is examined; the
// file need not exist.
bool is_extension_package_path(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "..") return false;
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = file.substr(dot + 1);
  if (ext.size() != 3 || !utf8_valid(ext)) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "qxs"[i]) return false;
  }
  return true;
}

namespace {

std::string too_big(std::string_view display, uint64_t limit) {
  std::string s("`");
  s.append(display).append("` exceeds ").append(std::to_string(limit)).append(" bytes");
  return s;
}

// Entries by name; only file entries, which are unique by step 8.4.
using NameIndex = std::unordered_map<std::string_view, size_t>;

// A declared size over the limit is refused before memory is reserved for it. The read then asks
// for limit + 1 bytes, so an entry whose header understates its size shows up as too long instead
// of being cut to fit: with a limit of 4194304, a 4194305th byte gives it away.
Result<std::vector<uint8_t>> read_entry_bytes(ZipArchive& archive, size_t i, uint64_t limit, std::string_view display) {
  const ZipEntry& e = archive.entry(i);
  if (e.uncompressed_size > limit) return err(too_big(display, limit));
  std::vector<uint8_t> out;
  out.reserve(e.uncompressed_size);
  auto r = archive.read(i, limit + 1, out);
  if (!r.ok()) return err("Failed to read `" + std::string(display) + "` contents: " + r.error());
  if (out.size() > limit) return err(too_big(display, limit) + " after reading");
  return out;
}

Result<size_t> find_entry(ZipArchive& archive, const NameIndex& index, std::string_view name, std::string_view display) {
  auto it = index.find(name);
  if (it == index.end()) return err("Failed to read `" + std::string(display) + "`: no entry named `" + std::string(name) + "`");
  // Opening by name checks the local header again, as opening by position did.
  auto at = archive.open_entry(it->second);
  if (!at.ok()) return err("Failed to read `" + std::string(display) + "`: " + at.error());
  return it->second;
}

Result<std::string> entry_text(ZipArchive& archive, const NameIndex& index, std::string_view name, uint64_t limit,
                               std::string_view display) {
  QX_TRY(i, find_entry(archive, index, name, display));
  QX_TRY(bytes, read_entry_bytes(archive, i, limit, display));
  std::string text(bytes.begin(), bytes.end());
  if (std::string bad = utf8_error(text); !bad.empty())
    return err(std::string("`").append(display).append("` is not UTF-8 text: ").append(bad));
  return text;
}

}  // namespace

Result<std::string> read_package_entry(ZipArchive& archive, std::string_view name, uint64_t limit,
                                       std::string_view display) {
  NameIndex index;
  // emplace keeps the first of two equal names, so a lookup finds the earlier entry. Directories
  // are indexed here too.
  for (size_t i = 0; i < archive.size(); ++i) index.emplace(archive.entry(i).name, i);
  return entry_text(archive, index, name, limit, display);
}

Result<ExtensionPackage> read_extension_package_archive(const std::string& path, ZipArchive archive) {
  if (archive.size() > PACKAGE_MAX_ENTRIES)
    return err("Package entry count exceeds " + std::to_string(PACKAGE_MAX_ENTRIES));
  ExtensionPackage pkg;
  pkg.path = path;
  NameIndex index;
  uint64_t total = 0;
  for (size_t i = 0; i < archive.size(); ++i) {
    auto opened = archive.open_entry(i);
    if (!opened.ok()) return err("Failed to read zip entry: " + opened.error());
    const ZipEntry& e = archive.entry(i);
    if (e.is_dir()) {
      // `lib/` is checked as `lib`, and a name made only of slashes becomes empty and is refused.
      // Directories stay out of the index, the size total and the file list.
      std::string_view rest = e.name;
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (rest.empty()) return err("Extension package contains an empty path entry");
      if (!is_safe_relative_path(rest))
        return err("Extension package entry `" + e.name + "` is not a safe relative path");
      continue;
    }
    if (e.name.empty()) return err("Extension package contains an empty path entry");
    if (!is_safe_relative_path(e.name)) return err("Extension package entry `" + e.name + "` is not a safe relative path");
    // Later reads go by name, so two entries under one name would leave it unclear which of them
    // was checked and used.
    if (!index.emplace(e.name, i).second) return err("Extension package contains a duplicate entry `" + e.name + "`");
    if (e.uncompressed_size > PACKAGE_MAX_ENTRY_BYTES)
      return err("Package entry `" + e.name + "` exceeds " + std::to_string(PACKAGE_MAX_ENTRY_BYTES) +
                 " bytes after decompression");
    if (__builtin_add_overflow(total, e.uncompressed_size, &total)) return err("Package total uncompressed size overflow");
    // The sum is of declared sizes. Four entries of 33554432 bytes reach exactly 134217728 and
    // pass; one more byte in a fifth entry fails.
    if (total > PACKAGE_MAX_TOTAL_BYTES)
      return err("Package total uncompressed size exceeds " + std::to_string(PACKAGE_MAX_TOTAL_BYTES) + " bytes");
    pkg.files.push_back({e.name, e.uncompressed_size, e.compressed_size});
  }
  if (!index.count("manifest.json")) return err("Extension package is missing manifest.json");
  // Only the three used entries are read; nearby headers are small.
  archive.set_read_ahead(4096);
  QX_TRY(manifest_text, entry_text(archive, index, "manifest.json", PACKAGE_MAX_DESCRIPTOR_BYTES, "manifest.json"));
  QX_TRY(manifest, ExtensionManifest::parse(manifest_text));
  if (manifest.entry == manifest.bindings) return err("manifest.entry cannot point to the same file as manifest.bindings");
  if (!index.count(manifest.entry))
    return err("Extension package is missing manifest.entry target `" + manifest.entry + "`");
  if (!index.count(manifest.bindings))
    return err("Extension package is missing manifest.bindings target `" + manifest.bindings + "`");
  QX_TRY(bindings_text,
         entry_text(archive, index, manifest.bindings, PACKAGE_MAX_DESCRIPTOR_BYTES, manifest.bindings));
  QX_TRY(bindings, ExtensionBindings::parse(bindings_text, manifest));
  // Exactly one of entry_source and module_bytes is filled, chosen by the manifest's kind. A Qx
  // entry must be UTF-8 text within the source limit; the entry of another kind is kept as raw
  // bytes under the larger per-entry limit.
  if (manifest.kind == ExtensionKind::Qx) {
    QX_TRY(source, entry_text(archive, index, manifest.entry, PACKAGE_MAX_SOURCE_BYTES, manifest.entry));
    pkg.entry_source = std::move(source);
  } else {
    QX_TRY(i, find_entry(archive, index, manifest.entry, manifest.entry));
    QX_TRY(bytes, read_entry_bytes(archive, i, PACKAGE_MAX_ENTRY_BYTES, manifest.entry));
    pkg.module_bytes = std::move(bytes);
  }
  // Moved out last, since the steps above still read the manifest's kind and entry.
  pkg.manifest = std::move(manifest);
  pkg.bindings = std::move(bindings);
  return pkg;
}

Result<ExtensionPackage> read_extension_package(const std::string& path) {
  if (!is_extension_package_path(path))
    return err("Extension package `" + display_path(path) + "` must use the .qxs suffix");
  struct stat st;
  // stat follows links, so a link to a regular file is accepted. A directory, device or FIFO
  // already at the path is turned away here without being opened.
  if (::stat(path.c_str(), &st) != 0) return err("Failed to read extension package metadata: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("Extension package `" + display_path(path) + "` is not a regular file");
  const std::string too_large =
      "Extension package `" + display_path(path) + "` exceeds " + std::to_string(PACKAGE_MAX_FILE_BYTES) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > PACKAGE_MAX_FILE_BYTES) return err(too_large);
  // Non-blocking, so a FIFO swapped in after the check cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err("Failed to open extension package: " + os_error_text(errno));
  // The archive is read from this descriptor alone: what was checked is what is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("Extension package `" + display_path(path) + "` is not a regular file");
  }
  // The file may have grown or been replaced between stat and open, so the size is tested again on
  // the descriptor; this st_size is also the length given to the archive reader.
  if (static_cast<uint64_t>(st.st_size) > PACKAGE_MAX_FILE_BYTES) {
    ::close(fd);
    return err(too_large);
  }
  auto archive = ZipArchive::from_fd(fd, static_cast<uint64_t>(st.st_size));
  if (!archive.ok()) return err("Failed to read .qxs zip: " + archive.error());
  return read_extension_package_archive(path, std::move(archive).value());
}

}  // namespace qx
