// The placement arithmetic's rounding and saturation, and the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/api/window/window_rules.h"

namespace qx {
namespace {

TEST(WindowRules, LogicalPositionsRoundHalfAwayAndSaturate) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double physical, scale;
    int32_t want;
  } cases[] = {
      {101, 2, 51},   {51, 2, 26},   {-101, 2, -51},        {-3, 2, -2},          {3, 4, 1},
      {1, 4, 0},      {kNan, 1, 0},  {1e12, 1, INT32_MAX}, {-1e12, 1, INT32_MIN}, {5, 0, INT32_MAX},
      {2.5, 1.0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_position(c.physical, c.scale), c.want) << c.physical << "/" << c.scale;
}

// Sizes round in the same way but stop at 0 below. 0 over 0 is NaN and so also gives 0.
TEST(WindowRules, LogicalSizesClampAtZeroAndTheTop) {
  const struct {
    double physical, scale;
    uint32_t want;
  } cases[] = {
      {1281, 2, 641}, {-4, 1, 0}, {std::nan(""), 2, 0}, {1e12, 1, UINT32_MAX}, {0.4, 1, 0}, {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_size(c.physical, c.scale), c.want) << c.physical << "/" << c.scale;
}

TEST(WindowRules, EdgesAndModes) {
  // Listed in the order of the enum's values, since the loop compares each position with the
  // parsed edge as a number.
  const char* edges[] = {"top", "bottom", "left", "right", "top_left", "top_right", "bottom_left", "bottom_right"};
  for (int i = 0; i < 8; ++i) {
    auto e = parse_resize_edge(std::string("\t") + edges[i] + " ");
    ASSERT_TRUE(e.ok()) << edges[i];
    EXPECT_EQ(int(*e), i);
  }
  EXPECT_EQ(parse_resize_edge("topleft").error(), "Unsupported resize direction: topleft");
  EXPECT_EQ(parse_close_mode(" tray\n").value(), CloseMode::Tray);
  EXPECT_EQ(parse_close_mode("EXIT").error(), "Unsupported close mode: EXIT");
}

TEST(WindowRules, ColorBytes) {
  // The two numbers are a start and an end just past it: 3 and 5 pick "2B" out of the text.
  EXPECT_EQ(parse_background_color("#1a2B3c", 3, 5).value(), 0x2B);
  // Both characters must be hex digits; a blank or a sign, which common number parsers would take,
  // is refused.
  EXPECT_FALSE(parse_background_color("#1 2B3c", 1, 3).ok());
  EXPECT_FALSE(parse_background_color("#-12B3c", 1, 3).ok());
  // The character around the text is the wide ideographic space, so trimming has to know more than
  // the ASCII blanks.
  EXPECT_EQ(parse_color_text("\u3000#000000\u3000").value(), (RgbColor{0, 0, 0}));
}

}  // namespace
}  // namespace qx
