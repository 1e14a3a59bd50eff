#include "app/api/production/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/api/production/production_state.h"
#include "libs/files/fs_io.h"
#include "value/path.h"

namespace qx {

namespace {

// The directory a target lives in; empty for "/" and "", which have none.
std::string target_directory(const std::string& target) {
  if (target.find_first_not_of('/') == std::string::npos) return {};
  std::string dir = parent_directory(target);
  if (dir.empty()) dir.push_back('.');  // a bare name
  return dir;
}

}  // namespace

Result<std::string, std::string> atomic_temp_path(const std::string& dir) {
  Result<std::string, std::string> uuid = random_uuid_simple();
  if (!uuid) return err("Failed to create temporary file: " + uuid.error());
  std::string name = ".qx-production-";
  name.append(std::to_string(::getpid())).append("-").append(*uuid).append(".tmp");
  return join_path(dir, name);
}

namespace {

// `renamed` tells whether the temporary name is gone, so that a failure of
// the directory's flush does not unlink a name that is no longer ours.
Result<void, std::string> replace_file(const std::string& temp, const std::string& target, bool& renamed) {
  renamed = false;
  if (::rename(temp.c_str(), target.c_str()) != 0) return err("Atomic replacement failed: " + fs_error_text(errno));
  renamed = true;
  Fd dir(::open(target_directory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return err("Atomic replacement failed: " + fs_error_text(errno));
  return {};
}

}  // namespace

Result<void, std::string> atomic_replace(const std::string& temp, const std::string& target) {
  bool renamed = false;
  return replace_file(temp, target, renamed);
}

Result<void, std::string> atomic_write_file(const std::string& target, std::string_view bytes, bool private_file) {
  const std::string dir = target_directory(target);
  if (dir.empty()) return err(std::string("Atomic write target has no parent directory"));
  if (Result<void> made = create_dir_all(dir); !made)
    return err("Failed to create atomic write directory: " + made.error());
  return atomic_write_in_dir(target, bytes, private_file);
}

Result<void, std::string> atomic_write_in_dir(const std::string& target, std::string_view bytes, bool private_file) {
  const std::string dir = target_directory(target);
  if (dir.empty()) return err(std::string("Atomic write target has no parent directory"));
  QX_TRY(temp, atomic_temp_path(dir));
  // O_EXCL with O_NOFOLLOW: a file or link planted under the name is never
  // written through.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0666));
  if (!fd) return err("Failed to create temporary file: " + fs_error_text(errno));
  bool renamed = false;
  Result<void, std::string> done = [&]() -> Result<void, std::string> {
    if (Result<void> w = write_all(fd.get(), bytes); !w) return err("Failed to write temporary file: " + w.error());
    if (::fsync(fd.get()) != 0) return err("Failed to flush temporary file: " + fs_error_text(errno));
    return replace_file(temp, target, renamed);
  }();
  fd = Fd();
  if (!renamed) ::unlink(temp.c_str());
  return done;
}

}  // namespace qx
