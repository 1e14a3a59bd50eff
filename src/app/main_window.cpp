/*
 * Decides when the main window appears and where its web view keeps data. Page-load events pass
 * through two one-shot flags, so only the first start and the first finish touch the window, and
 * failures there are printed rather than returned. For the profile, the application's name or id
 * is cleaned into one path segment, joined to a base directory taken from ProfileEnv, and created
 * with owner-only permissions. Environment, clock and process id are read in one place and passed
 * in, so the path logic depends only on its arguments and the file system.
 */
#include "app/main_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

void report_failure(const char* context, const AppResult<void>& r) {
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", context, r.error().display().c_str());
}

// Shared by the whole process. It keeps two private profiles apart even when process id and clock
// reading are equal.
std::atomic<uint64_t> g_private_sequence{0};

std::string os_text(int code) { return AppError::os(code).message; }

// mkdir 0700 when missing; an existing entry must be a directory (not a link)
// of this user, which is then narrowed to 0700.
AppResult<void> ensure_private_dir(const std::string& path) {
  // Creating first and inspecting afterwards leaves no gap between a check for existence and the
  // mkdir. EEXIST is accepted here because the checks below judge the existing entry.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return err(AppError::webview("Failed to create `" + path + "`: " + os_text(errno)));
  struct stat st {};
  // lstat does not follow links, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0)
    return err(AppError::webview("Failed to inspect `" + path + "`: " + os_text(errno)));
  if (!S_ISDIR(st.st_mode)) return err(AppError::webview("`" + path + "` is not a directory of its own"));
  if (st.st_uid != ::geteuid()) return err(AppError::webview("`" + path + "` belongs to another user"));
  // 0077 selects the group and other bits: 0755 leaves 0055 and is narrowed, 0700 leaves 0 and
  // skips the chmod.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return err(AppError::webview("Failed to restrict `" + path + "`: " + os_text(errno)));
  return {};
}

// Each missing component from `from` (which exists) down to `path`, 0700.
AppResult<void> ensure_private_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::vector<std::filesystem::path> missing;
  // Climbs from the target to the nearest existing ancestor. If only /home/u exists for
  // /home/u/.local/share, the list holds "share" and then ".local", so it is walked backwards
  // below to create parents first.
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    // The root is its own parent, so without this stop the climb could loop forever.
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated because another process may create the same component in the meantime.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return err(AppError::webview("Failed to create `" + it->string() + "`: " + os_text(errno)));
  }
  // Only the final directory is checked for type, owner and mode; ancestors that already existed
  // keep their permissions.
  return ensure_private_dir(path);
}

}  // namespace

void MainPageLoad::load_started(WindowOps& window) {
  // exchange lets exactly one caller through even if events arrive on different threads. When the
  // window is not to be shown at start, the flag is left unset.
  if (!show_on_start_ || started_.exchange(true)) return;
  report_failure("Failed to show the main window loading screen", window.show());
}

// The steps are independent: a failed decoration or shadow call is reported and the window is
// still shown. For a window not shown at load start, this is where it first appears.
void MainPageLoad::load_finished(WindowOps& window) {
  if (finished_.exchange(true)) return;
  if (auto r = window.set_decorations(decorations_); !r.ok())
    std::fprintf(stderr, "Failed to apply main window border configuration: %s\n", r.error().display().c_str());
  if (auto r = window.set_shadow(shadow_); !r.ok())
    std::fprintf(stderr, "Failed to apply main window shadow configuration: %s\n", r.error().display().c_str());
  report_failure("Failed to show the main window", window.show());
}

std::string sanitize_profile_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = uint8_t(text[i]);
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 && uint8_t(text[i + 1]) <= 0x9F) {
      out.push_back('_');
      i += 2;
      continue;
    }
    bool bad = b < 0x20 || b == 0x7F || std::string_view("<>:\"/\\|?*").find(char(b)) != std::string_view::npos;
    out.push_back(bad ? '_' : char(b));
    ++i;
  }
  // Dots and spaces are cut from both ends only: "a/b: c." becomes "a_b_ c", and ".." has nothing
  // left and becomes "app", so the segment can't name a parent directory.
  size_t begin = out.find_first_not_of(" .");
  if (begin == std::string::npos) return "app";
  size_t end = out.find_last_not_of(" .");
  return out.substr(begin, end - begin + 1);
}

std::string profile_segment(const AppInfo& app) {
  return sanitize_profile_segment(app.id_generated ? app.name : app.id);
}

ProfileEnv system_profile_env() {
  ProfileEnv env;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  env.temp_dir = ec ? std::string("/tmp") : tmp.string();
  if (const char* x = std::getenv("XDG_DATA_HOME")) env.xdg_data_home = x;
  if (const char* h = std::getenv("HOME")) env.home = h;
  env.pid = ::getpid();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  env.nanos = std::to_string(ns < 0 ? 0 : ns);
  return env;
}

uint64_t next_private_profile_sequence() { return g_private_sequence.fetch_add(1); }

// The caller supplies the sequence number, which only private storage uses. An unknown storage
// value is treated as persistent storage, not as an error.
AppResult<std::optional<std::string>> prepare_profile_dir(const AppJson& config, const ProfileEnv& env,
                                                          uint64_t sequence) {
  const std::string& storage = config.app.storage;
  if (storage == "global") return std::optional<std::string>();
  std::string segment = profile_segment(config.app);
  if (storage == "private") {
    std::string root = join_path(env.temp_dir, std::string(kPrivateProfilesDir));
    QX_TRY_VOID(ensure_private_dir(root));
    // For example segment "notes", pid 812, nanos "1700" and sequence 0 give "notes-812-1700-0".
    // The root is verified first because every private profile is created beneath it.
    std::string dir = join_path(root, segment + "-" + std::to_string(env.pid) + "-" + env.nanos + "-" +
                                          std::to_string(sequence));
    QX_TRY_VOID(ensure_private_dir(dir));
    return std::optional<std::string>(dir);
  }
  std::string data_home;
  // A relative or empty XDG_DATA_HOME is skipped in favour of HOME, so the profile never depends
  // on the current directory.
  if (env.xdg_data_home && is_absolute_path(*env.xdg_data_home)) {
    data_home = *env.xdg_data_home;
  } else if (env.home && is_absolute_path(*env.home)) {
    data_home = join_path(*env.home, ".local/share");
  } else {
    return err(AppError::config(
        "Failed to resolve application data directory: neither XDG_DATA_HOME nor HOME is an absolute path"));
  }
  std::string dir = join_path(join_path(join_path(data_home, std::string(kAppIdentifier)), "profiles"), segment);
  QX_TRY_VOID(ensure_private_tree(dir));
  return std::optional<std::string>(dir);
}

}  // namespace qx
