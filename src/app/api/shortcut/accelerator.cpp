/*
 * Turns the text of a key combination into a Hotkey: modifier bits plus the index of a key in a
 * table built once, on first use. parse_accelerator cuts the text at each "+", folds the part to
 * upper case and looks it up among the modifier words first, then among the key names.
 * Hotkey::keysym later reads the X keysym from the same table by that index, so the order of the
 * rows decides the numeric ids.
 */
#include "app/api/shortcut/accelerator.h"

#include <map>
#include <vector>

namespace qx {

namespace {

struct KeyRow {
  // All names of a row share its index, so "Esc" and "Escape" give one and the same id.
  std::vector<std::string> names;  // upper case
  uint32_t keysym;
};

// X keysyms by value: the shell only needs the number.
std::vector<KeyRow> make_key_table() {
  std::vector<KeyRow> rows;
  // Letters carry the lower-case keysym whatever case was typed: "C" and "KEYC" both give 0x63.
  for (char c = 'A'; c <= 'Z'; ++c)
    rows.push_back({{std::string(1, c), std::string("KEY").append(1, c)}, uint32_t(c - 'A' + 'a')});
  for (char c = '0'; c <= '9'; ++c)
    rows.push_back({{std::string(1, c), std::string("DIGIT").append(1, c)}, uint32_t(c)});
  const KeyRow named[] = {
      {{"`", "BACKQUOTE"}, 0x60},
      {{"-", "MINUS"}, 0x2d},
      {{"=", "EQUAL"}, 0x3d},
      {{"[", "BRACKETLEFT"}, 0x5b},
      {{"]", "BRACKETRIGHT"}, 0x5d},
      {{"\\", "BACKSLASH"}, 0x5c},
      {{";", "SEMICOLON"}, 0x3b},
      {{"'", "QUOTE"}, 0x27},
      {{",", "COMMA"}, 0x2c},
      {{".", "PERIOD"}, 0x2e},
      {{"/", "SLASH"}, 0x2f},
      {{"SPACE"}, 0x20},
      {{"ENTER", "RETURN"}, 0xff0d},
      {{"TAB"}, 0xff09},
      {{"ESCAPE", "ESC"}, 0xff1b},
      {{"BACKSPACE"}, 0xff08},
      {{"DELETE"}, 0xffff},
      {{"INSERT"}, 0xff63},
      {{"HOME"}, 0xff50},
      {{"END"}, 0xff57},
      {{"PAGEUP"}, 0xff55},
      {{"PAGEDOWN"}, 0xff56},
      {{"UP", "ARROWUP"}, 0xff52},
      {{"DOWN", "ARROWDOWN"}, 0xff54},
      {{"LEFT", "ARROWLEFT"}, 0xff51},
      {{"RIGHT", "ARROWRIGHT"}, 0xff53},
      {{"PRINTSCREEN"}, 0xff61},
      {{"NUMPADADD"}, 0xffab},
      {{"NUMPADSUBTRACT"}, 0xffad},
      {{"NUMPADMULTIPLY"}, 0xffaa},
      {{"NUMPADDIVIDE"}, 0xffaf},
      {{"NUMPADDECIMAL"}, 0xffae},
      {{"NUMPADENTER"}, 0xff8d},
      {{"NUMPADEQUAL"}, 0xffbd},
      {{"AUDIOVOLUMEUP", "VOLUMEUP"}, 0x1008ff13},
      {{"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}, 0x1008ff11},
      {{"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}, 0x1008ff12},
      {{"MEDIAPLAY", "MEDIAPLAYPAUSE"}, 0x1008ff14},
      {{"MEDIAPAUSE"}, 0x1008ff31},
      {{"MEDIASTOP"}, 0x1008ff15},
      {{"MEDIATRACKNEXT"}, 0x1008ff17},
      {{"MEDIATRACKPREVIOUS"}, 0x1008ff16},
  };
  rows.insert(rows.end(), std::begin(named), std::end(named));
  // The digit is added to the keysym of keypad 0, so NUMPAD5 is 0xffb5; in the next loop F5 is
  // 0xffbe + 4 = 0xffc2.
  for (uint32_t n = 0; n <= 9; ++n) rows.push_back({{std::string("NUMPAD").append(std::to_string(n))}, 0xffb0 + n});
  for (uint32_t n = 1; n <= 24; ++n) rows.push_back({{std::string("F").append(std::to_string(n))}, 0xffbe + n - 1});
  return rows;
}

struct KeyTable {
  std::vector<KeyRow> rows = make_key_table();
  // Must stay declared after rows: members are initialised in declaration order and this one reads
  // the finished rows. If two rows shared a name, emplace would keep the first.
  std::map<std::string, uint32_t, std::less<>> by_name = [this] {
    std::map<std::string, uint32_t, std::less<>> m;
    for (uint32_t i = 0; i < rows.size(); ++i)
      for (const std::string& n : rows[i].names) m.emplace(n, i);
    return m;
  }();
};

const KeyTable& key_table() {
  static const KeyTable table;
  return table;
}

// Zero means "not a modifier", which parse_accelerator relies on to try the word as a key. The
// "or" spellings mean Control, while CMD alone means Super.
uint32_t modifier_of(std::string_view word) {
  static const std::map<std::string, uint32_t, std::less<>> words = {
      {"ALT", kModAlt},           {"OPTION", kModAlt},        {"CTRL", kModControl},
      {"CONTROL", kModControl},   {"SHIFT", kModShift},       {"SUPER", kModSuper},
      {"CMD", kModSuper},         {"COMMAND", kModSuper},     {"CMDORCTRL", kModControl},
      {"CMDORCONTROL", kModControl}, {"COMMANDORCTRL", kModControl}, {"COMMANDORCONTROL", kModControl},
  };
  auto it = words.find(word);
  return it == words.end() ? 0 : it->second;
}

std::string_view trim_blank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "`{text}` {what}" (appended piece by piece: GCC 12 warns falsely on the
// concatenation chain).
std::string quoted(std::string_view text, std::string_view what) {
  std::string out = "`";
  out.append(text).append("` ").append(what);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

uint32_t Hotkey::keysym() const noexcept {
  // Key 0 is a real row, the letter A, so a default Hotkey is not recognisably empty; only an
  // index past the table gives 0.
  const auto& rows = key_table().rows;
  return key < rows.size() ? rows[key].keysym : 0;
}

size_t hotkey_key_count() noexcept { return key_table().rows.size(); }

// Example: "ctrl + Shift+k" gives modifiers 2 | 1 = 3 and key index 10, so its id is 3 << 16 | 10
// = 196618.
Result<Hotkey, std::string> parse_accelerator(std::string_view text) {
  Hotkey hotkey;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string part = upper(trim_blank(raw));
    // Catches empty text, "Ctrl+" and "Ctrl++K". The plus sign is always a separator, so it cannot
    // be named as a key by itself.
    if (part.empty()) return err(quoted(text, "has an empty part"));
    if (uint32_t mod = modifier_of(part)) {
      if (have_key) return err(quoted(text, "has a modifier after its key"));
      // Repeated modifiers and their order make no difference, because the bits are merged.
      hotkey.modifiers |= mod;
    } else {
      auto it = key_table().by_name.find(part);
      // Tested before the second-key rule, so "A+Foo" complains about Foo. The part is quoted as
      // typed, not in its folded form.
      if (it == key_table().by_name.end()) return err(quoted(trim_blank(raw), "is not a known key"));
      if (have_key) return err(quoted(text, "has more than one key"));
      hotkey.key = it->second;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return err(quoted(text, "has no key"));
  return hotkey;
}

}  // namespace qx
