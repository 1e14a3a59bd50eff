// `qx_app pack` and `qx_app build`: the project in the current directory
// into dist/<name>.qxr, or into dist/<name>.exe (a copy of this executable
// with the archive appended). Both write a temporary file, read it back, and
// keep the previous output as a backup until the new one is in place.
#include "qx_app/packaging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "appjson/app_json.h"
#include "bundle/pack.h"
#include "bundle/qxr.h"
#include "bundle/trailer.h"
#include "qx_app/role.h"
#include "value/utf8.h"

namespace qx {

namespace {

// lstat does not follow links, so a dangling symbolic link counts as existing and remove_if_exists
// can unlink the link itself.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

AppResult<std::string> current_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return err(AppError::os(errno));
  return std::string(buf);
}

// app.json wins when both files are present; index.html alone leads to a default project. With
// neither, the command ends here, before anything is packed.
AppResult<AppJson> locate_project(const std::string& dir) {
  if (exists(dir + "/app.json")) return load_app_json(dir + "/app.json");
  if (exists(dir + "/index.html")) return init_default_project(dir);
  return err(AppError::config("The current directory contains neither app.json nor index.html: " + dir));
}

// The records that skip AppJson::parse still get the output name checked.
AppResult<void> output_file_stem(const std::string& name) {
  // Past this check the name holds at least one character, which makes `name[0]` below valid.
  if (trim_unicode_space(name).empty()) return err(AppError::config("app.name cannot be empty"));
  size_t pieces = 0;
  // The bound includes name.size() so that the piece after a final slash is visited as well. For
  // "a/b" the pieces are "a" and "b", a count of 2, and the name is refused; empty pieces and "."
  // are not counted, so "./a" counts 1.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view piece(name.data() + start, end - start);
    if (!piece.empty() && piece != ".") ++pieces;
    start = end + 1;
  }
  if (name[0] == '/' || pieces != 1)
    return err(AppError::config("app.name must be a file name and cannot contain a path: " + name));
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    // Preset to the replacement character, so a decode that leaves `cp` alone still tests a
    // defined value.
    uint32_t cp = 0xFFFD;
    const int n = utf8_decode(p + i, name.size() - i, &cp);
    // A negative result is taken by its magnitude as the number of bytes to step over.
    i += static_cast<size_t>(n < 0 ? -n : n);
    if (windows_filename_char_bad(cp))
      return err(AppError::config("app.name contains characters that are invalid in Windows file names: " + name));
  }
  return {};
}

// The process id and the time, once per command: the temporary and the
// backup name of one run share them.
std::string build_tag() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before 1970 gives 0 instead of a negative number, so the tag has a single dash,
  // right after the process id. remove_stale_temporaries relies on the id coming first.
  return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// For stem "app", tag "12-99" and kind "tmp" the name is ".app.qx-build-12-99.tmp.qxr". The part
// up to the tag must stay equal to the prefix pack_command gives to remove_stale_temporaries.
std::string temp_qxr_path(const std::string& dir, const std::string& stem, const std::string& tag, const char* kind) {
  return dir + "/." + stem + ".qx-build-" + tag + "." + kind + ".qxr";
}

// The same values give ".app.exe.qx-build-12-99.tmp". The ".exe" ahead of the tag separates these
// files from those of pack_command for the same name, so each command clears only its own.
std::string temp_exe_path(const std::string& dir, const std::string& stem, const std::string& tag, const char* kind) {
  return dir + "/." + stem + ".exe.qx-build-" + tag + "." + kind;
}

AppError output_file_error(const std::string& context, const std::string& path, int code) {
  const char* hint = code == 32 ? "; the target file may be running. Close it and try again" : "";
  return AppError::bundle(context + ": " + path + hint + ": " + os_error_text(code));
}

AppResult<void> remove_if_exists(const std::string& path, const std::string& context) {
  if (!exists(path)) return {};
  if (::unlink(path.c_str()) != 0) return err(output_file_error(context, path, errno));
  return {};
}

// Temporary, backup and final file share one directory, so each rename stays within a file system
// and swaps the name without copying data. On failure the temporary file may still exist; removing
// it is left to the caller.
AppResult<void> replace_with_backup(const std::string& temp, const std::string& final_path, const std::string& backup) {
  if (exists(final_path)) {
    if (::rename(final_path.c_str(), backup.c_str()) != 0)
      return err(output_file_error("Failed to back up old executable before replacement", final_path, errno));
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
      // Saved before the rename that puts the old output back, since that call can overwrite
      // errno.
      const int code = errno;
      (void)::rename(backup.c_str(), final_path.c_str());
      return err(output_file_error("Failed to write final output file", final_path, code));
    }
    (void)::unlink(backup.c_str());
    return {};
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0)
    return err(output_file_error("Failed to write final output file", final_path, errno));
  return {};
}

// A failed read-back leaves its temporary file behind under a name holding
// the pid of that run; files of runs whose process is gone are removed.
void remove_stale_temporaries(const std::string& dist, const std::string& prefix) {
  // The clean-up is best effort: a directory that cannot be opened, or a file that cannot be
  // unlinked, does not fail the command.
  DIR* d = ::opendir(dist.c_str());
  if (!d) return;
  // Names are collected first and unlinked after the directory is closed, so the listing is not
  // changed while it is read.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const size_t at = prefix.size();
    const size_t dash = name.find('-', at);
    // Without a dash, or with nothing in front of it, there is no process id to test and the file
    // is left alone.
    if (dash == std::string::npos || dash == at) continue;
    long pid = 0;
    for (size_t i = at; i < dash; ++i) {
      // The size test comes before the multiplication, so the value stays below about 42 million
      // and cannot overflow however many digits the name has. "123-" is built up as 1, 12, 123.
      if (name[i] < '0' || name[i] > '9' || pid > 4194304) {
        pid = -1;
        break;
      }
      pid = pid * 10 + (name[i] - '0');
    }
    // Zero must not reach kill, where it would mean the caller's own process group; -1 marks a
    // part that was not a usable number.
    if (pid <= 0) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves it
    // gone: EPERM means it runs under another user, and its files are kept.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(dist + "/" + name);
  }
  ::closedir(d);
  for (const std::string& s : stale) (void)::unlink(s.c_str());
}

AppResult<void> make_dist(const std::string& dist) {
  // EEXIST is accepted because dist normally remains from an earlier run, but it is also reported
  // for a plain file of that name, hence the directory check below.
  if (::mkdir(dist.c_str(), 0777) != 0 && errno != EEXIST) return err(AppError::os(errno));
  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted as dist.
  if (::stat(dist.c_str(), &st) != 0) return err(AppError::os(errno));
  if (!S_ISDIR(st.st_mode)) return err(AppError::os(ENOTDIR));
  return {};
}

AppResult<void> write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was accepted and tries
    // again until nothing is left. An interruption by a signal is retried with the same position.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(AppError::os(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

AppResult<void> write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
  // O_EXCL refuses a path that already exists, so the bytes never land in another file or behind a
  // symbolic link. The callers clear the name beforehand.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return err(AppError::os(errno));
  auto w = write_all(fd, bytes.data(), bytes.size());
  // A failed close can be the first sign that data was not stored, so it counts as an error,
  // unless the write has already failed: the earlier error is the one reported.
  if (::close(fd) != 0 && w.ok()) return err(AppError::os(errno));
  return w;
}

// Copies the executable with its mode bits, so the copy runs.
AppResult<void> copy_executable(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err(AppError::os(errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // errno is kept across close, which could replace it.
    const int code = errno;
    ::close(in);
    return err(AppError::os(code));
  }
  const int out = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return err(AppError::os(code));
  }
  std::vector<uint8_t> buf(1 << 20);
  AppResult<void> result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err(AppError::os(errno));
      break;
    }
    if (n == 0) break;
    result = write_all(out, buf.data(), static_cast<size_t>(n));
    if (!result.ok()) break;
  }
  ::close(in);
  // The mode given to open is reduced by the umask; fchmod sets the full bits of the source, so
  // that 0755 stays 0755 under a umask of 077.
  if (::fchmod(out, st.st_mode & 07777) != 0 && result.ok()) result = err(AppError::os(errno));
  if (::close(out) != 0 && result.ok()) result = err(AppError::os(errno));
  return result;
}

struct Project {
  std::string dir;
  AppJson config;
};

AppResult<Project> open_project() {
  QX_TRY(dir, current_dir());
  QX_TRY(config, locate_project(dir));
  // Checked before the name is used to build any path under dist.
  QX_TRY_VOID(output_file_stem(config.app.name));
  return Project{std::move(dir), std::move(config)};
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// Packs in memory, writes the archive under a temporary name, reads that file back and only then
// moves it to its final name, so an archive that fails verification does not replace the previous
// output.
AppResult<void> pack_command() {
  QX_TRY(project, open_project());
  const std::string& name = project.config.app.name;
  QX_TRY(packed, pack_qxr(project.dir, project.config));
  const std::string dist = project.dir + "/dist";
  QX_TRY_VOID(make_dist(dist));
  const std::string final_path = dist + "/" + name + ".qxr";
  const std::string tag = build_tag();
  const std::string temp = temp_qxr_path(dist, name, tag, "tmp"), backup = temp_qxr_path(dist, name, tag, "old");
  // Cleared first because write_new_file insists on creating the file itself.
  QX_TRY_VOID(remove_if_exists(temp, "Failed to remove stale QXR temporary file"));
  QX_TRY_VOID(remove_if_exists(backup, "Failed to remove stale QXR backup file"));
  remove_stale_temporaries(dist, "." + name + ".qx-build-");
  QX_TRY_VOID(write_new_file(temp, packed.bytes, 0644));
  // Reads from disk, not from `packed.bytes`, so the check covers what was really written.
  QX_TRY(bundle, read_qxr_file(temp));
  if (bundle->list_resources().size() != packed.files.size()) {
    (void)::unlink(temp.c_str());
    return err(AppError::bundle("QXR build verification file count mismatch"));
  }
  bundle.reset();
  if (auto r = replace_with_backup(temp, final_path, backup); !r.ok()) {
    (void)::unlink(temp.c_str());
    return r;
  }
  print("QX desktop app QXR packaging complete\nApplication name: " + name + "\nApplication ID: " +
        project.config.app.id + "\nOutput file: " + final_path + "\nQXR file count: " +
        std::to_string(packed.files.size()) + "\nQXR size: " + std::to_string(packed.bytes.size()) + " bytes\n");
  return {};
}

// Builds dist/<name>.exe as executable, archive, archive length and magic, in that order. Like
// pack_command it verifies the temporary file before replacing the previous output.
AppResult<void> build_command() {
  QX_TRY(project, open_project());
  const AppInfo& app = project.config.app;
  // Icons are checked ahead of packing, so a missing one ends the command before dist is created
  // or touched.
  if (app.icon && !exists(project.dir + "/" + *app.icon))
    return err(AppError::config("The configured app.icon file does not exist: " + *app.icon));
  for (size_t i = 0; i < app.file_associations.size(); ++i) {
    const auto& icon = app.file_associations[i].icon;
    if (!icon) continue;
    // The limit applies to the position in the list: an icon at index 64535 is accepted, one at
    // 64536 is not. Entries without an icon were skipped above.
    if (i >= 64536) return err(AppError::config("Too many file-association icons"));
    if (!exists(project.dir + "/" + *icon))
      return err(AppError::config("The configured app.file_associations[" + std::to_string(i) +
                                  "].icon file does not exist: " + *icon));
  }
  QX_TRY(packed, pack_qxr(project.dir, project.config));
  const std::string dist = project.dir + "/dist";
  QX_TRY_VOID(make_dist(dist));
  const std::string& name = app.name;
  const std::string final_path = dist + "/" + name + ".exe";
  const std::string tag = build_tag();
  const std::string temp = temp_exe_path(dist, name, tag, "tmp"), backup = temp_exe_path(dist, name, tag, "old");
  const std::string& self = executable_path();
  if (self.empty()) return err(AppError::io("Cannot determine the path of the running executable"));
  QX_TRY_VOID(remove_if_exists(temp, "Failed to remove stale temporary file"));
  QX_TRY_VOID(remove_if_exists(backup, "Failed to remove stale backup file"));
  remove_stale_temporaries(dist, "." + name + ".exe.qx-build-");
  // From here on every failure removes the temporary file.
  auto steps = [&]() -> AppResult<void> {
    QX_TRY_VOID(copy_executable(self, temp));
    // The running executable may itself carry an archive; appending a second one to its copy is
    // refused.
    if (has_appended_bundle(temp)) return err(AppError::bundle("The target file already contains a Bundle: " + temp));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return err(AppError::os(errno));
    std::vector<uint8_t> trailer(packed.bytes);
    // The length is stored as 8 bytes, lowest first: 0x1234 becomes 34 12 followed by six zero
    // bytes. It counts the archive alone, without itself or the magic.
    for (int i = 0; i < 8; ++i) trailer.push_back(static_cast<uint8_t>(static_cast<uint64_t>(packed.bytes.size()) >> (8 * i)));
    trailer.insert(trailer.end(), kBundleMagic, kBundleMagic + kBundleMagicSize);
    auto w = write_all(fd, trailer.data(), trailer.size());
    if (::close(fd) != 0 && w.ok()) return err(AppError::os(errno));
    // Examined only after close, so the descriptor is released whether or not the write succeeded.
    QX_TRY_VOID(w);
    // Finds the archive again through the trailer just written, so this tests the length and magic
    // as well as the content parsed below.
    QX_TRY(payload, read_appended_bundle(temp));
    if (!payload) return err(AppError::bundle("Failed to read QXR after injection"));
    QX_TRY(bundle, QxrBundle::from_bytes(*payload, temp));
    const size_t read_back = bundle->list_resources().size();
    if (read_back != packed.files.size())
      return err(AppError::bundle("QXR write validation failed: built " + std::to_string(packed.files.size()) +
                                  " files, read " + std::to_string(read_back) + " files"));
    return replace_with_backup(temp, final_path, backup);
  };
  // The early returns in `steps` leave only the lambda, which brings its failures, including one
  // from the final replacement, to this single clean-up.
  if (auto r = steps(); !r.ok()) {
    (void)::unlink(temp.c_str());
    return r;
  }
  print("QX desktop app packaging complete\nApplication name: " + name + "\nOutput file: " + final_path +
        "\nQXR file count: " + std::to_string(packed.files.size()) + "\nQXR size: " +
        std::to_string(packed.bytes.size()) + " bytes\n");
  return {};
}

}  // namespace qx
