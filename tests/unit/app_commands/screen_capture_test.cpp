// The capture job over a fake library, the checks of points and rectangles,
// the colour record and the crop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/api/screen/capture.h"
#include "app/commands/ipc_json.h"
#include "screen_fakes.h"

namespace qx {
namespace {

using test::FakeCaptureLib;
using test::FakeMonitorSpec;

// The session type is pinned to x11 so that the Wayland refusal does not depend on the environment
// the tests run in.
const EnvReader kX11 = test::env_of({{"XDG_SESSION_TYPE", "x11"}});

// Folds both outcomes into one string, so a table can compare them alike: a success reads "ok 2"
// for two monitors, and one that should have failed shows how many monitors it returned.
std::string capture_error(FakeCaptureLib& lib, const EnvReader& env = kX11) {
  auto r = capture_monitors_blocking(lib, env);
  return r.ok() ? "ok " + std::to_string(r.value().size()) : r.error();
}

// A session type of wayland in any letter case is refused unless GDK_BACKEND is x11, also in any
// case. An empty GDK_BACKEND does not lift the refusal. Values are not trimmed: "wayland " with
// its trailing space is let through.
TEST(ScreenCapture, WaylandRefusalReadsBothVariablesWithoutCase) {
  const struct {
    std::map<std::string, std::string> env;
    bool refused;
  } cases[] = {
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"GDK_BACKEND", "wayland"}}, true},
      {{{"XDG_SESSION_TYPE", "WAYLAND"}, {"GDK_BACKEND", ""}}, true},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"GDK_BACKEND", "X11"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "x11"}}, false},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
      {{}, false},
      {{{"XDG_SESSION_TYPE", "wayland "}}, false},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so the count of listings checked below belongs to this case alone.
    FakeCaptureLib lib({FakeMonitorSpec{}});
    std::string got = capture_error(lib, test::env_of(c.env));
    if (c.refused) {
      EXPECT_EQ(got, kWaylandRefusal);
      EXPECT_EQ(lib.lists, 0) << "refused before any monitor is touched";
    } else {
      EXPECT_EQ(got, "ok 1");
    }
  }
}

TEST(ScreenCapture, FailuresOfTheLibraryAndTheLimits) {
  // The faulty monitor comes second, after a good one: a failure on any later monitor must fail
  // the whole capture, not shorten the list.
  auto failing = [](std::string query) {
    FakeMonitorSpec s;
    s.failures[query] = "boom";
    return std::vector<FakeMonitorSpec>{FakeMonitorSpec{}, s};
  };
  // The frame size is set by hand because the fake otherwise derives it from the scale, and zero,
  // NaN or infinity gives no usable size.
  auto with_scale = [](float scale) {
    FakeMonitorSpec s;
    s.scale = scale;
    s.frame_width = 4;
    s.frame_height = 3;
    return std::vector<FakeMonitorSpec>{s};
  };
  FakeMonitorSpec short_frame;
  // A 4 by 3 frame needs exactly 48 bytes. 47 here and 52 below are both refused, so surplus data
  // is as wrong as missing data.
  short_frame.frame_bytes = 4 * 3 * 4 - 1;
  FakeMonitorSpec long_frame;
  long_frame.frame_bytes = 4 * 3 * 4 + 4;
  FakeMonitorSpec big;  // logical size at the limit: passes the pre-check
  big.width = 8192;
  big.height = 8192;
  big.frame_width = 8192;
  big.frame_height = 8193;  // one row past the frame limit
  big.frame_bytes = 0;
  // 8192 * 8193 = 67117056, one row of 8192 pixels over the limit, this time already in the
  // logical size.
  FakeMonitorSpec over;
  over.width = 8192;
  over.height = 8193;
  // One area is (2^32 - 1)^2 = 2^64 - 2^33 + 1, which still fits in 64 bits, but two together do
  // not. A single one is far over the pixel limit, yet the overflow message is the one expected
  // for five.
  FakeMonitorSpec huge;
  huge.width = std::numeric_limits<uint32_t>::max();
  huge.height = std::numeric_limits<uint32_t>::max();
  FakeMonitorSpec far;
  // 2147483647 / 2 + 1 = 1073741824, the smallest coordinate that leaves the int32 range when
  // doubled: 2147483648 is one too many.
  far.x = std::numeric_limits<int32_t>::max() / 2 + 1;
  far.scale = 2.0f;
  const struct {
    std::vector<FakeMonitorSpec> monitors;
    std::string message;
  } cases[] = {
      {{}, "No capturable monitors were found"},
      {std::vector<FakeMonitorSpec>(17), "Monitor count cannot exceed 16"},
      {failing("width"), "Failed to read monitor width: boom"},
      {failing("height"), "Failed to read monitor height: boom"},
      {failing("x"), "Failed to read monitor X coordinate: boom"},
      {failing("y"), "Failed to read monitor Y coordinate: boom"},
      {failing("scale"), "Failed to read monitor scale factor: boom"},
      {failing("primary"), "Failed to read primary-monitor state: boom"},
      {failing("capture"), "Failed to capture the monitor: boom"},
      {with_scale(0.0f), "Monitor scale factor is invalid"},
      {with_scale(-1.0f), "Monitor scale factor is invalid"},
      {with_scale(std::nanf("")), "Monitor scale factor is invalid"},
      {with_scale(std::numeric_limits<float>::infinity()), "Monitor scale factor is invalid"},
      {{far}, "Physical monitor coordinates overflowed"},
      {{over}, "Total monitor pixel count exceeds the limit of 67108864"},
      {{huge, huge, huge, huge, huge}, "Total monitor pixel count overflowed"},
      {{big}, "Total captured-frame pixel count exceeds the limit of 67108864"},
      {{short_frame}, "Screen capture returned incomplete RGBA data"},
      {{long_frame}, "Screen capture returned incomplete RGBA data"},
  };
  for (const auto& c : cases) {
    FakeCaptureLib lib(c.monitors);
    EXPECT_EQ(capture_error(lib), c.message) << c.message;
  }
  FakeCaptureLib listing({});
  listing.list_error = "no display";
  EXPECT_EQ(capture_error(listing), "Failed to enumerate monitors: no display");
  // Sixteen monitors are the inclusive maximum; the table above refuses seventeen.
  FakeCaptureLib sixteen(std::vector<FakeMonitorSpec>(16));
  EXPECT_EQ(capture_error(sixteen), "ok 16");
  // The pre-check refuses before any image is taken.
  FakeCaptureLib refused({FakeMonitorSpec{}, over});
  // The result is dropped, as only the capture count matters. The acceptable monitor stands first,
  // so a count of zero shows that the sizes of all monitors are totalled before the first image.
  capture_error(refused);
  EXPECT_EQ(refused.captures, 0);
}

// Physical origins are the logical ones times the scale, rounded to the nearest integer. The
// scales 1.25, 1.5 and 2 are exact in a float, so a tie such as 3 * 1.5 = 4.5 really is a tie.
TEST(ScreenCapture, RecordsCarryLogicalPhysicalAndFrameSizes) {
  FakeMonitorSpec left;
  left.x = -1920;
  left.y = 3;
  left.width = 8;
  left.height = 4;
  left.scale = 1.25f;
  left.frame_width = 10;
  left.frame_height = 5;
  FakeMonitorSpec main;
  main.y = 3;
  main.width = 6;
  main.height = 2;
  main.scale = 1.5f;
  main.primary = true;
  FakeMonitorSpec scaled;
  scaled.x = 640;
  scaled.width = 640;
  scaled.height = 400;
  scaled.scale = 2.0f;
  FakeCaptureLib lib({left, main, scaled});
  auto got = capture_monitors_blocking(lib, kX11);
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& m = got.value();
  ASSERT_EQ(m.size(), 3u);
  const struct {
    uint64_t index;
    int32_t px, py, x, y;
    uint32_t w, h, fw, fh;
    bool primary;
  } want[] = {
      {0, -2400, 4, -1920, 3, 8, 4, 10, 5, false},  // 3.75 rounds to 4
      {1, 0, 5, 0, 3, 6, 2, 9, 3, true},            // 4.5 rounds away from zero
      {2, 1280, 0, 640, 0, 640, 400, 1280, 800, false},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i].index, want[i].index);
    EXPECT_EQ(m[i].physical_x, want[i].px) << i;
    EXPECT_EQ(m[i].physical_y, want[i].py) << i;
    EXPECT_EQ(m[i].x, want[i].x);
    EXPECT_EQ(m[i].y, want[i].y);
    EXPECT_EQ(m[i].width, want[i].w);
    EXPECT_EQ(m[i].height, want[i].h);
    EXPECT_EQ(m[i].frame_width, want[i].fw);
    EXPECT_EQ(m[i].frame_height, want[i].fh);
    EXPECT_EQ(m[i].primary, want[i].primary);
    EXPECT_EQ(m[i].frame.size(), size_t(want[i].fw) * want[i].fh * 4);
  }
  // The third colour byte of the last pixel in a 1280 by 800 frame: offset 4095998 of 4096000. A
  // wrong row stride or a shortened copy would show here.
  EXPECT_EQ(m[2].frame[(799 * 1280 + 1279) * 4 + 2], test::pattern_byte(2, 1279, 799, 2));
}

// Division rounds down, not toward zero: -1 / 2 gives -1 and -3 / 2 gives -2, so pixels left of
// the origin do not share logical 0 with those right of it. A scale of 0 returns the value
// unchanged instead of dividing.
TEST(ScreenCapture, LogicalUnitsOfPhysicalPixels) {
  const struct {
    int32_t physical, scale, logical;
  } cases[] = {
      {1280, 2, 640}, {1279, 2, 639}, {640, 1, 640}, {-1920, 2, -960}, {-1, 2, -1}, {-3, 2, -2},
      {2560, 3, 853}, {INT32_MIN, 2, INT32_MIN / 2}, {INT32_MAX, 2, INT32_MAX / 2}, {7, 0, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logical_of_physical(c.physical, c.scale), c.logical) << c.physical << " / " << c.scale;
}

// Size is checked first, then overflow, then bounds. Overflow needs its own check: 4294967295 + 2
// wraps to 1 in 32 bits, which would pass as inside a width of 100. The far edge is exclusive, so
// 98 + 2 = 100 is accepted and 99 + 2 = 101 is not.
TEST(ScreenCapture, SelectionChecksInTheirOrder) {
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const struct {
    uint32_t x, y, w, h;
    const char* message;  // null: accepted
  } cases[] = {
      {0, 0, 100, 50, nullptr},
      {98, 48, 2, 2, nullptr},
      {0, 0, 1, 50, "Capture selection width and height must be at least 2 physical pixels"},
      {0, 0, 100, 1, "Capture selection width and height must be at least 2 physical pixels"},
      {kMax, 0, 2, 2, "Capture selection X coordinate overflowed"},
      {0, kMax - 1, 2, 2, "Capture selection Y coordinate overflowed"},
      {kMax, kMax, 1, 2, "Capture selection width and height must be at least 2 physical pixels"},
      {99, 0, 2, 2, "Capture selection is outside the monitor bounds"},
      {0, 49, 2, 2, "Capture selection is outside the monitor bounds"},
      {1, 0, 100, 50, "Capture selection is outside the monitor bounds"},
  };
  for (const auto& c : cases) {
    auto r = validate_capture_selection(100, 50, c.x, c.y, c.w, c.h);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// Builds a frame of one colour by repeating the four RGBA bytes; only the frame and its physical
// origin are set.
MonitorCapture solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba, int32_t px = 0, int32_t py = 0) {
  MonitorCapture m;
  m.frame_width = w;
  m.frame_height = h;
  m.physical_x = px;
  m.physical_y = py;
  m.frame.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < m.frame.size(); ++i) m.frame[i] = rgba[i % 4];
  return m;
}

TEST(ScreenCapture, ColourOfAPixelAndItsJson) {
  MonitorCapture m = solid(3, 2, {10, 0, 255, 200}, 640, -20);
  // Offset (1 * 3 + 2) * 4 = 20 is the red byte of the last pixel, so reading any other pixel
  // would give 0A instead of AB.
  m.frame[(1 * 3 + 2) * 4] = 0xab;  // the bottom-right corner
  auto c = pixel_color_hex(m, 0, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().hex, "#0A00FF");
  // 10 * 65536 + 0 * 256 + 255 = 655615; alpha is reported separately and takes no part in this
  // number.
  EXPECT_EQ(c.value().rgb, 655615u);
  EXPECT_EQ(json_value_text(screen_color_json(c.value())),
            R"({"x":640,"y":-20,"r":10,"g":0,"b":255,"a":200,"rgb":655615,"hex":"#0A00FF","rgba":[10,0,255,200],)"
            R"("clipboard":false})");
  auto corner = pixel_color_hex(m, 2, 1);
  ASSERT_TRUE(corner.ok());
  EXPECT_EQ(corner.value().hex, "#AB00FF");
  // Reported coordinates are the monitor's physical origin plus the pixel: 640 + 2 and -20 + 1.
  EXPECT_EQ(corner.value().x, 642);
  EXPECT_EQ(corner.value().y, -19);
  // Each pair is one past the last column or row of the 3 by 2 frame.
  for (auto [x, y] : {std::pair{3u, 0u}, std::pair{0u, 2u}}) {
    auto out = pixel_color_hex(m, x, y);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Color-picker coordinates are outside the monitor bounds");
  }
  MonitorCapture truncated = m;
  // Only the alpha byte of the last pixel is lost, but a pixel needs all four of its bytes. The
  // coordinates are still in bounds, so it is the buffer check that refuses.
  truncated.frame.resize(truncated.frame.size() - 1);
  EXPECT_EQ(pixel_color_hex(truncated, 2, 1).error(), "Screen pixel buffer is incomplete");
  // 2147483646 + 1 is the largest int32, which must still be accepted.
  MonitorCapture edge = solid(2, 1, {1, 2, 3, 4}, std::numeric_limits<int32_t>::max() - 1);
  EXPECT_EQ(pixel_color_hex(edge, 1, 0).value().x, std::numeric_limits<int32_t>::max());
}

TEST(ScreenCapture, CropCopiesTheRowsOfTheRectangle) {
  MonitorCapture m;
  m.frame_width = 4;
  m.frame_height = 3;
  // Each byte holds its own offset, so the cropped bytes tell where they were copied from.
  for (uint8_t i = 0; i < 48; ++i) m.frame.push_back(i);
  auto crop = crop_frame(m, 1, 1, 2, 2);
  ASSERT_TRUE(crop.ok());
  std::vector<uint8_t> want;
  // Rows are 16 bytes long: row 1, column 1 starts at 16 + 4 = 20 and the next row at 36. Two
  // pixels make 8 bytes from each.
  for (uint8_t b : {20, 36}) for (uint8_t k = 0; k < 8; ++k) want.push_back(uint8_t(b + k));
  EXPECT_EQ(crop.value(), want);
  EXPECT_EQ(crop_frame(m, 0, 0, 4, 3).value(), m.frame);
  MonitorCapture truncated = m;
  truncated.frame.resize(47);
  // This rectangle ends at the frame's last pixel and so needs byte 47, the one cut off.
  EXPECT_EQ(crop_frame(truncated, 2, 1, 2, 2).error(), "Screen frame data is incomplete");
  MonitorCapture wide;
  wide.frame_width = std::numeric_limits<uint32_t>::max();
  // The pixel count alone fits in 64 bits, but four bytes per pixel do not. The frame is empty
  // here, so the overflow must be found before the data length is compared.
  EXPECT_EQ(crop_frame(wide, 0, 0, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max())
                .error(),
            "Capture byte count overflowed");
}

}  // namespace
}  // namespace qx
