// The overlay commands' choice between the page's point (whole CSS pixels)
// and the shell's exact one, on scaled and unscaled views.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/api/screen/pointer_note.h"

namespace qx {
namespace {

// A view of 640 x 400 CSS pixels at `scale`, with what the shell noted.
std::optional<OverlayPointerNote> note(uint32_t scale, std::optional<PhysicalPoint> press,
                                       std::optional<PhysicalPoint> release) {
  // The view's size is physical: scale 2 gives 1280 x 800, so the last pixel is (1279, 799). Scale
  // 0 gives an empty view.
  OverlayPointerNote n;
  n.scale = scale;
  n.width = 640 * scale;
  n.height = 400 * scale;
  n.press = press;
  n.release = release;
  return n;
}

// Results are compared as strings, so one expected text covers all the fields and a mismatch
// prints readably.
std::string text(OverlayPoint p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
std::string text(OverlayRect r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// The page can name only the first physical pixel of a CSS pixel. At scale 2, page x 20 stands for
// 20 and 21, both 10 after dividing by 2, so a release at 21 is taken, while 22 divides to 11 and
// the page's point stays.
TEST(ScreenPointerNote, PickTakesTheExactReleaseOnlyInsideThePagesCssPixel) {
  // The press position plays no part in the expected picks, so one value serves every case that
  // has a press.
  const PhysicalPoint any{0, 0};
  struct Case {
    const char* what;
    OverlayPoint page;
    std::optional<OverlayPointerNote> note;
    const char* want;
  };
  // Clamping comes before the comparison: 1283 becomes 1279, which shares CSS pixel 639 with the
  // page's x. A release at -1 becomes 0 in the same way. Without a release, or with scale 0, the
  // page's point is the answer.
  const Case cases[] = {
      {"odd pixel of the same CSS pixel", {20, 10}, note(2, any, PhysicalPoint{21, 11}), "21,11"},
      {"the last column and row", {1278, 798}, note(2, any, PhysicalPoint{1279, 799}), "1279,799"},
      {"another CSS pixel across", {20, 10}, note(2, any, PhysicalPoint{22, 10}), "20,10"},
      {"another CSS pixel down", {20, 10}, note(2, any, PhysicalPoint{21, 12}), "20,10"},
      {"no press noted", {20, 10}, std::nullopt, "20,10"},
      {"pressed, not released", {20, 10}, note(2, any, std::nullopt), "20,10"},
      {"scale 1, same pixel", {5, 7}, note(1, any, PhysicalPoint{5, 7}), "5,7"},
      {"scale 1, the next pixel", {5, 7}, note(1, any, PhysicalPoint{6, 7}), "5,7"},
      {"scale 3", {30, 30}, note(3, any, PhysicalPoint{32, 31}), "32,31"},
      // Grabbed: released past the edges, clamped into the view as the page clamps.
      {"past the right edge", {1279, 10}, note(2, any, PhysicalPoint{1283, 11}), "1279,11"},
      {"left of the view", {0, 10}, note(2, any, PhysicalPoint{-1, 11}), "0,11"},
      {"below the view", {30, 799}, note(2, any, PhysicalPoint{31, 9000}), "31,799"},
      {"no scale", {20, 10}, note(0, any, PhysicalPoint{21, 11}), "20,10"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(exact_pick_point(c.page, c.note)), c.want) << c.what;
}

// Both corners must fall in the CSS pixels of the page's edges, or the whole page rectangle is
// kept; there is no mix of one exact corner and one from the page.
TEST(ScreenPointerNote, CaptureSpansTheExactPressAndReleaseWhenTheyMatchTheEdges) {
  struct Case {
    const char* what;
    OverlayRect page;
    std::optional<OverlayPointerNote> note;
    const char* want;
  };
  // At scale 2 the edges are 20 and 120 across, 10 and 70 down, so 21 and 121 match them while a
  // press at 23 does not.
  const OverlayRect page{20, 10, 100, 60};
  // Width is the distance between the corners, whichever way the drag went: 121 - 21 = 100. The
  // far edge is exclusive, so a release at 1283 clamps to 1280 here, not to 1279 as for a pick,
  // and 1280 - 1201 gives 79. An exact side of 1, as from 21 to 22, falls back to the page's 2 x
  // 2.
  const Case cases[] = {
      {"down and right", page, note(2, PhysicalPoint{21, 11}, PhysicalPoint{121, 71}), "21,11 100x60"},
      {"up and left", page, note(2, PhysicalPoint{121, 71}, PhysicalPoint{21, 11}), "21,11 100x60"},
      {"up and right", page, note(2, PhysicalPoint{21, 71}, PhysicalPoint{121, 11}), "21,11 100x60"},
      {"even pixels are the page's", page, note(2, PhysicalPoint{20, 10}, PhysicalPoint{120, 70}), "20,10 100x60"},
      {"wider by one", page, note(2, PhysicalPoint{20, 10}, PhysicalPoint{121, 70}), "20,10 101x60"},
      {"press in another CSS pixel", page, note(2, PhysicalPoint{23, 11}, PhysicalPoint{121, 71}), "20,10 100x60"},
      {"release in another CSS pixel", page, note(2, PhysicalPoint{21, 11}, PhysicalPoint{121, 73}),
       "20,10 100x60"},
      {"no press noted", page, std::nullopt, "20,10 100x60"},
      {"pressed, not released", page, note(2, PhysicalPoint{21, 11}, std::nullopt), "20,10 100x60"},
      // One physical pixel across a CSS border: the page sent it, it stays a selection.
      {"under 2 exact pixels", {20, 10, 2, 2}, note(2, PhysicalPoint{21, 11}, PhysicalPoint{22, 13}), "20,10 2x2"},
      {"2 exact pixels", {20, 10, 2, 2}, note(2, PhysicalPoint{21, 11}, PhysicalPoint{23, 13}), "21,11 2x2"},
      // Released past the corner: the end is the view's edge, as the page clamps it.
      {"past the corner", {1200, 700, 80, 100}, note(2, PhysicalPoint{1201, 701}, PhysicalPoint{1283, 805}),
       "1201,701 79x99"},
      {"left of and above the view", {0, 0, 20, 10}, note(2, PhysicalPoint{21, 11}, PhysicalPoint{-5, -9}),
       "0,0 21x11"},
      {"scale 1", {3, 4, 7, 5}, note(1, PhysicalPoint{10, 9}, PhysicalPoint{3, 4}), "3,4 7x5"},
      {"scale 1, off by one", {3, 4, 7, 5}, note(1, PhysicalPoint{10, 9}, PhysicalPoint{4, 4}), "3,4 7x5"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(exact_capture_rect(c.page, c.note)), c.want) << c.what;
}

}  // namespace
}  // namespace qx
