/*
 * Writes bundle resources out as real files in a new directory and returns its path, which the
 * caller then owns. The caller builds a name stem and a time value, and materialize_copy tries
 * successive numbers until a mkdir succeeds. Each resource path is then checked, its parent
 * directories are made and its bytes written. The first error ends the work and the partly filled
 * directory is deleted before the error is returned.
 */
#include "app/materialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "task/env_overrides.h"

namespace qx {

namespace {

struct CopyTexts {
  const char* exhausted;
  const char* absolute;
  const char* unsafe;
};

// The two uses differ only in wording; the checks behind the messages are the same.
CopyTexts texts(CopyUse use) {
  if (use == CopyUse::Server)
    return {"Failed to create a temporary directory for the desktop web service",
            "Bundle extraction does not allow absolute paths: ", "Bundle extraction does not allow unsafe paths: "};
  return {"failed to create App VM temporary directory", "Bundle materialization rejects absolute path: ",
          "Bundle materialization rejects unsafe path: "};
}

// Compares whole components: "a/../b" is refused, while "a/..b" passes because ".." is only part
// of a name there.
bool safe_components(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash, find gives npos and min cuts it to the length. start then becomes
    // length + 1, which ends the loop after the last part.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

// For "a/b/c.txt" this makes root/a and then root/a/b; the last component is left for the file.
// Files share parents, so EEXIST is normal.
AppResult<void> make_parents(const std::string& root, std::string_view rel) {
  size_t slash = rel.find('/');
  while (slash != std::string_view::npos) {
    const std::string dir = root + "/" + std::string(rel.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(AppError::os(errno));
    slash = rel.find('/', slash + 1);
  }
  return {};
}

AppResult<void> write_new_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // O_NOFOLLOW makes the open fail if the last component is a link, so the bytes can't land
  // outside the copy through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(AppError::os(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int code = errno;
      ::close(fd);
      return err(AppError::os(code));
    }
    // write may accept fewer bytes than asked, so the loop continues from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return err(AppError::os(errno));
  return {};
}

// A path is checked before anything is read or created for it. Files written before a failure are
// left for materialize_copy to remove.
AppResult<void> fill_copy(const Vfs& vfs, const std::string& dir, const CopyTexts& t) {
  for (const std::string& path : vfs.list_files()) {
    if (!path.empty() && path.front() == '/') return err(AppError::bundle(t.absolute + path));
    if (!safe_components(path)) return err(AppError::bundle(t.unsafe + path));
    QX_TRY(bytes, vfs.read(path));
    QX_TRY_VOID(make_parents(dir, path));
    QX_TRY_VOID(write_new_file(dir + "/" + path, bytes));
  }
  return {};
}

}  // namespace

std::string copy_name_stem(CopyUse use, std::string_view app_name) {
  const std::string pid = std::to_string(::getpid());
  if (use == CopyUse::AppVm) return "qx-app-vm-" + pid;
  // The first 32 characters, each kept or made '_'.
  std::string part;
  size_t chars = 0;
  // i counts bytes and chars counts characters, so the limit of 32 never splits a character. "Über
  // App" becomes "_ber_App": the two-byte letter and the space each give one '_'.
  for (size_t i = 0; i < app_name.size() && chars < 32; ++chars) {
    const auto b = static_cast<unsigned char>(app_name[i]);
    // The lead byte's high bits give the sequence length. Anything else, such as a stray
    // continuation byte, counts as one character and becomes '_'.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps i within
    // bounds.
    if (i + len > app_name.size()) len = 1;
    const bool keep = len == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-');
    part.push_back(keep ? static_cast<char>(b) : '_');
    i += len;
  }
  if (part.empty()) part = "app";
  return "qx-app-server-" + part + "-" + pid;
}

AppResult<std::string> materialize_copy(const Vfs& vfs, CopyUse use, const std::string& temp_root,
                                        std::string_view stem, uint64_t time) {
  const CopyTexts t = texts(use);
  std::string dir;
  // Only a name that is already taken leads to another try: time 1000 tries 1000 to 1099. Other
  // mkdir errors, such as a missing parent, would repeat and are returned at once.
  for (uint64_t attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temp_root + "/" + std::string(stem) + "-" + std::to_string(time + attempt);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      dir = std::move(candidate);
      break;
    }
    if (errno != EEXIST) return err(AppError::os(errno));
  }
  if (dir.empty()) return err(AppError::runtime(t.exhausted));
  // mkdir's mode passes through the umask; the copy must stay this user's.
  ::chmod(dir.c_str(), 0700);
  if (auto filled = fill_copy(vfs, dir, t); !filled.ok()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return err(std::move(filled).error());
  }
  return dir;
}

std::string system_temp_dir() {
  const std::optional<std::string> dir = get_env_var("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would place copies directly under "/".
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

uint64_t copy_time_value() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

}  // namespace qx
