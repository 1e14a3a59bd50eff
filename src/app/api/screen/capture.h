#pragma once
// Monitor capture and colour sampling: the capture job over a screen-capture
// library, the frames it yields, and the checks of points and rectangles
// against a frame. Everything after the library's answers is pure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/json.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kMaxCaptureMonitors = 16;
inline constexpr uint64_t kMaxCapturePixels = 67108864;
inline constexpr uint32_t kMinCaptureSide = 2;

inline constexpr std::string_view kWaylandRefusal =
    "Native Wayland screen overlays are not supported in this version; run under an X11/XWayland session";

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top first, 4 bytes per pixel
};

// One monitor as the library sees it; every query may fail with the
// library's own text.
class ScreenMonitor {
 public:
  virtual ~ScreenMonitor() = default;
  // Logical units: physical / scale factor.
  virtual Result<int32_t, std::string> x() = 0;
  virtual Result<int32_t, std::string> y() = 0;
  virtual Result<uint32_t, std::string> width() = 0;
  virtual Result<uint32_t, std::string> height() = 0;
  virtual Result<float, std::string> scale_factor() = 0;
  virtual Result<bool, std::string> is_primary() = 0;
  // The monitor's image in physical pixels.
  virtual Result<RgbaImage, std::string> capture() = 0;
};

class ScreenCaptureLib {
 public:
  virtual ~ScreenCaptureLib() = default;
  // In the display's order, which gives the monitor indexes.
  virtual Result<std::vector<std::unique_ptr<ScreenMonitor>>, std::string> monitors() = 0;
};

struct MonitorCapture {
  std::vector<uint8_t> frame;  // frame_width * frame_height * 4 bytes, RGBA
  uint64_t index = 0;
  int32_t physical_x = 0, physical_y = 0;
  int32_t x = 0, y = 0;           // logical
  uint32_t width = 0, height = 0;  // logical
  uint32_t frame_width = 0, frame_height = 0;
  bool primary = false;
};

struct ScreenColor {
  int32_t x = 0, y = 0;  // desktop, physical
  uint8_t r = 0, g = 0, b = 0, a = 0;
  uint32_t rgb = 0;
  std::string hex;  // "#RRGGBB"
  bool clipboard = false;
};

// Reads an environment variable; null when unset.
using EnvReader = std::function<const char*(const char*)>;

// XDG_SESSION_TYPE "wayland" (any case) without GDK_BACKEND "x11".
bool native_wayland_session(const EnvReader& env);

// Blocks while the library answers; on a blocking pool thread only.
Result<std::vector<MonitorCapture>, std::string> capture_monitors_blocking(ScreenCaptureLib& lib,
                                                                           const EnvReader& env);

Result<void, std::string> validate_capture_selection(uint32_t frame_width, uint32_t frame_height, uint32_t x,
                                                     uint32_t y, uint32_t width, uint32_t height);
Result<void, std::string> color_picker_bounds_error(uint32_t frame_width, uint32_t frame_height, uint32_t x,
                                                    uint32_t y);
Result<ScreenColor, std::string> pixel_color_hex(const MonitorCapture& monitor, uint32_t x, uint32_t y);
// The fields in their order: x, y, r, g, b, a, rgb, hex, rgba, clipboard.
JsonValue screen_color_json(const ScreenColor& color);

int32_t saturating_add_i32(int32_t a, uint32_t b);

// A physical coordinate in logical units of an integer scale, rounded down
// (X11 scales are whole numbers).
int32_t logical_of_physical(int32_t physical, int32_t scale);

// The rows of a rectangle, tightly packed; every sum and product checked.
Result<std::vector<uint8_t>, std::string> crop_frame(const MonitorCapture& monitor, uint32_t x, uint32_t y,
                                                     uint32_t width, uint32_t height);

}  // namespace qx
