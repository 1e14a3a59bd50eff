#include "app/api/screen/pointer_note.h"

#include <algorithm>

#include "app/api/screen/session.h"

namespace qx {

namespace {

// Of a point already clamped into the view.
int64_t css_pixel(int64_t physical, uint32_t scale) { return physical / int64_t(scale); }

int64_t clamp_to(int64_t v, int64_t hi) { return std::clamp<int64_t>(v, 0, std::max<int64_t>(0, hi)); }

// One axis of a drag: the noted press and release against the page's two
// edges. False when they do not lie in the same CSS pixels.
bool exact_span(int32_t press, int32_t release, uint32_t page_lo, uint32_t page_len, uint32_t bound, uint32_t scale,
                uint32_t& lo, uint32_t& len) {
  const int64_t a = clamp_to(press, bound), b = clamp_to(release, bound);
  const int64_t first = std::min(a, b), last = std::max(a, b);
  const int64_t page_hi = int64_t(page_lo) + page_len;
  if (css_pixel(first, scale) != css_pixel(page_lo, scale) || css_pixel(last, scale) != css_pixel(page_hi, scale))
    return false;
  lo = uint32_t(first);
  len = uint32_t(last - first);
  return true;
}

}  // namespace

OverlayPoint exact_pick_point(OverlayPoint page, const std::optional<OverlayPointerNote>& note) {
  if (!note || !note->release || note->scale == 0) return page;
  const uint32_t s = note->scale;
  const int64_t x = clamp_to(note->release->x, int64_t(note->width) - 1);
  const int64_t y = clamp_to(note->release->y, int64_t(note->height) - 1);
  if (css_pixel(x, s) != css_pixel(page.x, s) || css_pixel(y, s) != css_pixel(page.y, s)) return page;
  return OverlayPoint{uint32_t(x), uint32_t(y)};
}

OverlayRect exact_capture_rect(OverlayRect page, const std::optional<OverlayPointerNote>& note) {
  if (!note || !note->press || !note->release || note->scale == 0) return page;
  OverlayRect exact;
  if (!exact_span(note->press->x, note->release->x, page.x, page.width, note->width, note->scale, exact.x,
                  exact.width) ||
      !exact_span(note->press->y, note->release->y, page.y, page.height, note->height, note->scale, exact.y,
                  exact.height))
    return page;
  // The page sent it as a selection; the finer edges must not turn it into an error.
  if (exact.width < 2 || exact.height < 2) return page;
  return exact;
}

std::optional<OverlayPointerNote> calling_overlay_note(ScreenOverlayHost* overlays, std::string_view calling_label,
                                                       uint64_t session_id, uint64_t monitor_index) {
  if (overlays == nullptr || calling_label != overlay_label(session_id, monitor_index)) return std::nullopt;
  return overlays->pointer_note(std::string(calling_label));
}

}  // namespace qx
