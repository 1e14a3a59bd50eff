#pragma once
// Accelerator texts of global shortcuts ("Ctrl+Shift+K", "control + k"):
// parts joined by "+", blanks around a part and letter case ignored, any
// modifier words, then exactly one key. Pure, so two spellings of one
// combination get the same id without a display.
#include <cstdint>
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

enum HotkeyModifier : uint32_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Hotkey {
  uint32_t modifiers = 0;  // HotkeyModifier bits
  uint32_t key = 0;        // index in the key table
  // The combination's identity: modifiers above, key index below.
  uint32_t id() const noexcept { return modifiers << 16 | key; }
  // The X keysym of the key (the shell turns it into a key code).
  uint32_t keysym() const noexcept;
  bool operator==(const Hotkey&) const = default;
};

// The parsed combination, or the parser's error text.
Result<Hotkey, std::string> parse_accelerator(std::string_view text);
inline Result<uint32_t, std::string> hotkey_id(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed.ok()) return err(std::move(parsed).error());
  return parsed.value().id();
}

// How many keys the table knows (ids below it).
size_t hotkey_key_count() noexcept;

}  // namespace qx
