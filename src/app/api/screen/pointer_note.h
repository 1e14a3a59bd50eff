#pragma once
// WebKitGTK hands pages whole CSS pixels, so on a scaled monitor the overlay
// page's point is the first physical pixel of the CSS pixel under the
// pointer. The shell notes where the overlay's view saw the primary button,
// to the physical pixel, and the overlay commands take that point when it
// lies in the CSS pixel the page reported.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

class ScreenOverlayHost;

struct PhysicalPoint {
  int32_t x = 0, y = 0;  // from the view's top-left corner; outside it when grabbed
};

struct OverlayPointerNote {
  uint32_t scale = 1;              // physical pixels per CSS pixel
  uint32_t width = 0, height = 0;  // the view, in physical pixels
  std::optional<PhysicalPoint> press, release;  // the last of each
};

struct OverlayPoint {
  uint32_t x = 0, y = 0;
};

struct OverlayRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The noted release, clamped into the view as the page clamps its point,
// when it lies in the CSS pixel of the page's point; else the page's point.
OverlayPoint exact_pick_point(OverlayPoint page, const std::optional<OverlayPointerNote>& note);

// The rectangle between the noted press and release, clamped to the view's
// edges, when on each axis they lie in the CSS pixels of the page's two
// edges and it is still at least 2 x 2; else the page's rectangle.
OverlayRect exact_capture_rect(OverlayRect page, const std::optional<OverlayPointerNote>& note);

// The note of the calling window when it is the overlay of that session and
// monitor; a page cannot borrow another overlay's pointer.
std::optional<OverlayPointerNote> calling_overlay_note(ScreenOverlayHost* overlays, std::string_view calling_label,
                                                       uint64_t session_id, uint64_t monitor_index);

}  // namespace qx
