/*
 * Keeps the shortcuts of the pages in two maps, one from shortcut id to registration and one from
 * hotkey id back to its owner, and changes them together with the desktop's grabs. The commands
 * fetch the state and the HotkeyOps from desktop_api() and pass them to the functions that do the
 * work. Those hold the lock on the maps across the desktop calls, so two changes cannot
 * interleave, and update the maps only once the outcome is known. Key events go the other way:
 * on_global_shortcut finds the owner of the hotkey id, copies what it needs and emits after the
 * lock is released.
 */
#include "app/api/shortcut/shortcut_state.h"

#include <cstdlib>

#include "value/json.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr std::string_view kIdRule =
    "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores";
constexpr std::string_view kWaylandRefusal =
    "This version does not support global shortcuts on native Wayland; run it in an X11/XWayland session";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// When this returns null the call has already been answered with the failure, so the caller must
// return without answering again. The same holds for state_or_fail.
HotkeyOps* hotkeys_or_fail(CommandCall& call) {
  HotkeyOps* ops = desktop_api().hotkeys;
  if (ops == nullptr) call.responder.fail("Global shortcuts are not available in this run");
  return ops;
}

ShortcutState* state_or_fail(CommandCall& call) {
  ShortcutState* state = desktop_api().shortcuts;
  if (state == nullptr) call.responder.fail("Global shortcut state is not available");
  return state;
}

}  // namespace

Result<PoisonMutex<ShortcutMaps>::Guard, std::string> lock_shortcut_state(ShortcutState& state) {
  auto guard = state.maps.lock();
  if (!guard) return err(std::string("Global shortcut state is corrupted"));
  // The guard moves into the result, so the lock stays held until the caller's guard goes out of
  // scope.
  return std::move(*guard);
}

Result<std::string, std::string> validate_shortcut_id(std::string_view id) {
  std::string_view trimmed = trim_unicode_space(id);
  // Sizes are in bytes, which equals characters for an id that passes, since the loop below admits
  // only ASCII. Text made of blanks alone is empty after trimming and fails.
  bool ok = !trimmed.empty() && trimmed.size() <= 64;
  for (char c : trimmed) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) return err(std::string(kIdRule));
  return std::string(trimmed);
}

bool native_wayland_session(std::string_view session_type, std::string_view gdk_backend) {
  // A Wayland session with GDK_BACKEND set to "x11" is let through. The value must be exactly that
  // word: a list such as "x11,wayland" still counts as native Wayland.
  return equals_ignoring_case(session_type, "wayland") && !equals_ignoring_case(gdk_backend, "x11");
}

// A registration stores its text and numeric id but no Hotkey, so the text is parsed again to get
// the form the desktop calls take.
Result<std::vector<Hotkey>, std::string> parse_registered_shortcuts(const ShortcutMaps& maps) {
  std::vector<Hotkey> out;
  for (const auto& [id, reg] : maps.registrations) {
    auto parsed = parse_accelerator(reg.accelerator);
    if (!parsed.ok()) return err("Registered shortcut state is invalid: " + parsed.error());
    out.push_back(parsed.value());
  }
  return out;
}

Result<void, std::string> register_shortcut(ShortcutState& state, HotkeyOps& ops, std::string_view raw_id,
                                            std::string_view raw_accelerator, std::string_view session_type,
                                            std::string_view gdk_backend) {
  // The checks down to the lock touch neither the maps nor the desktop, so a refusal there changes
  // nothing.
  if (native_wayland_session(session_type, gdk_backend)) return err(std::string(kWaylandRefusal));
  QX_TRY(id, validate_shortcut_id(raw_id));
  std::string accelerator(trim_unicode_space(raw_accelerator));
  if (accelerator.empty() || accelerator.size() > 128)
    return err(std::string("Accelerator cannot be empty or exceed 128 characters"));
  auto parsed = parse_accelerator(accelerator);
  if (!parsed.ok()) return err("Invalid shortcut format: " + parsed.error());
  const Hotkey hotkey = parsed.value();
  const uint32_t new_id = hotkey.id();

  QX_TRY(maps, lock_shortcut_state(state));
  auto previous = maps->registrations.find(id);
  const bool had_previous = previous != maps->registrations.end();
  // The same id with the same combination succeeds without a desktop call, and the first spelling
  // stays: after "Ctrl+K", registering "control + k" leaves "Ctrl+K" as the text sent in events.
  if (had_previous && previous->second.hotkey_id == new_id) return {};
  // Only a new id counts against the limit; with 16 registered, an existing id can still move to
  // another combination.
  if (!had_previous && maps->registrations.size() >= kMaxGlobalShortcuts)
    return err("Global shortcut count cannot exceed " + std::to_string(kMaxGlobalShortcuts));
  // A combination has one owner. This comes before the old grab is dropped, so a refusal leaves
  // the id's current shortcut working.
  if (auto owner = maps->owners_by_hotkey.find(new_id); owner != maps->owners_by_hotkey.end() && owner->second != id)
    return err("Shortcut is already registered by `" + owner->second + "`");
  std::optional<ShortcutRegistration> old;
  if (had_previous) {
    // Copied because the entry may be overwritten below, while the old text and hotkey id are
    // still needed to clean up or restore.
    old = previous->second;
    auto old_hotkey = parse_accelerator(old->accelerator);
    auto dropped = old_hotkey.ok() ? ops.unregister_hotkey(old_hotkey.value())
                                   : Result<void, std::string>(err(old_hotkey.error()));
    // The maps are still untouched here, so the old registration stays recorded.
    if (!dropped.ok()) return err("Failed to unregister previous shortcut: " + dropped.error());
  }
  auto registered = ops.register_hotkey(hotkey);
  if (registered.ok()) {
    // Without this the old combination would still lead to the id. The key differs from new_id, as
    // equal ids returned earlier.
    if (old) maps->owners_by_hotkey.erase(old->hotkey_id);
    maps->owners_by_hotkey[new_id] = id;
    maps->registrations[id] = ShortcutRegistration{accelerator, new_id};
    return {};
  }
  std::string failure = "Failed to register global shortcut: " + registered.error();
  if (!old) return err(std::move(failure));
  // The id held another combination, dropped above: put it back.
  auto old_hotkey = parse_accelerator(old->accelerator);
  auto restored = old_hotkey.ok() ? ops.register_hotkey(old_hotkey.value())
                                  : Result<void, std::string>(err(old_hotkey.error()));
  // The maps were never changed, so with the old grab back they match the desktop again; the
  // caller hears only why the new one failed.
  if (restored.ok()) return err(std::move(failure));
  // Neither combination is grabbed now, so both entries go, leaving the id and the old combination
  // free to be registered again.
  maps->registrations.erase(id);
  maps->owners_by_hotkey.erase(old->hotkey_id);
  return err(failure + "; also failed to restore previous shortcut: " + restored.error());
}

Result<bool, std::string> unregister_shortcut(ShortcutState& state, HotkeyOps& ops, std::string_view raw_id) {
  QX_TRY(id, validate_shortcut_id(raw_id));
  QX_TRY(maps, lock_shortcut_state(state));
  auto it = maps->registrations.find(id);
  // An unknown id is not an error: the answer is false and the desktop is not called.
  if (it == maps->registrations.end()) return false;
  auto hotkey = parse_accelerator(it->second.accelerator);
  auto dropped =
      hotkey.ok() ? ops.unregister_hotkey(hotkey.value()) : Result<void, std::string>(err(hotkey.error()));
  if (!dropped.ok()) return err("Failed to unregister global shortcut: " + dropped.error());
  // The owner goes first because its key is read through the iterator, which the next erase
  // invalidates. Both follow the desktop call, so a failed release keeps the registration and can
  // be tried again.
  maps->owners_by_hotkey.erase(it->second.hotkey_id);
  maps->registrations.erase(it);
  return true;
}

Result<void, std::string> unregister_all_shortcuts(ShortcutState& state, HotkeyOps& ops) {
  QX_TRY(maps, lock_shortcut_state(state));
  if (maps->registrations.empty()) return {};
  // Everything is parsed before anything is released, so one unreadable entry fails the call with
  // all grabs still in place.
  QX_TRY(hotkeys, parse_registered_shortcuts(*maps));
  auto dropped = ops.unregister_all(hotkeys);
  if (!dropped.ok()) return err("Failed to unregister all global shortcuts: " + dropped.error());
  maps->registrations.clear();
  maps->owners_by_hotkey.clear();
  return {};
}

void on_global_shortcut(const DesktopApi& api, uint32_t hotkey_id, bool pressed) {
  // Releases are ignored, so one press and release sends one event.
  if (!pressed || api.shortcuts == nullptr) return;
  // Filled under the lock and used after it, so emit runs without holding the maps.
  std::string id, accelerator;
  {
    auto maps = api.shortcuts->maps.lock();
    if (!maps) return;
    auto owner = (*maps)->owners_by_hotkey.find(hotkey_id);
    if (owner == (*maps)->owners_by_hotkey.end()) return;
    auto reg = (*maps)->registrations.find(owner->second);
    if (reg == (*maps)->registrations.end()) return;
    id = owner->second;
    accelerator = reg->second.accelerator;
  }
  if (api.events == nullptr) return;
  std::string payload = "{\"shortcut_id\":";
  append_json_string(payload, id);
  payload += ",\"accelerator\":";
  append_json_string(payload, accelerator);
  payload += "}";
  api.events->emit("main", "qx://shortcut/triggered", payload);
}

void shortcut_register_command(CommandEnv&, ArgList& args, CommandCall& call) {
  ShortcutState* state = state_or_fail(call);
  if (state == nullptr) return;
  HotkeyOps* ops = hotkeys_or_fail(call);
  if (ops == nullptr) return;
  // The session variables are read on each call and passed in, which lets register_shortcut be run
  // with other values.
  auto done = register_shortcut(*state, *ops, args.text(0), args.text(1), env_text("XDG_SESSION_TYPE"),
                                env_text("GDK_BACKEND"));
  if (!done.ok()) return call.responder.fail(std::move(done).error());
  call.responder.ok(JsonValue::make_null());
}

void shortcut_unregister_command(CommandEnv&, ArgList& args, CommandCall& call) {
  ShortcutState* state = state_or_fail(call);
  if (state == nullptr) return;
  HotkeyOps* ops = hotkeys_or_fail(call);
  if (ops == nullptr) return;
  auto removed = unregister_shortcut(*state, *ops, args.text(0));
  if (!removed.ok()) return call.responder.fail(std::move(removed).error());
  // True when a shortcut was removed, false when the id held none.
  call.responder.ok(JsonValue::make_bool(removed.value()));
}

void shortcut_unregister_all_command(CommandEnv&, ArgList&, CommandCall& call) {
  ShortcutState* state = state_or_fail(call);
  if (state == nullptr) return;
  HotkeyOps* ops = hotkeys_or_fail(call);
  if (ops == nullptr) return;
  auto done = unregister_all_shortcuts(*state, *ops);
  if (!done.ok()) return call.responder.fail(std::move(done).error());
  call.responder.ok(JsonValue::make_null());
}

}  // namespace qx
