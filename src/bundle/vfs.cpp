/*
 * Serves resource reads, existence tests and listings from whichever of four sources the object
 * holds, picking the branch with std::visit. Reads and existence tests first put the path through
 * the same textual check, then hand it to the source; a directory source also resolves it on disk.
 * Listing takes no path, so it starts from the source's own names and ends by sorting them and
 * dropping duplicates.
 */
#include "bundle/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "bundle/resource_path.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Merges several lambdas into one callable by inheriting from each and exposing every call
// operator; std::visit then picks by the held type. The guide below deduces the list of bases from
// the constructor arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

AppResult<std::vector<uint8_t>> read_project_file(const DirectorySource& dir, std::string_view path) {
  QX_TRY(canonical, check_project_resource(dir.root, path));
  // The path was checked resolved; a link swapped in since then must not be
  // followed out of the project (it fails as ELOOP). O_NONBLOCK: a FIFO
  // cannot hang the read.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(AppError::os(errno));
  struct stat st;
  // Tested on the open descriptor, so the type belongs to the very file that will be read. A
  // directory passes here and goes on to the read, while a FIFO or a device is refused.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return err(AppError::io("Resource is not a regular file: " + canonical));
  }
  return read_fd_to_end(fd);
}

bool project_file_exists(const DirectorySource& dir, std::string_view path) {
  // An unresolvable path, one outside the root and a non-regular file all give plain false, with
  // no reason kept.
  auto canonical = check_project_resource(dir.root, path);
  struct stat st;
  return canonical.ok() && ::stat(canonical->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Walks with an explicit stack; each directory's canonical path is walked
// once, so a link back into an ancestor ends. Entries that are not links
// need no resolving: a canonical directory joined with a plain name is
// canonical already.
std::vector<std::string> list_project_files(const DirectorySource& dir) {
  std::vector<std::string> out;
  auto root = canonical_path(dir.root);
  if (!root.ok()) return out;
  const std::string& base = *root;
  // Length to cut so that names become relative: with base `/app`, skip is 5 and `/app/img/a.png`
  // gives `img/a.png`; the root `/` already ends in its slash.
  const size_t skip = base == "/" ? 1 : base.size() + 1;
  std::vector<std::string> stack{base};
  std::unordered_set<std::string> walked{base};
  while (!stack.empty()) {
    const std::string here = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(here.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = here;
      if (here != "/") full += '/';
      full += name;
      unsigned char type = e->d_type;
      // DT_UNKNOWN comes from file systems that do not report a type, so such entries are resolved
      // and stat'ed like links. The canonical path replaces the entry's own, so a link `b` to
      // directory `a` contributes names under `a/`, not `b/`.
      if (type == DT_LNK || type == DT_UNKNOWN) {
        auto resolved = canonical_path(full);
        if (!resolved.ok()) continue;  // dangling, a loop, unreadable
        full = std::move(*resolved);
        if (!path_is_under(full, base)) continue;
        struct stat st;
        if (::stat(full.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (full != base && walked.insert(full).second) stack.push_back(std::move(full));
      } else if (type == DT_REG && full != base) {
        std::string rel = full.substr(skip);
        // Names that are not valid UTF-8 are left out of the list without an error.
        if (utf8_valid(rel)) out.push_back(std::move(rel));
      }
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

AppResult<std::vector<uint8_t>> Vfs::read(std::string_view path) const {
  QX_TRY_VOID(check_resource_path(path));
  return std::visit(
      Overload{
          [&](const DirectorySource& d) { return read_project_file(d, path); },
          [&](const std::shared_ptr<const Bundle>& b) -> AppResult<std::vector<uint8_t>> {
            // A null bundle pointer is treated like a missing file; the existence test and the
            // listing tolerate it too.
            SharedBytes bytes = b ? b->get(path) : nullptr;
            if (!bytes) return err(AppError::bundle("Bundle file does not exist: " + std::string(path)));
            return *bytes;
          },
          [&](const QxrBundle::Ptr& q) { return q->read_resource(path, kVfsQxrReadLimit); },
          [&](const EmbeddedSource& e) -> AppResult<std::vector<uint8_t>> {
            for (const EmbeddedFile& f : e.files)
              if (f.name == path) return std::vector<uint8_t>(f.bytes.begin(), f.bytes.end());
            return err(AppError::bundle("Embedded resource does not exist: " + std::string(path)));
          },
      },
      source_);
}

bool Vfs::exists(std::string_view path) const {
  if (!check_resource_path(path).ok()) return false;
  return std::visit(Overload{
                        [&](const DirectorySource& d) { return project_file_exists(d, path); },
                        [&](const std::shared_ptr<const Bundle>& b) { return b && b->contains(path); },
                        [&](const QxrBundle::Ptr& q) { return q->has_resource(path); },
                        [&](const EmbeddedSource& e) {
                          return std::any_of(e.files.begin(), e.files.end(),
                                             [&](const EmbeddedFile& f) { return f.name == path; });
                        },
                    },
                    source_);
}

std::vector<std::string> Vfs::list_files() const {
  std::vector<std::string> out = std::visit(
      Overload{
          [](const DirectorySource& d) { return list_project_files(d); },
          [](const std::shared_ptr<const Bundle>& b) { return b ? b->sorted_names() : std::vector<std::string>(); },
          [](const QxrBundle::Ptr& q) { return q->list_resources(); },
          [](const EmbeddedSource& e) {
            std::vector<std::string> names;
            for (const EmbeddedFile& f : e.files) names.emplace_back(f.name);
            return names;
          },
      },
      source_);
  // std::unique only removes equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  // A file reached directly and through a link inside the project is one file.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qx
