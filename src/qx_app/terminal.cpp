/*
 * Describes text styles and turns them into ANSI escape sequences. The small factories fill in a
 * Style, and styled() encodes it after asking the cached terminal check; when colour is not
 * supported, the text comes back unchanged.
 */
#include "qx_app/terminal.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qx {

Style accent(bool bold) {
  Style s;
  s.color = Style::Color::Rgb;
  s.rgb = kAccentColor;
  s.bold = bold;
  return s;
}

Style frame(bool bold) {
  Style s;
  s.color = Style::Color::Rgb;
  s.rgb = kFrameColor;
  s.bold = bold;
  return s;
}

Style red() {
  Style s;
  s.color = Style::Color::Red;
  return s;
}

Style dim() {
  Style s;
  s.dim = true;
  return s;
}

bool stdout_supports_color() {
  // Evaluated on the first call, so later changes to NO_COLOR or TERM have no effect. NO_COLOR
  // counts even when set to nothing.
  static const bool supported = [] {
    if (!isatty(STDOUT_FILENO)) return false;
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") != 0;
  }();
  return supported;
}

std::string styled(std::string_view text, const Style& style) {
  if (!stdout_supports_color()) return std::string(text);
  std::string params;
  // Joins codes with semicolons: accent(true) yields `38;2;107;155;110;1`.
  auto add = [&params](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (style.color == Style::Color::Rgb) {
    add("38;2;" + std::to_string(style.rgb.r) + ";" + std::to_string(style.rgb.g) + ";" +
        std::to_string(style.rgb.b));
  } else if (style.color == Style::Color::Red) {
    add("31");
  }
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (params.empty()) return std::string(text);
  std::string out = "\x1b[" + params + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace qx
