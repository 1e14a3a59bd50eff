// The packer: collect what app.json names and every project needs, drop
// what is excluded and dist/, then write qxr.json and the files in byte
// order of their resource paths, so the same project gives the same bytes.
#include "bundle/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <set>
#include <unordered_set>

#include "bundle/glob.h"
#include "bundle/qxr.h"
#include "bundle/resource_path.h"
#include "bundle/zip/zip.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr size_t kPiece = 8192;

// stat follows links, so a link to a file or directory counts as its target; any failure reads as
// absent.
bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
bool is_regular(const std::string& path) {
  struct stat st;
  return stat_follow(path, st) && S_ISREG(st.st_mode);
}
bool is_directory(const std::string& path) {
  struct stat st;
  return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Where collected files go: the collection map or the exclusion set.
class Collector {
 public:
  // `root` must be canonical, because file() compares it with canonical paths, and must outlive
  // the collector, which keeps a reference.
  Collector(const std::string& root, bool excluding) : root_(root), excluding_(excluding) {}

  // Adds one file under the name of its canonical path. A link inside the project is therefore
  // stored under its target's path, and a link that leads out of the project is refused.
  AppResult<void> file(const std::string& path) {
    QX_TRY(canonical, canonical_path(path));
    if (!path_is_under(canonical, root_) || canonical == root_)
      return err(AppError::bundle(std::string(excluding_ ? "Cannot exclude" : "Cannot bundle") +
                                  " a file outside the project directory: " + canonical));
    // Cuts the root and its '/': with root "/proj", "/proj/a/b.qx" loses 6 characters and gives
    // "a/b.qx". The root "/" already ends in the slash, so only 1 goes.
    QX_TRY(resource, to_bundle_path(canonical.substr(root_ == "/" ? 1 : root_.size() + 1)));
    if (excluding_) excluded.insert(std::move(resource));
    else collected.emplace(std::move(resource), std::move(canonical));
    return {};
  }

  // The whole directory, an explicit stack, each canonical directory once.
  AppResult<void> directory(const std::string& start) {
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      QX_TRY(canonical, canonical_path(dir));
      // walked_ lasts as long as the collector, so a directory that an earlier entry walked is
      // skipped here; it also stops cycles of links.
      if (!walked_.insert(canonical).second) continue;
      DIR* d = ::opendir(dir.c_str());
      if (!d) return err(AppError::os(errno));
      std::vector<std::string> children;
      // readdir gives null both at the end and on failure; only an errno cleared beforehand tells
      // them apart.
      errno = 0;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") children.push_back(dir + "/" + std::string(name));
      }
      // Saved at once, since closedir may change errno.
      const int code = errno;
      ::closedir(d);
      if (code != 0) return err(AppError::os(code));
      for (std::string& child : children) {
        struct stat st;
        // A dangling link names nothing to pack.
        if (!stat_follow(child, st)) continue;
        if (S_ISDIR(st.st_mode)) stack.push_back(std::move(child));
        else if (S_ISREG(st.st_mode)) QX_TRY_VOID(file(child));
      }
    }
    return {};
  }

  // One entry of resources or exclude (step 3 or 4 of the collection).
  AppResult<void> entry(const std::string& e) {
    if (has_glob_chars(e)) {
      for (const char* suffix : {"/**", "\\**"}) {
        if (e.size() >= 3 && e.compare(e.size() - 3, 3, suffix) == 0) {
          const std::string prefix = e.substr(0, e.size() - 3);
          const std::string dir = prefix.empty() ? root_ : root_ + "/" + prefix;
          if (is_directory(dir)) return directory(dir);
        }
      }
      // The root is taken literally: only the entry is pattern text.
      auto matches = glob_expand(root_, slashes(utf8_lossy(e)));
      if (!matches.ok()) return err(AppError::bundle(std::move(matches).error()));
      for (const std::string& m : *matches)
        if (is_regular(m)) QX_TRY_VOID(file(m));
      return {};
    }
    const std::string path = root_ + "/" + e;
    struct stat st;
    if (!stat_follow(path, st)) {
      // Excluding something that is not there has no effect, while a missing resource fails.
      if (excluding_) return {};
      return err(AppError::bundle("Resource file does not exist: " + e));
    }
    if (S_ISDIR(st.st_mode)) return directory(path);
    return file(path);
  }

  // The map's ordering by bytes becomes the order of the entries in the archive.
  std::map<std::string, std::string> collected;  // resource path -> canonical source
  std::set<std::string> excluded;

 private:
  const std::string& root_;
  bool excluding_;
  std::unordered_set<std::string> walked_;
};

AppResult<void> path_list_rule(const std::string& entry, const char* label) {
  if (auto e = check_config_path(entry, label)) return err(AppError::bundle(std::move(*e)));
  return {};
}

constexpr const char* kQxrDescriptorName = "qxr.json";

// One file streamed through a deflater in 8192-byte pieces; the whole file,
// whatever its size has become since it was measured.
AppResult<DeflatedEntry> deflate_file(EntryDeflater& d, const std::string& source) {
  DeflatedEntry out;
  QX_TRY_VOID([&]() -> AppResult<void> {
    // The sink appends each compressed piece to out.data, so the compressed form of one file is
    // held in memory as a whole.
    auto b = d.begin([&out](const uint8_t* p, size_t n) -> Result<void> {
      out.data.insert(out.data.end(), p, p + n);
      return {};
    });
    if (!b.ok()) return err(AppError::bundle("Failed to write QXR ZIP: " + b.error()));
    return {};
  }());
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(AppError::os(errno));
  uint8_t buf[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is tried again.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(AppError::os(code));
    }
    if (n == 0) break;
    if (auto w = d.write(buf, static_cast<size_t>(n)); !w.ok()) {
      ::close(fd);
      return err(AppError::io(std::move(w).error()));
    }
  }
  ::close(fd);
  if (auto f = d.finish(); !f.ok()) return err(AppError::io(std::move(f).error()));
  // Checksum and size come from the deflater after the last read, not from the earlier stat, so
  // they describe the bytes that were compressed.
  out.crc = d.crc();
  out.usize = d.in_size();
  return out;
}

// Deflates the files on worker threads, each entry alone, and hands them
// out in order; workers stay at most kAhead entries ahead of the writer, so
// the compressed data waiting in memory stays bounded.
class ParallelDeflate {
 public:
  using Order = std::vector<std::pair<const std::string*, const std::string*>>;
  static constexpr size_t kAhead = 64;

  // `order` is kept by reference and must outlive the object. Threads start in the constructor's
  // body, when the mutex and counters declared after workers_ already exist.
  explicit ParallelDeflate(const Order& order) : order_(order), results_(order.size()) {
    // At most 8 workers and no more than there are files: 16 cores and 3 files give 3.
    // hardware_concurrency may return 0, which counts as 1.
    size_t n = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, order.size()});
    for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  // Also the way out when packing fails early: workers finish the file in hand, see stop_ and are
  // joined.
  ~ParallelDeflate() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Waits for entry i and hands it over. Call it with i rising from 0, once for each index: the
  // slot is emptied, so a second call would wait forever.
  AppResult<DeflatedEntry> take(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return results_[i].has_value(); });
    AppResult<DeflatedEntry> r = std::move(*results_[i]);
    results_[i].reset();
    // Moves the window on, which may let a waiting worker claim another file.
    taken_ = i + 1;
    lock.unlock();
    // Workers and the writer wait on the same condition variable, so waking just one could wake
    // the wrong side.
    cv_.notify_all();
    return r;
  }

 private:
  void work() {
    EntryDeflater d;
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // With taken_ at 0, entries 0 to 63 may be claimed; 64 waits until take(0) sets taken_ to
        // 1.
        cv_.wait(lock, [&] { return stop_ || next_ >= order_.size() || next_ < taken_ + kAhead; });
        if (stop_ || next_ >= order_.size()) return;
        // Claimed under the lock, so no two workers get the same index; the compression itself
        // runs unlocked.
        i = next_++;
      }
      auto r = deflate_file(d, *order_[i].second);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // An error is stored like a result and surfaces in take(), so the error reported is the
        // first in path order, whichever worker finished first.
        results_[i] = std::move(r);
      }
      cv_.notify_all();
    }
  }

  const Order& order_;
  // A slot is empty until its file is finished, and again once taken.
  std::vector<std::optional<AppResult<DeflatedEntry>>> results_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t taken_ = 0;
  bool stop_ = false;
};

}  // namespace

// Holds no time or machine detail, so it does not vary between runs of the same build.
std::string qxr_descriptor_text() {
  return std::string("{\n  \"format\": \"qxr\",\n  \"format_version\": 1,\n  \"qx_version\": \"") + kQxrRuntimeVersion +
         "\",\n  \"qx_min_version\": \"" + kQxrRuntimeVersion + "\"\n}";
}

// Normalises a relative path to components joined by single slashes: "a//./b" gives "a/b". A ".."
// is refused, not resolved, and a path with nothing left, such as ".", is an error.
AppResult<std::string> to_bundle_path(std::string_view relative) {
  if (!relative.empty() && relative[0] == '/') return err(AppError::bundle("Bundle path must be relative: " + std::string(relative)));
  std::string out;
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view c = relative.substr(start, end - start);
    // Advanced before the `continue` below, or a skipped component would be read again without
    // end.
    start = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return err(AppError::bundle("Bundle path cannot contain ..: " + std::string(relative)));
    if (!utf8_valid(c)) return err(AppError::bundle("Resource path is not valid UTF-8: " + utf8_lossy(relative)));
    if (!out.empty()) out += '/';
    out += c;
  }
  if (out.empty()) return err(AppError::bundle("Bundle path cannot be empty"));
  return out;
}

// Compares the text exactly, so "./main.qx" and "main.qx" both stay in the list; they meet later
// under one resource path in the collector.
void push_unique_path(std::vector<std::string>& list, std::string_view text) {
  for (const std::string& s : list)
    if (s == text) return;
  list.emplace_back(text);
}

AppResult<PackedQxr> pack_qxr(const std::string& project_dir, const AppJson& config) {
  // The collector and the checks below build on this canonical form of the directory.
  QX_TRY(root, canonical_path(project_dir));
  const AppInfo& app = config.app;
  std::vector<std::string> resources = config.resources;
  if (is_regular(root + "/app.json")) push_unique_path(resources, "app.json");
  if (app.mode == "static") push_unique_path(resources, app.entry);
  // Auto tolerates a missing main.qx, whereas a script named by Path is added untested and fails
  // in entry() if absent.
  if (app.main.kind == AppMain::Kind::Auto && is_regular(root + "/main.qx")) push_unique_path(resources, "main.qx");
  if (app.main.kind == AppMain::Kind::Path) push_unique_path(resources, app.main.path);
  if (is_regular(root + "/server.qx")) push_unique_path(resources, "server.qx");
  if (app.icon) push_unique_path(resources, *app.icon);

  Collector take(root, false);
  for (const std::string& e : resources) {
    QX_TRY_VOID(path_list_rule(e, "resources"));
    // With the script disabled, a listed main.qx that does not exist is passed over instead of
    // failing as a missing resource.
    if (app.main.kind == AppMain::Kind::Disabled && to_forward_slashes(e) == "main.qx" && !is_regular(root + "/main.qx"))
      continue;
    QX_TRY_VOID(take.entry(e));
  }
  Collector drop(root, true);
  for (const std::string& e : config.exclude) {
    QX_TRY_VOID(path_list_rule(e, "exclude"));
    QX_TRY_VOID(drop.entry(e));
  }
  std::map<std::string, std::string>& files = take.collected;
  // Exclusion comes last and wins, even over files added above such as app.json or the entry page.
  for (const std::string& x : drop.excluded) files.erase(x);
  for (auto it = files.begin(); it != files.end();) {
    // The slash in the prefix keeps names like "distance.txt", which merely begin with the same
    // letters.
    if (it->first == "dist" || it->first.rfind("dist/", 0) == 0) it = files.erase(it);
    else ++it;
  }
  // The descriptor is written under this name. The test follows the exclusions, so a project that
  // excludes its own qxr.json still packs.
  if (files.count("qxr.json"))
    return err(AppError::bundle("qxr.json is reserved for QXR internals and cannot be used as a project resource"));
  if (files.size() > kPackMaxFiles)
    return err(AppError::bundle("QXR file entry count exceeds " + std::to_string(kQxrMaxEntries)));

  const std::string descriptor = qxr_descriptor_text();
  // Limits first, from each file's metadata, in byte order of the paths.
  std::vector<std::pair<const std::string*, const std::string*>> order;  // resource, source
  // The pointers lead into the nodes of `files`, which must not change from here on.
  order.reserve(files.size());
  // The descriptor counts towards the expanded size too.
  uint64_t total = descriptor.size();
  for (const auto& [resource, source] : files) {
    struct stat st;
    if (!stat_follow(source, st)) return err(AppError::os(errno));
    const auto size = static_cast<uint64_t>(st.st_size);
    // The icon is held to its own limit in place of the general one.
    if (app.icon && resource == *app.icon) {
      if (size > kPackMaxIconSize)
        return err(AppError::bundle("QXR app.icon `" + resource + "` exceeds " + std::to_string(kPackMaxIconSize) +
                                    " bytes"));
    } else if (size > kQxrMaxResourceSize) {
      return err(AppError::bundle("QXR resource `" + resource + "` exceeds " + std::to_string(kQxrMaxResourceSize) +
                                  " bytes"));
    }
    // An unsigned sum that wraps comes out smaller than before, which would slip under the limit
    // below.
    if (total + size < total) return err(AppError::bundle("QXR total resource size overflowed"));
    total += size;
    if (total > kQxrMaxExpandedSize)
      return err(AppError::bundle("Total expanded size of QXR resources exceeds " +
                                  std::to_string(kQxrMaxExpandedSize) + " bytes"));
    order.emplace_back(&resource, &source);
  }
  ZipWriter zip = ZipWriter::to_memory();
  // The descriptor goes in first, ahead of the sorted project files.
  if (auto r = zip.add(kQxrDescriptorName, descriptor); !r.ok())
    return err(AppError::bundle("Failed to write QXR ZIP: " + r.error()));
  // Declared after `order` and `files`, so on any return its destructor joins the workers before
  // the data they read is destroyed.
  ParallelDeflate deflate(order);
  PackedQxr out;
  for (size_t i = 0; i < order.size(); ++i) {
    QX_TRY(entry, deflate.take(i));
    if (auto r = zip.add_deflated(*order[i].first, entry); !r.ok())
      return err(AppError::bundle("Failed to write QXR ZIP: " + r.error()));
    out.files.push_back(*order[i].first);
  }
  if (auto f = zip.finish(); !f.ok()) return err(AppError::bundle("Failed to write QXR ZIP: " + f.error()));
  out.bytes = zip.take_bytes();
  // The archive's size is known only after compression, so this limit cannot join the checks made
  // from metadata.
  if (out.bytes.size() > kQxrMaxArchiveSize)
    return err(AppError::bundle("Compressed QXR size exceeds " + std::to_string(kQxrMaxArchiveSize) + " bytes"));
  return out;
}

}  // namespace qx
