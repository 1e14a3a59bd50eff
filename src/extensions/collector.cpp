/*
 * Turns a project directory into the package it would become, stopping at the first error.
 * collect_extension_project drives the work: the walk fills one file list, which is sorted and
 * held against the count and size limits; then the manifest is read, and after it the bindings and
 * entry at the paths it names. Those reads go straight to disk, so a last step checks that the
 * three files are in the walked list too. The directory and path helpers stand apart from this
 * flow, and project creation also uses make_directories.
 */
#include "extensions/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Matched by bare name at every depth, so `src/target/` is left out as well as `target/`. Only
// directories are compared: a regular file called `target` is still packed.
constexpr std::array<std::string_view, 5> kSkippedDirectories = {"target", ".git", ".hg", ".svn", "node_modules"};

// Lets a unique_ptr own the stream, so each early return in the walk closes it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Works from the first component down: `/a/b` tries mkdir on `/a`, then on `/a/b`. After a
// failure, the directories already made stay in place.
Result<void> make_directories(const std::string& path) {
  std::string prefix;
  for (const PathComponent& c : path_components(path)) {
    const std::string_view piece = c.type == PathComponent::Name     ? c.name
                                   : c.type == PathComponent::CurDir ? std::string_view(".")
                                   : c.type == PathComponent::Root   ? std::string_view("/")
                                                                     : std::string_view("..");
    prefix = prefix.empty() ? std::string(piece) : join_path(prefix, piece);
    if (c.type == PathComponent::Root || ::mkdir(prefix.c_str(), 0777) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int e = errno;
    struct stat st;
    // An existing directory is fine, and so is a link to one, since stat follows links.
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means that something other than a usable directory holds the name, so
    // the message says "not a directory" rather than "exists".
    return err(os_error_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

// An absolute path never asks for the current directory, so it works even when getcwd would fail.
Result<std::string> absolute_from_cwd(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normalize_path(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return err("Failed to read current directory: " + os_error_text(errno));
  return normalize_path(join_path(buf, path));
}

// realpath fails for a path that does not exist, such as an output not yet written; the path is
// then only normalized as text. The buffer realpath allocates must go back through free.
std::string display_canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return display_path(normalize_path(real ? std::string_view(real.get()) : std::string_view(path)));
}

// Recurses depth first. `root` stays the same at each level while `directory` grows, which is what
// lets an entry path be cut down to its package name. Files are appended in the order readdir
// gives them, and after an error `out` keeps those found so far.
Result<void> walk_project_files(const std::string& root, const std::string& directory,
                                const std::optional<std::string>& excluded, std::vector<ProjectFile>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return err("Failed to read directory " + quoted(directory) + ": " + os_error_text(errno));
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared in each round because calls in the loop body may have left it set.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return err("Failed to read directory entry: " + os_error_text(errno));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry_path = join_path(directory, name);
    struct stat st;
    // Never followed: a link anywhere is refused, not packed as its target.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err("Failed to read type of " + quoted(entry_path) + ": " + os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return err("Extension packaging does not support symbolic link " + quoted(entry_path));
    if (S_ISDIR(st.st_mode)) {
      // A skipped directory is not opened, so a link or an unusable name inside it raises no
      // error. A link that is itself named `target` was already refused above.
      if (utf8_valid(name) &&
          std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) != kSkippedDirectories.end())
        continue;
      QX_TRY_VOID(walk_project_files(root, entry_path, excluded, out));
      continue;
    }
    // Sockets, pipes and devices are passed over silently, unlike links, which stop the walk.
    if (!S_ISREG(st.st_mode)) continue;
    QX_TRY(absolute, absolute_from_cwd(entry_path));
    // Both sides are resolved, so an excluded file named through a linked directory still matches.
    // This keeps an earlier build output inside the project from being packed into the next one.
    if (excluded && display_canonical_path(*excluded) == display_canonical_path(absolute)) continue;
    std::string_view rel(entry_path);
    if (rel.substr(0, root.size()) != root)
      return err("Failed to compute relative path for " + quoted(entry_path) + ": not below " + quoted(root));
    // With root `/p/demo`, the entry `/p/demo/src/lib.qx` is first cut to `/src/lib.qx`; the loop
    // then drops the slash.
    rel.remove_prefix(root.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string joined;
    // The name is rebuilt from its components, so it is joined by single slashes; a component that
    // is not an ordinary name ends the walk with an error.
    for (const PathComponent& c : path_components(rel)) {
      if (c.type != PathComponent::Name)
        return err("Path " + quoted(rel) + " cannot be converted to a safe extension package relative path");
      if (!utf8_valid(c.name)) return err("Path " + quoted(display_path(rel)) + " is not UTF-8");
      if (!joined.empty()) joined += '/';
      joined += c.name;
    }
    if (!is_safe_relative_path(joined))
      return err("Extension package entry " + quoted(joined) + " is not a safe relative path");
    // The size is the one seen during the walk. The file is not opened here, and the package
    // limits are checked against this number.
    out.push_back({std::move(joined), entry_path, static_cast<uint64_t>(st.st_size)});
  }
  return {};
}

// The size is checked by stat first, to refuse a large file before opening it, and again while
// reading, because the file may grow in between. `limit` must be below the largest uint64_t, or
// `limit + 1` wraps to 0.
Result<std::vector<uint8_t>> read_file_limited(const std::string& path, uint64_t limit, std::string_view label) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return err("Failed to read metadata for " + quoted(label) + ": " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(quoted(label) + " is not a regular file");
  const std::string too_big = quoted(label) + " exceeds " + std::to_string(limit) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > limit) return err(too_big);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("Failed to open " + quoted(label) + ": " + os_error_text(errno));
  std::vector<uint8_t> out;
  // The check above bounds this allocation by `limit`.
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[8192];
  while (out.size() <= limit) {
    // Asks for at most one byte past the limit, which is how growth is noticed. With limit 10 and
    // 10 bytes held, one more byte is requested; if it arrives, the size is 11, the loop ends and
    // the file is refused.
    const size_t want = std::min<uint64_t>(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return err("Failed to read " + quoted(label) + ": " + os_error_text(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  if (out.size() > limit) return err(too_big + " after reading");
  return out;
}

Result<std::string> read_text_file_limited(const std::string& path, uint64_t limit, std::string_view label) {
  QX_TRY(bytes, read_file_limited(path, limit, label));
  std::string text(bytes.begin(), bytes.end());
  if (std::string bad = utf8_error(text); !bad.empty()) return err(quoted(label) + " is not UTF-8 text: " + bad);
  return text;
}

Result<ExtensionManifest> read_manifest_json(const std::string& directory) {
  QX_TRY(text, read_text_file_limited(join_path(directory, "manifest.json"), PACKAGE_MAX_DESCRIPTOR_BYTES,
                                      "manifest.json"));
  return ExtensionManifest::parse(text);
}

// Refuses an unsuitable path before any file is opened, then joins the pieces one by one:
// `src/lib.qx` gives `src`, then `src/lib.qx`. The last piece sets `start` to one past the size,
// which ends the loop.
Result<std::string> check_in_package_path(std::string_view text) {
  if (!is_safe_relative_path(text)) return err("In-package path " + quoted(text) + " is not a safe relative path");
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out = out.empty() ? std::string(text.substr(start, slash - start)) : join_path(out, text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Compares names byte for byte, so a manifest path must be spelled exactly as the walk joined it.
Result<void> require_project_file(const std::vector<ProjectFile>& files, std::string_view relative_path) {
  for (const ProjectFile& f : files)
    if (f.relative_path == relative_path) return {};
  return err("Extension project is missing " + quoted(relative_path));
}

Result<CollectedProject> collect_extension_project(const std::string& directory,
                                                   const std::optional<std::string>& excluded) {
  CollectedProject out;
  QX_TRY_VOID(walk_project_files(directory, directory, excluded, out.files));
  // readdir order depends on the file system; sorting by name gives the same list for the same
  // tree.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ProjectFile& a, const ProjectFile& b) { return a.relative_path < b.relative_path; });
  if (out.files.size() > PACKAGE_MAX_ENTRIES)
    return err("Extension package entry count exceeds " + std::to_string(PACKAGE_MAX_ENTRIES));
  uint64_t total = 0;
  for (const ProjectFile& f : out.files) {
    if (f.size > PACKAGE_MAX_ENTRY_BYTES)
      return err("Extension package entry " + quoted(f.relative_path) + " exceeds " +
                 std::to_string(PACKAGE_MAX_ENTRY_BYTES) + " bytes when uncompressed");
    // Checked after each addition, so the sum passes the limit by at most one entry before the
    // loop stops.
    total += f.size;
    if (total > PACKAGE_MAX_TOTAL_BYTES)
      return err("Total uncompressed extension package size exceeds " + std::to_string(PACKAGE_MAX_TOTAL_BYTES) +
                 " bytes");
  }
  ExtensionPackage& pkg = out.package;
  QX_TRY(manifest, read_manifest_json(directory));
  if (manifest.entry == manifest.bindings)
    return err("manifest.entry and manifest.bindings cannot refer to the same file");
  QX_TRY(bindings_rel, check_in_package_path(manifest.bindings));
  QX_TRY(bindings_text, read_text_file_limited(join_path(directory, bindings_rel), PACKAGE_MAX_DESCRIPTOR_BYTES,
                                               manifest.bindings));
  // Needs the parsed manifest, which is why the bindings cannot be read first.
  QX_TRY(bindings, ExtensionBindings::parse(bindings_text, manifest));
  QX_TRY(entry_rel, check_in_package_path(manifest.entry));
  const std::string entry_path = join_path(directory, entry_rel);
  // The kind decides which of the two package fields is filled. Source must also be UTF-8 and has
  // its own limit.
  if (manifest.kind == ExtensionKind::Wasm) {
    QX_TRY(bytes, read_file_limited(entry_path, PACKAGE_MAX_ENTRY_BYTES, manifest.entry));
    pkg.module_bytes = std::move(bytes);
  } else {
    QX_TRY(source, read_text_file_limited(entry_path, PACKAGE_MAX_SOURCE_BYTES, manifest.entry));
    pkg.entry_source = std::move(source);
  }
  // Copied, not moved: `out.files` is still searched below and is part of the result.
  for (const ProjectFile& f : out.files) pkg.files.push_back({f.relative_path, f.size, 0});
  pkg.path = directory;
  // What lies in a skipped directory could be read above but would not be packed.
  QX_TRY_VOID(require_project_file(out.files, "manifest.json"));
  QX_TRY_VOID(require_project_file(out.files, manifest.bindings));
  QX_TRY_VOID(require_project_file(out.files, manifest.entry));
  // Moved only now, because the checks above still read the paths in `manifest`.
  pkg.manifest = std::move(manifest);
  pkg.bindings = std::move(bindings);
  return out;
}

}  // namespace qx
