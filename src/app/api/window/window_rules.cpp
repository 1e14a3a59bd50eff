/*
 * Turns text and physical pixel numbers into checked values with plain functions that share no
 * state and touch no window. The parsers trim their text first, then compare exactly, and give
 * back either a value or an error message fit to show. The geometry side runs one way: placement
 * takes a measured window, sends each rectangle through logical_rect and its two saturating
 * conversions, and placement_json writes the result out as an object.
 */
#include "app/api/window/window_rules.h"

#include <cmath>
#include <limits>

#include "appjson/app_json.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Gives -1 for a character that is no digit, so callers must test the sign before they combine two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Halves away from zero: std::round's rule.
double rounded(double physical, double scale) { return std::round(physical / scale); }

}  // namespace

Result<uint8_t, std::string> parse_background_color(std::string_view color, size_t start, size_t end) {
  // The bound is tested before the two reads below, so a short text gives an error and not a read
  // past its end.
  if (end != start + 2 || end > color.size()) return err(std::string(kBackgroundColorFormat));
  int hi = hex_digit(color[start]), lo = hex_digit(color[start + 1]);
  if (hi < 0 || lo < 0) return err(std::string(kBackgroundColorFormat));
  // Two digits cannot overflow the byte: "ff" gives 15 * 16 + 15 = 255, and "1a" gives 1 * 16 + 10
  // = 26.
  return uint8_t(hi * 16 + lo);
}

Result<RgbColor, std::string> parse_color_text(std::string_view text) {
  std::string_view color = trim_unicode_space(text);
  // The size counts bytes, so a three-digit form such as "#fff" is refused here, and a non-ASCII
  // character that fits the length fails later as a digit.
  if (color.size() != 7 || color[0] != '#') return err(std::string(kBackgroundColorFormat));
  QX_TRY(r, parse_background_color(color, 1, 3));
  QX_TRY(g, parse_background_color(color, 3, 5));
  QX_TRY(b, parse_background_color(color, 5, 7));
  return RgbColor{r, g, b};
}

Result<CloseMode, std::string> parse_close_mode(std::string_view text) {
  // Case matters: " tray " matches after trimming, "Tray" does not. The error quotes the trimmed
  // text.
  std::string_view mode = trim_unicode_space(text);
  if (mode == "exit") return CloseMode::Exit;
  if (mode == "hide") return CloseMode::Hide;
  if (mode == "tray") return CloseMode::Tray;
  return err("Unsupported close mode: " + std::string(mode));
}

Result<ResizeEdge, std::string> parse_resize_edge(std::string_view text) {
  static constexpr struct {
    std::string_view name;
    ResizeEdge edge;
  } kEdges[] = {
      {"top", ResizeEdge::Top},         {"bottom", ResizeEdge::Bottom},           {"left", ResizeEdge::Left},
      {"right", ResizeEdge::Right},     {"top_left", ResizeEdge::TopLeft},        {"top_right", ResizeEdge::TopRight},
      {"bottom_left", ResizeEdge::BottomLeft}, {"bottom_right", ResizeEdge::BottomRight},
  };
  std::string_view edge = trim_unicode_space(text);
  // A linear search over eight rows; names must match whole, so "top" never catches "top_left".
  for (const auto& row : kEdges)
    if (row.name == edge) return row.edge;
  return err("Unsupported resize direction: " + std::string(edge));
}

Result<void, std::string> check_window_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return err("Window width and height must be greater than 0");
  if (width > kWindowSizeMax || height > kWindowSizeMax) return err(std::string(kWindowSizeTooLarge));
  return {};
}

int32_t logical_position(double physical, double scale) {
  double v = rounded(physical, scale);
  // Zero divided by a zero scale ends here. Not-a-number fails both range tests below and would
  // reach the cast, whose result is then undefined.
  if (std::isnan(v)) return 0;
  // Converting a double outside the target's range is undefined, so both ends are clamped before
  // the cast. At scale 2, -3 becomes -1.5 and rounds to -2.
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(v);
}

uint32_t logical_size(double physical, double scale) {
  double v = rounded(physical, scale);
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

LogicalRect logical_rect(const PhysicalRect& r, double scale) {
  // Each number is rounded by itself, so edges can shift by one: at scale 2, x 1 with width 1
  // gives x 1 and width 1, a right edge of 2, though the physical edge 2 maps to 1.
  return {logical_position(r.x, scale), logical_position(r.y, scale), logical_size(r.width, scale),
          logical_size(r.height, scale)};
}

Result<WindowPlacement, std::string> placement(const WindowGeometry& g) {
  if (!g.work_area) return err("No monitor is available for the current window");
  // The work area goes by the window's scale, not its monitor's.
  return WindowPlacement{logical_rect(g.outer, g.scale_factor), g.scale_factor, logical_rect(g.inner, g.scale_factor),
                         logical_rect(*g.work_area, g.scale_factor)};
}

namespace {

void add_rect_fields(JsonValue& obj, const LogicalRect& r) {
  obj.add_member("x", JsonValue::make_int(r.x));
  obj.add_member("y", JsonValue::make_int(r.y));
  obj.add_member("width", JsonValue::make_uint(r.width));
  obj.add_member("height", JsonValue::make_uint(r.height));
}

JsonValue rect_json(const LogicalRect& r) {
  JsonValue obj = JsonValue::make_object();
  add_rect_fields(obj, r);
  return obj;
}

}  // namespace

JsonValue placement_json(const WindowPlacement& p) {
  JsonValue obj = JsonValue::make_object();
  // The outer rectangle's four fields go straight into the top object, while the other two
  // rectangles are nested under their own names.
  add_rect_fields(obj, p.outer);
  obj.add_member("scale_factor", JsonValue::make_float(p.scale_factor));
  obj.add_member("content_area", rect_json(p.content_area));
  obj.add_member("work_area", rect_json(p.work_area));
  return obj;
}

}  // namespace qx
