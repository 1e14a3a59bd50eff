#pragma once
// Styled text of the command line: ANSI colours only when standard output is a colour terminal.
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

struct Rgb {
  uint8_t r, g, b;
};

struct Style {
  enum class Color : uint8_t { None, Red, Rgb } color = Color::None;
  Rgb rgb{0, 0, 0};
  bool bold = false;
  bool dim = false;
};

inline constexpr Rgb kAccentColor{107, 155, 110};
inline constexpr Rgb kFrameColor{81, 94, 110};

Style accent(bool bold = false);
Style frame(bool bold = false);
Style red();
Style dim();

// Decided once per process.
bool stdout_supports_color();
std::string styled(std::string_view text, const Style& style);

}  // namespace qx
