// The QXR reader: validation once at open (the first failing check is the
// result and no bundle comes into being), then single reads on demand.
#include "bundle/qxr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "value/json_record.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Folds A to Z alone. Bytes of multi-byte UTF-8 characters lie above that range and pass through
// unchanged, so the result stays valid UTF-8 if the input was.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at '/' keeping empty pieces.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // "a//b" gives "a", "" and "b"; an empty text gives one empty piece.
    const size_t end = s.find('/', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// True for a component that could not be used as a file name on Windows, or that holds control
// characters. Slashes are not tested here, because validate() splits at '/' and refuses '\' first.
bool non_portable(std::string_view comp) {
  if (comp.empty() || comp.size() > 255) return true;
  if (comp.back() == ' ' || comp.back() == '.') return true;
  const auto* p = reinterpret_cast<const unsigned char*>(comp.data());
  for (size_t i = 0; i < comp.size();) {
    uint32_t cp = 0xFFFD;
    const int n = utf8_decode(p + i, comp.size() - i, &cp);
    // The magnitude is the step, so a negative result from the decoder still moves the loop
    // forward.
    i += static_cast<size_t>(n < 0 ? -n : n);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' ||
        cp == '?' || cp == '|')
      return true;
  }
  return false;
}

bool reserved_device(std::string_view comp) {
  // The stem ends at the first dot, so "NUL.tar.gz" is reserved just like "nul". Of the numbered
  // names, "com1" to "com9" and "lpt1" to "lpt9" match, while "com0" and "com10" do not.
  const std::string stem = lower_ascii(comp.substr(0, comp.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

AppError bundle_error(std::string m) { return AppError::bundle(std::move(m)); }

using Index = std::vector<std::pair<std::string, size_t>>;

// Binary search, so the index must already be sorted by path. The match is exact and
// case-sensitive, and the pointer stays valid only as long as the index is not changed.
const std::pair<std::string, size_t>* find_in(const Index& index, std::string_view path) {
  auto it = std::lower_bound(index.begin(), index.end(), path,
                             [](const auto& e, std::string_view p) { return std::string_view(e.first) < p; });
  return it != index.end() && it->first == path ? &*it : nullptr;
}

// Reads qxr.json or app.json whole, within the descriptor limit.
AppResult<std::string> read_internal_entry(ZipArchive& archive, const Index& index, const std::string& name) {
  const auto* it = find_in(index, name);
  if (!it) return err(bundle_error("QXR is missing " + name));
  auto at = archive.data_offset(it->second);
  if (!at.ok()) return err(bundle_error("Failed to read QXR `" + name + "`: " + at.error()));
  // The declared size is tested first, which refuses an oversized entry without decompressing it.
  if (archive.entry(it->second).uncompressed_size > kQxrMaxDescriptorSize)
    return err(bundle_error("QXR `" + name + "` exceeds " + std::to_string(kQxrMaxDescriptorSize) + " bytes"));
  std::vector<uint8_t> data;
  // The declared size may be untrue, so one byte more than the limit is requested: 1048577 bytes
  // of output shows an excess that a cap at 1048576 would hide.
  auto r = archive.read(it->second, kQxrMaxDescriptorSize + 1, data);
  if (!r.ok()) return err(bundle_error("Failed to read QXR `" + name + "`: " + r.error()));
  if (data.size() > kQxrMaxDescriptorSize)
    return err(bundle_error("QXR `" + name + "` exceeds " + std::to_string(kQxrMaxDescriptorSize) +
                            " bytes after reading"));
  std::string text(data.begin(), data.end());
  if (std::string bad = utf8_error(text); !bad.empty())
    return err(bundle_error("QXR `" + name + "` is not UTF-8: " + bad));
  return text;
}

Result<QxrManifest> parse_manifest(std::string_view text) {
  QX_TRY(doc, json_parse(text));
  QX_TRY(rec, JsonRecord::read(text, doc, "struct QxrManifest",
                               {"format", "format_version", "qx_version", "qx_min_version"}));
  // All four fields are looked up before a value is converted, so a missing field is reported
  // ahead of one with the wrong type. The caller adds the file name to the error.
  QX_TRY(format_v, rec.require("format"));
  QX_TRY(version_v, rec.require("format_version"));
  QX_TRY(qx_v, rec.require("qx_version"));
  QX_TRY(min_v, rec.require("qx_min_version"));
  QX_TRY(format, json_field_string(text, format_v));
  QX_TRY(format_version, json_field_u32(text, version_v, 0));
  QX_TRY(qx_version, json_field_string(text, qx_v));
  QX_TRY(qx_min_version, json_field_string(text, min_v));
  return QxrManifest{std::move(format), format_version, std::move(qx_version), std::move(qx_min_version)};
}

}  // namespace

// "1.2.0-beta" is cut to "1.2.0" and gives {1, 2, 0}. "1." and "1..2" fail because of their empty
// part.
std::optional<std::vector<uint64_t>> parse_qxr_version(std::string_view text) {
  const std::string_view core = text.substr(0, text.find('-'));
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = core.find('.', start);
    std::string_view part = core.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // One sign is removed: "+1" reads as 1, "++1" fails at the digit test and a lone "+" fails as
    // empty.
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    // The part is all digits by now, so what can still fail is a value too large for 64 bits.
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (parts.size() > 4) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Parts compare as numbers from the left, so 1.10 is newer than 1.9, and 1.1 equals 1.1.0.
int compare_qxr_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Used on stored names at open and on requested paths later. It accepts "." and empty components:
// validate() drops them from stored names, but lookups do not normalise, so a request for
// "./a.txt" passes here and is then not found.
std::optional<std::string> qxr_resource_path_error(std::string_view path) {
  if (trim_unicode_space(path).empty() || path.find('\0') != std::string_view::npos)
    return "QXR resource path cannot be empty";
  // The first test has already returned for an empty path, so path[0] exists.
  if (path[0] == '/') return "QXR does not allow absolute resource paths: " + std::string(path);
  for (std::string_view comp : split_slash(path))
    if (comp == "..") return "QXR does not allow unsafe resource paths: " + std::string(path);
  return std::nullopt;
}

// Looks at the text of the path alone, not at the file. "dir/App.QXR/" loses its trailing slash
// and directory, leaving "QXR", which matches after folding.
AppResult<void> check_qxr_extension(std::string_view path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A leading dot starts a hidden name, not an extension, so a file called ".qxr" is refused.
  const bool has_ext = name != ".." && dot != std::string_view::npos && dot != 0;
  if (has_ext && utf8_valid(name.substr(dot + 1)) && lower_ascii(name.substr(dot + 1)) == "qxr") return {};
  return err(bundle_error("Application packages must use the .qxr extension: " + std::string(path)));
}

// Matches the signature of a ZIP local file header, which opens an archive that has at least one
// entry and no data in front of it.
bool is_zip_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4;
}

// Runs the cheap checks on the entry table first, then the checks across entries, and reads
// content last. Both ways of opening an archive end here, so a rule added here covers files and
// memory alike.
AppResult<QxrBundle::Ptr> QxrBundle::validate(ZipArchive archive, std::string source, uint64_t archive_size) {
  // Directory entries count towards this limit, although they are skipped below.
  if (archive.size() > kQxrMaxEntries)
    return err(bundle_error("QXR file entry count exceeds " + std::to_string(kQxrMaxEntries)));
  Index index;  // normalised path -> entry, sorted below
  index.reserve(archive.size());
  std::unordered_set<std::string> folded;
  folded.reserve(archive.size() * 2);
  uint64_t total = 0;
  for (size_t i = 0; i < archive.size(); ++i) {
    // Comes before the directory test, so a directory entry whose data cannot be located also
    // fails the open.
    auto record = archive.data_offset(i);
    if (!record.ok()) return err(bundle_error("Failed to read QXR ZIP entry: " + record.error()));
    const ZipEntry& e = archive.entry(i);
    if (e.is_dir()) continue;
    const std::string& stored = e.name;
    if (e.encrypted()) return err(bundle_error("QXR does not support encrypted resources: " + stored));
    // Method 0 is stored and 8 is deflate.
    if (e.method != 0 && e.method != 8)
      return err(bundle_error("QXR resource `" + stored + "` uses an unsupported compression method"));
    // An entry that carries no Unix mode passes this test.
    if (auto mode = e.unix_mode(); mode && (*mode & 0170000) == 0120000)
      return err(bundle_error("QXR does not allow symbolic-link resources: " + stored));
    if (trim_unicode_space(stored).empty() || stored.find('\0') != std::string::npos)
      return err(bundle_error("QXR contains an empty resource path"));
    // The length is counted in bytes, not characters. A backslash is refused because Windows would
    // treat it as a separator and see a different path.
    if (stored.size() > 512 || stored.find('\\') != std::string::npos)
      return err(bundle_error("QXR resource path is too long or does not use `/`: " + stored));
    if (auto rule = qxr_resource_path_error(stored)) return err(bundle_error(std::move(*rule)));
    std::string normal;
    normal.reserve(stored.size());
    size_t depth = 0;
    // Builds the normalised path: "img//./a.png" becomes "img/a.png" with depth 2. The loop runs
    // while start equals the size, so the piece after a final slash is visited too.
    for (size_t start = 0; start <= stored.size();) {
      const size_t end = std::min(stored.find('/', start), stored.size());
      const std::string_view comp(stored.data() + start, end - start);
      start = end + 1;
      if (comp.empty() || comp == ".") continue;
      if (non_portable(comp))
        return err(bundle_error("QXR resource path contains non-portable component `" + std::string(comp) +
                                "`: " + stored));
      if (reserved_device(comp))
        return err(bundle_error("QXR resource path uses reserved Windows device name `" + std::string(comp) +
                                "`: " + stored));
      // The old depth is tested, so no slash goes before the first component.
      if (depth++) normal += '/';
      normal += comp;
    }
    if (depth > 64) return err(bundle_error("QXR resource path depth exceeds 64: " + stored));
    // "Img/A.png" and "img/a.PNG" both fold to "img/a.png" and collide. So do "a/./b" and "a/b",
    // which means that paths in the index are unique.
    if (!folded.insert(lower_ascii(normal)).second)
      return err(bundle_error("QXR contains duplicate resources equivalent under Windows case rules: " + normal));
    if (e.uncompressed_size > kQxrMaxResourceSize)
      return err(bundle_error("Expanded size of QXR resource `" + normal + "` exceeds " +
                              std::to_string(kQxrMaxResourceSize) + " bytes"));
    if (total + e.uncompressed_size < total) return err(bundle_error("QXR total expanded size overflowed"));
    total += e.uncompressed_size;
    // The total limit is four times the limit for one resource: four entries of 134217728 bytes
    // fit exactly, and one more byte fails.
    if (total > kQxrMaxExpandedSize)
      return err(bundle_error("QXR total expanded size exceeds " + std::to_string(kQxrMaxExpandedSize) + " bytes"));
    // Stores the position in the archive, not in the index; the two differ once a directory is
    // skipped or the index is sorted.
    index.emplace_back(std::move(normal), i);
  }
  // The prefix search below, find_in() and the order of list_resources() all depend on this sort.
  std::sort(index.begin(), index.end());
  // A path that is also another's directory: the first such pair in byte order.
  // Paths under "p/" sort after p, but not always next to it (p.txt sorts between).
  for (auto it = index.begin(); it != index.end(); ++it) {
    const std::string dir = it->first + "/";
    // With "p", "p.txt" and "p/x", the search for "p/" starts after "p", passes "p.txt" and lands
    // on "p/x", which has the prefix. One lookup per path is enough, as paths sharing a prefix are
    // adjacent.
    auto next = std::lower_bound(it + 1, index.end(), dir, [](const auto& e, const std::string& d) { return e.first < d; });
    if (next != index.end() && next->first.compare(0, dir.size(), dir) == 0)
      return err(bundle_error("QXR resource file and directory prefix conflict: " + it->first + " and " + next->first));
  }
  // Both descriptors must be present before either is read, so a missing app.json is reported
  // ahead of a malformed qxr.json.
  if (!find_in(index, "qxr.json")) return err(bundle_error("QXR is missing the internal descriptor qxr.json"));
  if (!find_in(index, "app.json"))
    return err(bundle_error("QXR is missing app.json and cannot start the desktop application"));
  QX_TRY(manifest_text, read_internal_entry(archive, index, "qxr.json"));
  auto manifest = parse_manifest(manifest_text);
  if (!manifest.ok()) return err(bundle_error("Failed to parse qxr.json: " + manifest.error()));
  // Refers into `manifest`, which is moved from further down; do not use `m` after that move.
  const QxrManifest& m = *manifest;
  if (m.format != "qxr") return err(bundle_error("QXR format must be `qxr`; current value: " + m.format));
  if (m.format_version != 1)
    return err(bundle_error("Unsupported QXR format version: " + std::to_string(m.format_version) +
                            "; only 1 is currently supported"));
  if (trim_unicode_space(m.qx_version).empty()) return err(bundle_error("QXR qx_version cannot be empty"));
  const auto min_version = parse_qxr_version(m.qx_min_version);
  if (!min_version) return err(bundle_error("QXR contains an invalid QX version: " + m.qx_min_version));
  // The runtime constant must itself parse, since its result is dereferenced unchecked. With
  // 1.1.3, a minimum of 1.1 is accepted and 1.2 is refused. A suffix is ignored, so 1.1.3-beta
  // counts as 1.1.3.
  if (compare_qxr_versions(*min_version, *parse_qxr_version(kQxrRuntimeVersion)) > 0)
    return err(bundle_error("QXR requires at least QX " + m.qx_min_version + "; current runtime is " +
                            kQxrRuntimeVersion));
  // Parsed after the version test, so an archive made for a newer runtime gets the version message
  // and not an error about app.json.
  QX_TRY(app_text, read_internal_entry(archive, index, "app.json"));
  QX_TRY(app, AppJson::parse(app_text));

  archive.set_read_ahead(4096);
  // Still non-const here so that the fields can be filled in; the return converts it to a pointer
  // to const, and the bundle is shared from then on.
  auto bundle = std::make_shared<QxrBundle>(std::move(archive));
  bundle->source_ = std::move(source);
  bundle->manifest_ = std::move(manifest).value();
  bundle->app_ = std::move(app);
  bundle->entries_ = std::move(index);
  bundle->archive_size_ = archive_size;
  bundle->expanded_size_ = total;
  return Ptr(std::move(bundle));
}

// The size is checked before the copy is made. The archive gets its own copy, so the caller may
// release `bytes` afterwards.
AppResult<QxrBundle::Ptr> QxrBundle::from_bytes(std::span<const uint8_t> bytes, std::string source) {
  if (bytes.size() > kQxrMaxArchiveSize)
    return err(bundle_error("QXR file size exceeds " + std::to_string(kQxrMaxArchiveSize) + " bytes"));
  auto archive = ZipArchive::from_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!archive.ok()) return err(bundle_error("Failed to read QXR ZIP: " + archive.error()));
  return validate(std::move(archive).value(), std::move(source), bytes.size());
}

AppResult<QxrBundle::Ptr> read_qxr_file(const std::string& path) {
  QX_TRY_VOID(check_qxr_extension(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(AppError::os(errno));
  if (!S_ISREG(st.st_mode)) return err(bundle_error("QXR path is not a regular file: " + path));
  if (static_cast<uint64_t>(st.st_size) > kQxrMaxArchiveSize)
    return err(bundle_error("QXR file size exceeds " + std::to_string(kQxrMaxArchiveSize) + " bytes: " + path));
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return err(AppError::os(errno));
  struct stat now;
  // The path may name another file by the time it is opened, so type and size are checked again on
  // the descriptor, which stays tied to one file.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
    ::close(fd);
    return err(bundle_error("QXR path is not a regular file: " + path));
  }
  if (static_cast<uint64_t>(now.st_size) > kQxrMaxArchiveSize) {
    ::close(fd);
    return err(bundle_error("QXR file size exceeds " + std::to_string(kQxrMaxArchiveSize) + " bytes: " + path));
  }
  // Taken from the open descriptor, not from the earlier stat, so the archive and the reported
  // size describe the same file.
  const auto size = static_cast<uint64_t>(now.st_size);
  auto archive = ZipArchive::from_fd(fd, size);
  if (!archive.ok()) return err(bundle_error("Failed to read QXR ZIP: " + archive.error()));
  return QxrBundle::validate(std::move(archive).value(), path, size);
}

// The caller sets the limit, which applies on top of the limits enforced at open. Each call reads
// the archive again and returns a fresh copy; nothing is cached.
AppResult<std::vector<uint8_t>> QxrBundle::read_resource(std::string_view path, uint64_t limit) const {
  if (auto rule = qxr_resource_path_error(path)) return err(bundle_error(std::move(*rule)));
  const auto* it = find(path);
  if (!it) return err(bundle_error("QXR resource does not exist: " + std::string(path)));
  auto shown = [path] { return std::string(path); };
  // The lookup above needs no lock because the index does not change after validation. The archive
  // is used through non-const calls, so it stays under the lock until the read is done.
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = archive_.data_offset(it->second);
  if (!at.ok()) return err(bundle_error("Failed to read QXR resource `" + shown() + "`: " + at.error()));
  if (archive_.entry(it->second).uncompressed_size > limit)
    return err(bundle_error("Expanded size of QXR resource `" + shown() + "` exceeds " + std::to_string(limit) +
                            " bytes"));
  std::vector<uint8_t> data;
  // Adding 1 to UINT64_MAX would wrap to 0 and ask for nothing, so that value is passed on
  // unchanged.
  auto r = archive_.read(it->second, limit == UINT64_MAX ? limit : limit + 1, data);
  if (!r.ok()) return err(bundle_error("Failed to read QXR resource `" + shown() + "`: " + r.error()));
  if (data.size() > limit)
    return err(bundle_error("QXR resource `" + shown() + "` exceeds " + std::to_string(limit) + " bytes after reading"));
  return data;
}

// app.json is listed like an ordinary resource. qxr.json is left out here, yet has_resource() and
// read_resource() still find it.
std::vector<std::string> QxrBundle::list_resources() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [path, i] : entries_)
    if (path != "qxr.json") out.push_back(path);
  return out;
}

// A path that breaks the rules gives false here, where read_resource() returns an error.
bool QxrBundle::has_resource(std::string_view path) const {
  if (qxr_resource_path_error(path)) return false;
  return find(path) != nullptr;
}

const std::pair<std::string, size_t>* QxrBundle::find(std::string_view path) const { return find_in(entries_, path); }

}  // namespace qx
