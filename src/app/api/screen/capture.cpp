/*
 * Takes one still image of each monitor and answers questions about points and rectangles in those
 * images. A capture first adds up the logical sizes of the monitors, then goes through them again
 * to read their geometry and pixels, and any failure discards the whole result. The remaining
 * functions keep no state and work on a finished capture: they check coordinates against the
 * frame, read a pixel's colour or cut out a rectangle. Coordinates passed to them are physical
 * pixels counted from the frame's top-left corner, and the monitor's physical origin is added only
 * when a desktop position is reported.
 */
#include "app/api/screen/capture.h"

#include <cmath>
#include <limits>

namespace qx {

namespace {

// Only `text` is folded to lower case, so `word` must already be lower case: "Wayland" matches
// "wayland", but nothing could match "Wayland" given as the word. Null, an unset variable, matches
// nothing.
bool equals_ascii_nocase(const char* text, std::string_view word) {
  if (text == nullptr) return false;
  std::string_view t(text);
  if (t.size() != word.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::string with(std::string_view label, const std::string& cause) { return std::string(label) + cause; }

// True means the result did not fit in 64 bits, and `out` then holds the wrapped value. `out` may
// be one of the operands, as the running totals below use it.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// Rounded to nearest, halves away from zero; none outside 32 bits.
std::optional<int32_t> physical_coordinate(int32_t logical, float scale) {
  // A logical 1707 at scale 1.5 is 2560.5 and becomes 2561; -2560.5 becomes -2561. The range test
  // is written negated so that a NaN also ends in none, and it must precede the cast, which is
  // undefined for a double outside the range.
  double v = std::round(double(logical) * double(scale));
  if (!(v >= double(std::numeric_limits<int32_t>::min()) && v <= double(std::numeric_limits<int32_t>::max())))
    return std::nullopt;
  return int32_t(v);
}

}  // namespace

bool native_wayland_session(const EnvReader& env) {
  return equals_ascii_nocase(env("XDG_SESSION_TYPE"), "wayland") && !equals_ascii_nocase(env("GDK_BACKEND"), "x11");
}

Result<std::vector<MonitorCapture>, std::string> capture_monitors_blocking(ScreenCaptureLib& lib,
                                                                           const EnvReader& env) {
  if (native_wayland_session(env)) return err(std::string(kWaylandRefusal));
  auto listed = lib.monitors();
  if (!listed.ok()) return err(with("Failed to enumerate monitors: ", listed.error()));
  std::vector<std::unique_ptr<ScreenMonitor>> monitors = std::move(listed).value();
  if (monitors.empty()) return err(std::string("No capturable monitors were found"));
  if (monitors.size() > kMaxCaptureMonitors)
    return err("Monitor count cannot exceed " + std::to_string(kMaxCaptureMonitors));

  // The first pass reads only sizes, so a layout that is too large is refused before the memory
  // for any image is spent.
  uint64_t logical_total = 0;
  for (auto& m : monitors) {
    auto w = m->width();
    if (!w.ok()) return err(with("Failed to read monitor width: ", w.error()));
    auto h = m->height();
    if (!h.ok()) return err(with("Failed to read monitor height: ", h.error()));
    uint64_t area;
    if (mul_overflows(w.value(), h.value(), area) || add_overflows(logical_total, area, logical_total))
      return err(std::string("Total monitor pixel count overflowed"));
  }
  if (logical_total > kMaxCapturePixels)
    return err("Total monitor pixel count exceeds the limit of " + std::to_string(kMaxCapturePixels));

  std::vector<MonitorCapture> out;
  uint64_t frame_total = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    ScreenMonitor& m = *monitors[i];
    MonitorCapture c;
    c.index = i;
    auto x = m.x();
    if (!x.ok()) return err(with("Failed to read monitor X coordinate: ", x.error()));
    auto y = m.y();
    if (!y.ok()) return err(with("Failed to read monitor Y coordinate: ", y.error()));
    auto w = m.width();
    if (!w.ok()) return err(with("Failed to read monitor width: ", w.error()));
    auto h = m.height();
    if (!h.ok()) return err(with("Failed to read monitor height: ", h.error()));
    auto scale = m.scale_factor();
    if (!scale.ok()) return err(with("Failed to read monitor scale factor: ", scale.error()));
    const float s = scale.value();
    // NaN, infinity, zero and negative scales stop here, before the scale is used in a
    // multiplication.
    if (!std::isfinite(s) || !(s > 0.0f)) return err(std::string("Monitor scale factor is invalid"));
    auto px = physical_coordinate(x.value(), s);
    auto py = physical_coordinate(y.value(), s);
    if (!px || !py) return err(std::string("Physical monitor coordinates overflowed"));
    auto primary = m.is_primary();
    if (!primary.ok()) return err(with("Failed to read primary-monitor state: ", primary.error()));
    // The image is requested after the monitor's other queries, so a failing query costs no
    // capture of that monitor.
    auto image = m.capture();
    if (!image.ok()) return err(with("Failed to capture the monitor: ", image.error()));
    RgbaImage frame = std::move(image).value();
    uint64_t area;
    // The frames need their own total because the first one counted logical pixels: 1920 x 1080 at
    // scale 2 yields a 3840 x 2160 frame, four times as many. The test also keeps area * 4 below
    // from overflowing, since the area is at most 67108864.
    if (mul_overflows(frame.width, frame.height, area) || add_overflows(frame_total, area, frame_total) ||
        frame_total > kMaxCapturePixels)
      return err("Total captured-frame pixel count exceeds the limit of " + std::to_string(kMaxCapturePixels));
    // Later pixel arithmetic relies on exactly 4 bytes per pixel with no padding between rows, so
    // a longer buffer is refused as well as a shorter one.
    if (frame.rgba.size() != area * 4) return err(std::string("Screen capture returned incomplete RGBA data"));
    c.x = x.value();
    c.y = y.value();
    c.width = w.value();
    c.height = h.value();
    c.physical_x = *px;
    c.physical_y = *py;
    c.primary = primary.value();
    c.frame_width = frame.width;
    c.frame_height = frame.height;
    c.frame = std::move(frame.rgba);
    out.push_back(std::move(c));
  }
  return out;
}

Result<void, std::string> validate_capture_selection(uint32_t frame_width, uint32_t frame_height, uint32_t x,
                                                     uint32_t y, uint32_t width, uint32_t height) {
  if (width < kMinCaptureSide || height < kMinCaptureSide)
    return err("Capture selection width and height must be at least " + std::to_string(kMinCaptureSide) +
               " physical pixels");
  // Right and bottom are exclusive edges, so they may equal the frame's size: in a frame 1920
  // wide, x 1918 with width 2 ends at 1920 and passes. Without the overflow checks a huge x could
  // wrap to a small edge and be accepted.
  uint32_t right, bottom;
  if (__builtin_add_overflow(x, width, &right)) return err(std::string("Capture selection X coordinate overflowed"));
  if (__builtin_add_overflow(y, height, &bottom))
    return err(std::string("Capture selection Y coordinate overflowed"));
  if (right > frame_width || bottom > frame_height)
    return err(std::string("Capture selection is outside the monitor bounds"));
  return {};
}

Result<void, std::string> color_picker_bounds_error(uint32_t frame_width, uint32_t frame_height, uint32_t x,
                                                    uint32_t y) {
  if (x >= frame_width || y >= frame_height)
    return err(std::string("Color-picker coordinates are outside the monitor bounds"));
  return {};
}

int32_t saturating_add_i32(int32_t a, uint32_t b) {
  int64_t sum = int64_t(a) + int64_t(b);
  // Only the upper end needs a limit: `b` is unsigned, so the sum is never below `a`.
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return int32_t(sum);
}

int32_t logical_of_physical(int32_t physical, int32_t scale) {
  // A scale of 1 changes nothing, and returning here for zero and negative values keeps them out
  // of the division.
  if (scale <= 1) return physical;
  int64_t p = physical;
  // Integer division truncates toward zero, which would round negative coordinates up. For -3 at
  // scale 2 this computes -((3 + 1) / 2) = -2, where plain division gives -1. Monitors left of or
  // above the origin have such coordinates.
  return int32_t(p >= 0 ? p / scale : -((-p + scale - 1) / scale));
}

Result<ScreenColor, std::string> pixel_color_hex(const MonitorCapture& monitor, uint32_t x, uint32_t y) {
  QX_TRY_VOID(color_picker_bounds_error(monitor.frame_width, monitor.frame_height, x, y));
  // The product is taken in 64 bits. In a frame 1920 wide, the pixel at x 10, y 2 has index 3850
  // and its bytes start at 15400.
  uint64_t i = uint64_t(y) * monitor.frame_width + x;
  uint64_t at, end;
  if (mul_overflows(i, 4, at) || add_overflows(at, 4, end) || end > monitor.frame.size())
    return err(std::string("Screen pixel buffer is incomplete"));
  ScreenColor c;
  c.x = saturating_add_i32(monitor.physical_x, x);
  c.y = saturating_add_i32(monitor.physical_y, y);
  c.r = monitor.frame[at];
  c.g = monitor.frame[at + 1];
  c.b = monitor.frame[at + 2];
  c.a = monitor.frame[at + 3];
  // Red is the high byte and alpha is left out: 255, 128, 0 gives 16744448, and the hex text built
  // below is "#FF8000".
  c.rgb = uint32_t(c.r) * 65536u + uint32_t(c.g) * 256u + c.b;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  c.hex = "#";
  for (uint8_t v : {c.r, c.g, c.b}) {
    c.hex += kDigits[v >> 4];
    c.hex += kDigits[v & 15];
  }
  return c;
}

JsonValue screen_color_json(const ScreenColor& c) {
  JsonValue o = JsonValue::make_object();
  o.add_member("x", JsonValue::make_int(c.x));
  o.add_member("y", JsonValue::make_int(c.y));
  o.add_member("r", JsonValue::make_uint(c.r));
  o.add_member("g", JsonValue::make_uint(c.g));
  o.add_member("b", JsonValue::make_uint(c.b));
  o.add_member("a", JsonValue::make_uint(c.a));
  o.add_member("rgb", JsonValue::make_uint(c.rgb));
  o.add_member("hex", JsonValue::make_string(c.hex));
  JsonValue rgba = JsonValue::make_array();
  for (uint8_t v : {c.r, c.g, c.b, c.a}) rgba.push_back(JsonValue::make_uint(v));
  o.add_member("rgba", std::move(rgba));
  o.add_member("clipboard", JsonValue::make_bool(c.clipboard));
  return o;
}

// The rectangle must already have passed validate_capture_selection. The checks here compare
// against the buffer's length, not the frame's width, so a row reaching past the right edge would
// continue into the next row's pixels.
Result<std::vector<uint8_t>, std::string> crop_frame(const MonitorCapture& m, uint32_t x, uint32_t y,
                                                     uint32_t width, uint32_t height) {
  uint64_t row_bytes, count;
  if (mul_overflows(width, 4, row_bytes) || mul_overflows(row_bytes, height, count))
    return err(std::string("Capture byte count overflowed"));
  const uint64_t stride = uint64_t(m.frame_width) * 4;
  std::vector<uint8_t> out;
  out.reserve(count);
  // In a frame 4 pixels wide, a 2 x 2 rectangle at 1, 1 has a stride of 16 and rows of 8 bytes, so
  // it copies bytes 20 to 28 and then 36 to 44, ends exclusive.
  for (uint64_t r = y; r < uint64_t(y) + height; ++r) {
    uint64_t start, end;
    if (mul_overflows(r, stride, start) || add_overflows(start, uint64_t(x) * 4, start))
      return err(std::string("Capture crop coordinates overflowed"));
    if (add_overflows(start, row_bytes, end)) return err(std::string("Capture crop row boundary overflowed"));
    if (end > m.frame.size()) return err(std::string("Screen frame data is incomplete"));
    out.insert(out.end(), m.frame.begin() + std::ptrdiff_t(start), m.frame.begin() + std::ptrdiff_t(end));
  }
  return out;
}

}  // namespace qx
