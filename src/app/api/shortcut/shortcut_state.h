#pragma once
// Global shortcuts of the pages: the managed ShortcutState, kept in step
// with the desktop's grabs (HotkeyOps), its three commands and the handler
// of key events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/desktop_ops.h"
#include "app/commands/dispatcher.h"
#include "app/poison_mutex.h"

namespace qx {

inline constexpr size_t kMaxGlobalShortcuts = 16;

struct ShortcutRegistration {
  std::string accelerator;  // trimmed, as registered
  uint32_t hotkey_id = 0;
};

struct ShortcutMaps {
  std::map<std::string, ShortcutRegistration> registrations;
  std::map<uint32_t, std::string> owners_by_hotkey;
};

class ShortcutState {
 public:
  PoisonMutex<ShortcutMaps> maps;
};

// "Global shortcut state is corrupted" when poisoned.
Result<PoisonMutex<ShortcutMaps>::Guard, std::string> lock_shortcut_state(ShortcutState& state);

// The trimmed id, or the rule's text.
Result<std::string, std::string> validate_shortcut_id(std::string_view id);
// The refusal on native Wayland: XDG_SESSION_TYPE "wayland" and GDK_BACKEND
// not "x11", both ignoring ASCII case (unset counts as empty).
bool native_wayland_session(std::string_view session_type, std::string_view gdk_backend);
// Each registered accelerator parsed, in id order, or "Registered shortcut
// state is invalid: {}" at the first that does not parse.
Result<std::vector<Hotkey>, std::string> parse_registered_shortcuts(const ShortcutMaps& maps);

// The steps after the arguments and the capability check; the answer is
// null (register, unregister_all) or the removal (unregister).
Result<void, std::string> register_shortcut(ShortcutState& state, HotkeyOps& ops, std::string_view id,
                                            std::string_view accelerator, std::string_view session_type,
                                            std::string_view gdk_backend);
Result<bool, std::string> unregister_shortcut(ShortcutState& state, HotkeyOps& ops, std::string_view id);
Result<void, std::string> unregister_all_shortcuts(ShortcutState& state, HotkeyOps& ops);

// A key event of a grabbed combination: a press sends
// "qx://shortcut/triggered" {shortcut_id, accelerator} to the window "main".
void on_global_shortcut(const DesktopApi& api, uint32_t hotkey_id, bool pressed);

void shortcut_register_command(CommandEnv& env, ArgList& args, CommandCall& call);
void shortcut_unregister_command(CommandEnv& env, ArgList& args, CommandCall& call);
void shortcut_unregister_all_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
