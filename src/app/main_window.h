#pragma once
// The main window's settings that need no display: the page-load handling,
// the profile directory, the page scripts.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/window_ops.h"
#include "appjson/app_error.h"
#include "appjson/app_json.h"

namespace qx {

// Shows the main window at the first load start (when the loading overlay
// covers it) and applies the title bar and shadow at the first load finish.
// Later loads change nothing; failures go to standard error.
class MainPageLoad {
 public:
  MainPageLoad(bool show_on_start, bool decorations, bool shadow)
      : show_on_start_(show_on_start), decorations_(decorations), shadow_(shadow) {}
  static MainPageLoad for_window(const WindowConfig& window) {
    return MainPageLoad(!window.transparent, !window.hide_titlebar, !window.transparent);
  }
  void load_started(WindowOps& window);
  void load_finished(WindowOps& window);

 private:
  bool show_on_start_, decorations_, shadow_;
  std::atomic<bool> started_{false}, finished_{false};
};

// File-name-safe text of an application's name or id; "app" when nothing is left.
std::string sanitize_profile_segment(std::string_view text);
// app.name when the id was made from it, else app.id; sanitised.
std::string profile_segment(const AppInfo& app);

// What the profile directory depends on, so tests can fix it.
struct ProfileEnv {
  std::string temp_dir;                     // the system temporary directory
  std::optional<std::string> xdg_data_home;  // used when absolute
  std::optional<std::string> home;
  pid_t pid = 0;
  // nanoseconds since the epoch, as decimal text (0 before the epoch)
  std::string nanos;
};
ProfileEnv system_profile_env();

inline constexpr std::string_view kPrivateProfilesDir = "qx_app_private_profiles";
inline constexpr std::string_view kAppIdentifier = "org.qxvane.app";

// The next value of the process-wide private-profile sequence.
uint64_t next_private_profile_sequence();

// The web view's data directory by app.storage: "private" a new directory
// under $TMPDIR/qx_app_private_profiles, "global" none (WebKit's default),
// anything else $XDG_DATA_HOME/org.qxvane.app/profiles/{segment}. The
// directories are created 0700; the shared private root must be a real
// directory of ours, not a link.
AppResult<std::optional<std::string>> prepare_profile_dir(const AppJson& config, const ProfileEnv& env,
                                                          uint64_t sequence);

// The injected page scripts.
std::string_view startup_loading_script();
std::string_view refresh_keys_script();

}  // namespace qx
