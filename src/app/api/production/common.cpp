/*
 * Supplies the clock, name checks and directory rules that the production commands build on. The
 * data directory is found in steps: the name is read from the running plan, validated, and only
 * then turned into a path by app_data_home, which does not check it again.
 */
#include "app/api/production/common.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/launch_plan.h"
#include "libs/files/fs_io.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

unsigned __int128 now_millis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  // Widened before the multiplication, and nanoseconds are cut, not rounded: 2 s and 5,999,999 ns
  // give 2005.
  return static_cast<unsigned __int128>(now.tv_sec) * 1000u + static_cast<unsigned>(now.tv_nsec) / 1000000u;
}

std::string millis_text(unsigned __int128 millis) {
  std::string digits;
  // The loop runs at least once, so 0 gives "0" and not an empty text; digits come out lowest
  // first and are reversed.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(millis % 10)));
    millis /= 10;
  } while (millis != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<void, std::string> validate_identifier(std::string_view value, std::string_view field) {
  const bool ok = !value.empty() && value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
  if (!ok) {
    // Appended piece by piece: GCC 12 warns falsely on a literal + string chain.
    std::string message = "Invalid ";
    message.append(field).append(" format");
    return err(std::move(message));
  }
  return {};
}

Result<std::string, std::string> current_app_data_name(AppState& state) {
  auto plan = lock_runtime_state(state);
  if (!plan.ok()) return err(plan.error().display());
  const AppInfo& app = (*plan)->config.app;
  return app.id_generated ? app.name : app.id;
}

Result<std::string, std::string> validate_app_data_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  // A name of dots alone is refused: app_data_home strips leading dots, which would leave nothing
  // to name the directory.
  bool has_word = false, all_allowed = true;
  for (char c : trimmed) {
    if (ascii_alnum(c) || c == '_' || c == '-') has_word = true;
    else if (c != '.') all_allowed = false;
  }
  if (trimmed.empty() || trimmed.size() > 80 || !has_word || !all_allowed)
    return err(std::string("Application name is not valid for a secure data directory"));
  return std::string(trimmed);
}

Result<std::string, std::string> app_data_home(std::string_view validated_name) {
  const char* base = nullptr;
  for (const char* var : {"QX_APP_DATA_HOME", "USERPROFILE", "HOME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      base = v;
      break;
    }
  }
  if (base == nullptr) return err(std::string("USERPROFILE/HOME is unavailable; cannot determine application data directory"));
  // Leading dots go before one is added, so "app" and "..app" both give ".app".
  std::string_view bare = validated_name;
  while (bare.starts_with('.')) bare.remove_prefix(1);
  std::string dir_name = ".";
  dir_name.append(bare);
  return join_path(base, dir_name);
}

Result<void, std::string> create_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int code = errno;
  // Ancestors are made only when mkdir reports them missing; the directory itself is always made
  // by mkdir with 0700.
  if (code == ENOENT) {
    if (Result<void> up = create_dir_all(parent_directory(dir)); !up) return err(std::move(up).error());
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    code = errno;
  }
  // An existing entry is fine only if it is a directory or a link to one.
  if (code == EEXIST)
    if (std::optional<struct stat> st = stat_path(dir); st && S_ISDIR(st->st_mode)) return {};
  return err(fs_error_text(code));
}

}  // namespace qx
