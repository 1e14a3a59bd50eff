/*
 * Answers requests with files from a directory tree. serve_static decodes the path, asks the
 * StaticFileCache, and otherwise opens the file beneath the StaticRoot; small files are read into
 * memory, larger ones leave as an open descriptor. Both kinds pass through answer_file, which sets
 * the validators and decides between 200, 206, 304 and 416. One StaticSite, with its cache and
 * open root, is shared by the requests of a handler, and a mutex guards each of the two. Cached
 * entries are not changed once kept, so a request can go on using one after it has left the table.
 */
#include "web/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "web/connection.h"
#include "web/http_date.h"
#include "web/router.h"
#include "web/static_path.h"

namespace qx {

namespace asio = boost::asio;

namespace {

// Sole owner of a descriptor, with -1 for none. The move members rule out copying, so two owners
// cannot close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd, -1); }
};

// realpath of `path` lies inside `root` (both canonical).
bool inside(const std::string& root, const char* path) {
  char buf[PATH_MAX];
  if (!::realpath(path, buf)) return false;
  const std::string_view p(buf);
  // The character after the root must be a slash: with root /srv/www, /srv/www/a passes and
  // /srv/www2/a does not. A root that ends in a slash, such as "/" itself, needs no further one.
  return p == root || (p.size() > root.size() && p.substr(0, root.size()) == root &&
                       (root.back() == '/' || p[root.size()] == '/'));
}

// Opens `relative` under the directory `dir_fd` without leaving it: ".." and
// symbolic links pointing outside are refused (links inside are followed).
Fd open_beneath(int dir_fd, const std::string& root_path, const std::string& relative) {
  // An empty path means the root itself, which openat2 wants spelled as ".".
  const char* rel = relative.empty() ? "." : relative.c_str();
  open_how how{};
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; callers sort out
  // the file type afterwards.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
  // Only a missing system call leads on to the fallback; other errors, such as a refused path,
  // come back as an empty Fd.
  if (fd >= 0 || errno != ENOSYS) return Fd(static_cast<int>(fd));
  // Kernels before 5.6: open, then check where the path really leads.
  char root_real[PATH_MAX];
  if (!::realpath(root_path.c_str(), root_real)) return Fd();
  const std::string full = root_path + "/" + relative;
  if (!inside(root_real, full.c_str())) return Fd();
  return Fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// The change time also moves when an entry is added to or removed from the directory, so that too
// makes open() take a new descriptor.
bool same_directory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Opening and closing the root for every request cost two system calls of
// the few a small file needs. The root's path is still resolved for every
// request (one stat), and the open directory is used only while the path
// leads to that very directory, its owner, mode and change time unchanged;
// else it is opened anew. So a root replaced, moved, removed or changed
// serves what opening it for this request would.
std::shared_ptr<const StaticRoot::Open> StaticRoot::open() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::lock_guard lock(mutex_);
    // Requests still holding the old directory keep its descriptor open through their shared_ptr.
    current_.reset();
    return nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (current_ && same_directory(current_->st, st)) return current_;
  }
  // Opened without the lock, so a slow file system does not hold up other requests. Two requests
  // may both get here; each uses its own descriptor and the last to finish is kept.
  auto fresh = std::make_shared<Open>();
  fresh->fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The status is taken from the descriptor, as the path may lead elsewhere since the stat above.
  // On failure the destructor of Open closes what was opened.
  if (fresh->fd < 0 || ::fstat(fresh->fd, &fresh->st) != 0) return nullptr;
  std::lock_guard lock(mutex_);
  current_ = fresh;
  return fresh;
}

// Runs when neither the StaticRoot nor a request holds the directory; after a failed open fd is
// negative.
StaticRoot::Open::~Open() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Size and modification time in hex: 1024 bytes changed at second 1700000000 exactly give
// "400-6553f100-0", quotes included.
std::string etag_for(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return buf;
}

// If-None-Match holds the tag (weak comparison) or "*".
bool none_match(std::string_view header, std::string_view tag) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(at, end - at);
    // Steps over the comma; after the last item this passes the end of the header and stops the
    // loop.
    at = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    // Weak comparison ignores the prefix, so W/"a" matches the tag "a".
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

// The meaning of last differs by producer: parse_range gives the last byte included, answer_file
// one past it. The first 100 bytes are {0, 99} from the former and {0, 100} from the latter.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// One "bytes=" range against `size`: nothing for a header to ignore (not
// bytes, several ranges, malformed); `unsatisfiable` for a range past the end.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    // Nineteen digits fit in 64 bits, so strtoull cannot overflow; signs and spaces are refused.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::strtoull(std::string(s).c_str(), nullptr, 10);
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  // A suffix range counts from the end: "bytes=-500" of 1200 bytes is 700 to 1199, and of 300
  // bytes the whole file, 0 to 299.
  if (a.empty()) {
    const std::optional<uint64_t> n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  const std::optional<uint64_t> first = number(a);
  if (!first) return std::nullopt;
  // An open end, as in "bytes=500-", becomes the largest number and is cut to the file size below.
  std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
  // A reversed range such as 9-5 counts as malformed, so the header is ignored rather than
  // answered with 416.
  if (!last || *last < *first) return std::nullopt;
  // Past this test size is at least 1, so size - 1 below cannot wrap. For 1000 bytes, 1000- is
  // unsatisfiable while 500-9999 becomes 500 to 999.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

// A missing header and an empty one both give an empty string, which answer_file treats as absent.
std::string header_text(const http::fields& headers, http::field name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

// The change time catches a rewrite of equal length whose modification time was set back
// afterwards.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The validator headers, then the conditional and range rules: the bytes
// to send, or nothing when the answer is complete (304, 416).
std::optional<ByteRange> answer_file(Exchange& ex, const struct stat& st, const std::string& tag,
                                     const std::string& modified, std::string_view name, std::string_view coding,
                                     bool vary) {
  WebResponse& res = ex.res;
  // Set before the conditional checks, so a 304 carries the validators too.
  res.headers.set(http::field::etag, tag);
  res.headers.set(http::field::last_modified, modified);
  res.headers.set(http::field::accept_ranges, "bytes");
  res.headers.set(http::field::content_type, content_type_for(name));
  if (!coding.empty()) res.headers.set(http::field::content_encoding, coding);
  if (vary) res.headers.set(http::field::vary, "Accept-Encoding");

  const http::fields& h = ex.req.headers;
  const std::string inm = header_text(h, http::field::if_none_match);
  bool not_modified = false;
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not consulted, even
  // if no tag matched.
  if (!inm.empty()) {
    not_modified = none_match(inm, tag);
  } else if (const std::string ims = header_text(h, http::field::if_modified_since); !ims.empty()) {
    // HTTP dates have whole seconds, so the nanoseconds are left out; a date that does not parse
    // gives the full answer.
    if (std::optional<int64_t> t = parse_http_date(ims)) not_modified = st.st_mtim.tv_sec <= *t;
  }
  if (not_modified) {
    res.status = http::status::not_modified;
    return std::nullopt;
  }

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  res.status = http::status::ok;
  if (const std::string range = header_text(h, http::field::range); !range.empty()) {
    const std::string if_range = header_text(h, http::field::if_range);
    // If-Range has to repeat the current tag or date exactly. Otherwise the whole file goes out,
    // so the client does not join pieces of two versions.
    if (if_range.empty() || if_range == tag || if_range == modified) {
      bool unsatisfiable = false;
      if (std::optional<ByteRange> r = parse_range(range, size, unsatisfiable)) {
        res.status = http::status::partial_content;
        res.headers.set(http::field::content_range, "bytes " + std::to_string(r->first) + "-" +
                                                        std::to_string(r->last) + "/" + std::to_string(size));
        // Turns the inclusive end into one past it: bytes 500 to 999 leave as {500, 1000}, a
        // length of 500.
        return ByteRange{r->first, r->last + 1};
      }
      if (unsatisfiable) {
        res.status = http::status::range_not_satisfiable;
        res.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
        res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body = "Range Not Satisfiable";
        return std::nullopt;
      }
    }
  }
  // Also reached when the Range header was ignored or its If-Range no longer matched.
  return ByteRange{0, size};
}

// Answers with the open file `fd` (`st` its status); `name` gives the type.
void respond_file(Exchange& ex, Fd fd, const struct stat& st, std::string_view name, uint64_t chunk_size,
                  std::string_view coding, bool vary) {
  const std::optional<ByteRange> span =
      answer_file(ex, st, etag_for(st), format_http_date(st.st_mtim.tv_sec), name, coding, vary);
  // With no bytes to send, fd closes the file on return.
  if (!span) return;
  FileBody body;
  body.chunk_size = chunk_size;
  body.offset = span->first;
  body.length = span->last - span->first;
  // The last holder of the body closes the file.
  body.fd = std::shared_ptr<int>(new int(fd.release()), [](int* p) {
    ::close(*p);
    delete p;
  });
  ex.res.file = std::move(body);
}

// Answers from a kept copy of a small file; `name` gives the type.
void respond_cached(Exchange& ex, const StaticFileCache::Entry& file, std::string_view name, std::string_view coding,
                    bool vary) {
  const std::optional<ByteRange> span = answer_file(ex, file.st, file.tag, file.modified, name, coding, vary);
  if (!span) return;
  // Copies just the requested slice, leaving the shared entry untouched.
  ex.res.body.assign(file.bytes, static_cast<size_t>(span->first), static_cast<size_t>(span->last - span->first));
}

// The whole of a small regular file, read from `fd`; nothing when it is
// larger than a response carries inline or the read falls short.
std::optional<std::string> read_small(int fd, const struct stat& st) {
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kInlineFile) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // pread does not move the file position, so the descriptor can still be streamed as before if
    // this read gives up.
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after its fstat; no copy is made and the caller keeps the open
    // file.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

void respond_listing(Exchange& ex, int dir_fd, const std::string& request_path) {
  // closedir also closes the descriptor given to fdopendir. A duplicate goes there because dir_fd
  // belongs to the caller and is needed for fstatat.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    // A failed fdopendir has not taken the duplicate over, so it is closed here.
    if (dup >= 0) ::close(dup);
    ex.res.status = http::status::not_found;
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    // Follows symbolic links, so a link to a directory is listed as one; an entry whose status
    // cannot be read is listed as a file.
    const bool is_dir = ::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(dir);
  // readdir promises no order; this sorts by the bytes of the name.
  std::sort(entries.begin(), entries.end());
  std::string base = request_path;
  if (base.empty() || base.back() != '/') base += '/';
  const std::string title = html_escape_text(base);
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " + title +
                     "</title></head><body><h1>Index of " + title + "</h1><ul>\n";
  for (const auto& [name, is_dir] : entries) {
    const std::string shown = html_escape_text(name) + (is_dir ? "/" : "");
    // The name is first encoded as a URL segment, then escaped for the attribute; the visible text
    // needs only the escaping.
    html += "<li><a href=\"" + html_escape_text(encode_path_segment(name)) + (is_dir ? "/" : "") + "\">" + shown +
            "</a></li>\n";
  }
  html += "</ul></body></html>\n";
  ex.res.status = http::status::ok;
  ex.res.headers.set(http::field::content_type, "text/html; charset=utf-8");
  ex.res.body = std::move(html);
}

// A regular file under the root: a kept copy, or the file opened beneath
// the root (kept for later requests when it is small).
struct Found {
  // When set, this alone supplies the answer: fd is empty, and after a cache hit st was never
  // filled in.
  std::shared_ptr<const StaticFileCache::Entry> cached;
  Fd fd;
  struct stat st {};
};

struct StaticSite {
  StaticOptions options;
  StaticRoot root;
  StaticFileCache cache;
  // root is built from the options member, not from the moved-from o, so options must stay
  // declared before it.
  explicit StaticSite(StaticOptions o) : options(std::move(o)), root(options.root) {}
};

// The wall clock, because keep compares this with file times.
struct timespec real_now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Makes `found` answer from memory when the file is small, and keeps the
// copy for `key` when its times allow.
void take_small(StaticSite& site, const std::string& key, const std::string& name, Found& found,
                const struct timespec& read_at) {
  std::optional<std::string> bytes = read_small(found.fd.fd, found.st);
  // Too large or not fully read: found keeps its descriptor and the file is streamed instead.
  if (!bytes) return;
  auto entry = std::make_shared<StaticFileCache::Entry>();
  entry->path = site.options.root + "/" + name;
  entry->name = name;
  entry->st = found.st;
  entry->tag = etag_for(found.st);
  entry->modified = format_http_date(found.st.st_mtim.tv_sec);
  entry->bytes = std::move(*bytes);
  // Assigned before keep, so this request is answered from the copy even if the cache declines it.
  found.cached = entry;
  found.fd.reset();
  site.cache.keep(key, std::move(entry), read_at);
}

// The regular file `name` opened beneath the root (a precompressed variant).
bool open_variant(StaticSite& site, const std::shared_ptr<const StaticRoot::Open>& root, const std::string& name,
                  Found& found) {
  // Taken before the open, so the time spent opening and reading cannot make a fresh file look
  // settled.
  const struct timespec read_at = real_now();
  found.fd = open_beneath(root->fd, site.options.root, name);
  if (found.fd.fd < 0) return false;
  if (::fstat(found.fd.fd, &found.st) != 0 || !S_ISREG(found.st.st_mode)) return false;
  take_small(site, name, name, found, read_at);
  return true;
}

// name decides the content type and need not be the file that supplied the bytes; for a variant it
// is the uncompressed name.
void respond_found(Exchange& ex, Found& found, std::string_view name, uint64_t chunk_size, std::string_view coding,
                   bool vary) {
  if (found.cached)
    respond_cached(ex, *found.cached, name, coding, vary);
  else
    respond_file(ex, std::move(found.fd), found.st, name, chunk_size, coding, vary);
}

// The first precompressed variant of `relative` the client accepts.
bool try_precompressed(Exchange& ex, StaticSite& site, std::shared_ptr<const StaticRoot::Open>& root,
                       const std::string& relative, const std::vector<Precompressed>& accepted) {
  // The order of accepted decides; a variant that is missing or not a regular file passes the turn
  // to the next.
  for (const Precompressed& p : accepted) {
    const std::string name = relative + std::string(p.suffix);
    Found found;
    if (!(found.cached = site.cache.find(name))) {
      // root is the caller's variable: after a cache hit it is still empty and is opened here at
      // most once, then reused for the next variant. If it cannot be opened, the caller answers
      // with the plain file it already has.
      if (!root && !(root = site.root.open())) return false;
      if (!open_variant(site, root, name, found)) continue;
    }
    respond_found(ex, found, relative, site.options.chunk_size, p.coding, true);
    return true;
  }
  return false;
}

void serve_static(Exchange& ex, StaticSite& site) {
  const StaticOptions& o = site.options;
  // Every early return below thus means 404; an answer overwrites the status.
  ex.res.status = http::status::not_found;
  const RouteRest* rest = ex.ctx.get<RouteRest>();
  std::optional<StaticPath> path = decode_static_path(rest ? rest->text : std::string());
  if (!path) return;
  Found found;
  std::string relative = path->relative;
  std::shared_ptr<const StaticRoot::Open> root;
  // The key is the path as requested, while the entry's name is the file served: a request for
  // docs may hit an entry named docs/index.html. Variants and content type must follow that name.
  if ((found.cached = site.cache.find(path->relative))) {
    relative = found.cached->name;
  } else {
    const struct timespec read_at = real_now();
    root = site.root.open();
    if (!root) return;
    found.fd = open_beneath(root->fd, o.root, relative);
    if (found.fd.fd < 0) return;
    if (::fstat(found.fd.fd, &found.st) != 0) return;
    if (S_ISDIR(found.st.st_mode)) {
      // Moving the directory out empties found.fd, so below an empty one means that no default
      // file was found.
      Fd dir = std::move(found.fd);
      if (!o.default_file.empty()) {
        const std::string candidate = relative.empty() ? o.default_file : relative + "/" + o.default_file;
        Fd file = open_beneath(root->fd, o.root, candidate);
        struct stat fst;
        if (file.fd >= 0 && ::fstat(file.fd, &fst) == 0 && S_ISREG(fst.st_mode)) {
          found.fd = std::move(file);
          found.st = fst;
          relative = candidate;
        }
      }
      if (found.fd.fd < 0) {
        // Without listing, the 404 set at the start stands.
        if (o.list) respond_listing(ex, dir.fd, ex.req.path);
        return;
      }
    }
    // Devices, sockets and FIFOs are not served.
    if (!S_ISREG(found.st.st_mode)) return;
    // Kept under the requested path, so the next request for the directory finds its default file
    // without opening anything.
    take_small(site, path->relative, relative, found, read_at);
  }
  // The plain file has been found by now, so a variant is served only where its uncompressed file
  // exists too.
  auto accepted_it = ex.req.headers.find(http::field::accept_encoding);
  if (accepted_it != ex.req.headers.end()) {
    const std::vector<Precompressed> accepted = accepted_precompressed(accepted_it->value());
    if (!accepted.empty() && try_precompressed(ex, site, root, relative, accepted)) return;
  }
  respond_found(ex, found, relative, o.chunk_size, {}, false);
}

}  // namespace

Handler static_service(StaticOptions options) {
  // Copies of the handler share this one site, and with it the cache; its mutexes could not be
  // copied anyway.
  auto site = std::make_shared<StaticSite>(std::move(options));
  return [site = std::move(site)](Exchange& ex) -> asio::awaitable<void> {
    // Refused before the path is decoded or a file opened.
    if (ex.req.unframed) {
      ex.res.status = http::status::bad_request;
      ex.res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
      ex.res.body = "Bad Request";
      co_return;
    }
    serve_static(ex, *site);
    co_return;
  };
}

// Opens path as given, with no root to confine it, so the caller chooses what may be sent. False
// leaves the response untouched for another answer; true also covers 304 and 416.
bool respond_with_file(Exchange& ex, const std::string& path, uint64_t chunk_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return false;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  respond_file(ex, std::move(fd), st, path, chunk_size, {}, false);
  return true;
}

std::shared_ptr<const StaticFileCache::Entry> StaticFileCache::find(const std::string& relative) {
  std::shared_ptr<const Entry> entry;
  {
    // Held only for the lookup; the stat below runs unlocked, so a slow disk does not block other
    // requests.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(relative);
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  struct stat now;
  // Checked on each hit, so a changed, replaced or deleted file is not served from memory.
  if (::stat(entry->path.c_str(), &now) == 0 && same_file(now, entry->st)) return entry;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(relative);
  // Another request may have put a newer copy here while the lock was free; only the entry found
  // stale is removed.
  if (it != entries_.end() && it->second == entry) {
    bytes_ -= entry->bytes.size();
    entries_.erase(it);
  }
  return nullptr;
}

void StaticFileCache::keep(const std::string& relative, std::shared_ptr<const Entry> entry,
                           const struct timespec& read_at) {
  // The comparison is strict: a file changed exactly kSettleSeconds before the read is still too
  // fresh.
  const auto settled = [&](const struct timespec& t) { return t.tv_sec + kSettleSeconds < read_at.tv_sec; };
  // File times advance in coarse steps, so a recent file could change again with the same times
  // and same_file would not notice.
  if (!settled(entry->st.st_ctim) || !settled(entry->st.st_mtim)) return;
  // Ensures that the loop below can always make enough room.
  if (entry->bytes.size() > kMaxBytes) return;
  std::lock_guard lock(mutex_);
  // The old copy goes first: emplace would not replace it, and its size must leave bytes_.
  if (auto it = entries_.find(relative); it != entries_.end()) {
    bytes_ -= it->second->bytes.size();
    entries_.erase(it);
  }
  // Full: some entries make room (whichever the table holds first).
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + entry->bytes.size() > kMaxBytes)) {
    bytes_ -= entries_.begin()->second->bytes.size();
    entries_.erase(entries_.begin());
  }
  // Counted before the move on the next line empties entry.
  bytes_ += entry->bytes.size();
  entries_.emplace(relative, std::move(entry));
}

size_t StaticFileCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Middleware static_cache_control(std::string value) {
  return [value = std::move(value)](Exchange& ex, const Next& next) -> asio::awaitable<void> {
    // The header depends on the final status, so the inner chain runs first.
    co_await next();
    const unsigned s = ex.res.status_code();
    // Other statuses, such as 404 or 416, go without the header, so an error does not get the
    // cache lifetime meant for files.
    if (s == 0 || s == 200 || s == 304 || s == 206) ex.res.headers.set(http::field::cache_control, value);
  };
}

}  // namespace qx
