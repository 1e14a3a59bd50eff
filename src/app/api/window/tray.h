#pragma once
// The application's one tray icon: the five tray_* commands, the default
// tray of close mode "tray", and the clicks of its menu. The tray is held in
// ApiState; the facility that shows it is TrayOps (the shell's, or a fake).
#include <memory>
#include <string>
#include <vector>

#include "app/api/window/api_state.h"
#include "app/commands/dispatcher.h"
#include "app/desktop_shell.h"
#include "app/launch_plan.h"

namespace qx {

struct TrayItem {
  bool separator = false;
  std::string id, text;
  bool enabled = true;
  bool operator==(const TrayItem&) const = default;
};
using TrayMenu = std::vector<TrayItem>;

// The held tray: the facility's one icon, created with or without native
// handling of "show" and "quit".
class HeldTray {
 public:
  explicit HeldTray(bool native) : native(native) {}
  const bool native;
};

// The tray facility; runs its work on the GUI thread itself. Failures are
// the facility's texts.
class TrayOps {
 public:
  virtual ~TrayOps() = default;
  // Replaces any tray of ours.
  virtual Result<void, std::string> create(const IconImage& icon, const std::string& tooltip, const TrayMenu& menu,
                                           bool native) = 0;
  virtual Result<void, std::string> set_icon(const IconImage& icon) = 0;
  virtual Result<void, std::string> set_tooltip(const std::string& text) = 0;
  virtual Result<void, std::string> set_menu(const TrayMenu& menu) = 0;
  virtual void remove() = 0;
};

// The run's facility (the shell's); tests set theirs.
void set_tray_ops(std::shared_ptr<TrayOps> ops);
std::shared_ptr<TrayOps> current_tray_ops();

// Turns image bytes (PNG, ICO, BMP) into RGBA; the shell's decoder by
// default, tests may set their own.
using ImageDecoder = std::function<Result<IconImage, std::string>(const std::vector<uint8_t>& bytes)>;
void set_image_decoder(ImageDecoder decoder);

struct TrayEnableOptions {
  std::string icon, tooltip;
  TrayMenu menu;
};

// The menu's items read from JSON records and checked.
Result<TrayMenu, std::string> build_tray_menu(const JsonValue& items);
Result<TrayEnableOptions, std::string> read_tray_options(const std::optional<JsonValue>& options);
Result<IconImage, std::string> tray_icon_from_options(AppState& app, const std::string& icon);
Result<void, std::string> enable_tray(AppState& app, ApiStateMutex& state, TrayOps& ops,
                                      const TrayEnableOptions& options, bool native);
Result<void, std::string> tray_enable_default(AppState& app, ApiStateMutex& state, TrayOps& ops);

// A click on an item: the page event into the main window (when there is
// one), then "show" and "quit" for a tray with native handling.
class TrayClickTarget {
 public:
  virtual ~TrayClickTarget() = default;
  // False when no main window exists.
  virtual bool main_window_exists() = 0;
  virtual void dispatch_to_main(const std::string& script) = 0;
  virtual void show_and_focus_main() = 0;
  virtual void exit(int status) = 0;
};
void on_tray_menu_event(bool native, TrayClickTarget& target, const std::string& item_id);

void tray_enable_command(CommandEnv& env, ArgList& args, CommandCall& call);
void tray_disable_command(CommandEnv& env, ArgList& args, CommandCall& call);
void tray_set_icon_command(CommandEnv& env, ArgList& args, CommandCall& call);
void tray_set_tooltip_command(CommandEnv& env, ArgList& args, CommandCall& call);
void tray_set_menu_command(CommandEnv& env, ArgList& args, CommandCall& call);

// The shell's facility, the default tray for close mode "tray", the clicks.
void wire_tray(DesktopShell& shell);

}  // namespace qx
