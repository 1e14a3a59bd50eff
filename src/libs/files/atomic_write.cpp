/*
 * Replaces a file by way of a temporary sibling, optionally on condition that the current content
 * has a given SHA-256. atomic_write first does everything that can fail without touching the
 * directory: argument checks, reading the old content, both digests. Then it creates, fills and
 * syncs the temporary file, calls the hook, rechecks the digest and renames. TempFile owns the
 * descriptor and the path, so each early return cleans up. The hook pointer is the one piece of
 * shared state, and it is atomic.
 */
#include "libs/files/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "libs/crypto/digest.h"
#include "libs/files/fs_io.h"
#include "libs/path/path_text.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

std::atomic<void (*)(const std::string&)> g_recheck_hook{nullptr};

constexpr int kAttempts = 32;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The target's directory ("." for a bare name) and last name component.
std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string dir = parent_directory(target);
  if (dir.empty()) dir = ".";
  const std::vector<PathComponent> parts = path_components(target);
  std::string name;
  if (!parts.empty() && parts.back().type == PathComponent::Name && utf8_valid(parts.back().name))
    name = parts.back().name;
  else
    name = "file";
  return {std::move(dir), std::move(name)};
}

bool valid_expected(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Digests are compared as plain strings, so letter case would count. Folding A to F is enough
// because valid_expected has already limited the characters.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes the temporary file on every way out but the successful rename.
struct TempFile {
  // Set after the candidate has been created by this call, so a file that belongs to someone else
  // is not unlinked.
  std::string path;
  Fd fd;
  bool keep = false;
  ~TempFile() {
    fd = Fd();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void set_atomic_write_recheck_hook(void (*hook)(const std::string&)) noexcept { g_recheck_hook.store(hook); }

Result<Value> atomic_write(const std::string& target, std::string_view content, const Value* expected_arg) {
  const std::string shown = display_path(target);
  std::optional<std::string> expected;
  if (expected_arg && !expected_arg->is_null() && !expected_arg->is_empty()) {
    const std::string text = expected_arg->to_string();
    if (!valid_expected(text)) return err("fs.atomic_write() expected_sha256 must be a 64-character hexadecimal string");
    expected = lower(text);
  }
  // stat_path follows links, so a link to a directory is refused as well.
  const std::optional<struct stat> target_stat = stat_path(target);
  if (target_stat && S_ISDIR(target_stat->st_mode))
    return err("Atomic write target `" + shown + "` cannot be a directory");
  const auto [dir, name] = split_target(target);
  if (std::optional<struct stat> d = stat_path(dir); !d || !S_ISDIR(d->st_mode))
    return err("Atomic write target directory `" + dir + "` does not exist");

  std::optional<std::string> previous;
  if (target_stat) {
    Result<std::string> old = read_file(target);
    if (!old) return err("Failed to read atomic-write target `" + shown + "`: " + old.error());
    Result<std::string> digest = sha256_hex(bytes_of(old.value()));
    if (!digest) return err("Failed to read atomic-write target `" + shown + "`: " + digest.error());
    previous = std::move(digest).value();
  }
  // With an expected digest a missing target is a conflict too, so such a call never creates a new
  // file.
  if (expected && (!previous || *previous != *expected))
    return err("Atomic write conflict: the current SHA-256 of `" + shown + "` does not match expected_sha256");

  // Before anything is created: a failure after the rename would report a
  // replaced file as not written.
  Result<std::string> content_digest = sha256_hex(bytes_of(content));
  if (!content_digest) return err("fs.atomic_write(): " + content_digest.error());

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the file name.
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  TempFile temp;
  for (int attempt = 0; attempt < kAttempts && !temp.fd; ++attempt) {
    // For target "a/b.txt", process 42, time 7 and the first attempt the name is
    // ".b.txt.qx-atomic-42-7-0". It lies in the target's own directory because rename cannot cross
    // file systems.
    const std::string candidate = join_path(dir, "." + name + ".qx-atomic-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(nanos) + "-" + std::to_string(attempt));
    if (lstat_path(candidate)) continue;  // taken, a dangling link included
    // O_EXCL refuses a name that appeared since the lstat; that ends the call with an error
    // instead of overwriting the other file.
    Result<Fd> fd = open_file(candidate, O_CREAT | O_EXCL | O_WRONLY);
    if (!fd) return err("Failed to create atomic write temp file: " + fd.error());
    temp.path = candidate;
    temp.fd = std::move(fd).value();
  }
  if (!temp.fd) return err(std::string("Unable to allocate atomic write temporary file name"));

  if (Result<void> w = write_all(temp.fd.get(), content); !w) return err("Failed to write atomic temp file: " + w.error());
  // The replaced file keeps its permission bits: a private file stays private.
  if (target_stat && ::fchmod(temp.fd.get(), target_stat->st_mode & 07777) != 0)
    return err("Failed to refresh atomic temp file: " + fs_error_text(errno));
  // Syncing has to come before the rename, or a crash could leave the target's name on content
  // that never reached storage.
  if (::fsync(temp.fd.get()) != 0) return err("Failed to refresh atomic temp file: " + fs_error_text(errno));

  if (auto hook = g_recheck_hook.load()) hook(target);
  if (expected) {
    Result<std::string> now = read_file(target);
    if (!now) return err("Failed to recheck `" + shown + "` before replacement: " + now.error());
    Result<std::string> digest = sha256_hex(bytes_of(now.value()));
    if (!digest) return err("Failed to recheck `" + shown + "` before replacement: " + digest.error());
    if (digest.value() != *expected)
      return err("Atomic write conflict: `" + shown + "` has been modified externally during write");
  }
  // The name changes over in one step: a reader opening the target gets the whole old content or
  // the whole new one.
  if (::rename(temp.path.c_str(), target.c_str()) != 0)
    return err("Atomic replacement `" + target + "` failed: " + fs_error_text(errno));
  // The temporary name is gone now, so the destructor must not unlink it.
  temp.keep = true;

  ObjectMap result;
  result.insert("bytes", Value::integer(static_cast<int64_t>(content.size())));
  result.insert("sha256", Value::string(std::move(content_digest).value()));
  // The digest comes from the first read; it is Null when the target did not exist.
  result.insert("previous_sha256", previous ? Value::string(*previous) : Value());
  return Value::object_from_map(std::move(result));
}

}  // namespace qx
