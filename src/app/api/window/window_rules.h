#pragma once
// The window commands' rules that need no window: the texts they accept and
// the placement arithmetic.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/window/api_state.h"
#include "app/window_ops.h"
#include "value/json.h"
#include "value/result.h"

namespace qx {

struct RgbColor {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RgbColor&) const = default;
};

inline constexpr std::string_view kBackgroundColorFormat = "Window background color must use #RRGGBB format";

// The bytes [start, end) of `color` as one base-16 byte: exactly two
// hexadecimal digits.
Result<uint8_t, std::string> parse_background_color(std::string_view color, size_t start, size_t end);
// "#RRGGBB" after trimming Unicode white space.
Result<RgbColor, std::string> parse_color_text(std::string_view text);
// "exit", "hide", "tray" after trimming; else "Unsupported close mode: {}".
Result<CloseMode, std::string> parse_close_mode(std::string_view text);
// The eight edges after trimming; else "Unsupported resize direction: {}".
Result<ResizeEdge, std::string> parse_resize_edge(std::string_view text);
// Width and height of window_set_size and of a new project: greater than 0, at
// most kWindowSizeMax.
Result<void, std::string> check_window_size(uint32_t width, uint32_t height);

// Logical values: rounded half away from zero, then saturated into the type
// (not-a-number gives 0, a negative size 0).
int32_t logical_position(double physical, double scale);
uint32_t logical_size(double physical, double scale);

// window_placement's record; the work area's step fails with "No monitor is
// available for the current window".
struct LogicalRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const LogicalRect&) const = default;
};
struct WindowPlacement {
  LogicalRect outer;
  double scale_factor = 1;
  LogicalRect content_area;
  LogicalRect work_area;
};
LogicalRect logical_rect(const PhysicalRect& r, double scale);
Result<WindowPlacement, std::string> placement(const WindowGeometry& g);
// {x, y, width, height, scale_factor, content_area, work_area} in that order.
JsonValue placement_json(const WindowPlacement& p);

}  // namespace qx
