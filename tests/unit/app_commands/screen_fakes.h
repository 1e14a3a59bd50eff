/*
 * Builds capture results from plain specs, so a test knows each monitor's answers and image bytes
 * beforehand. The library turns a spec into a fresh monitor on each listing, giving it the spec's
 * index, which seeds the pixel pattern, and a reference to one shared capture counter. Errors come
 * from the library's list error or from a monitor's own failure table, looked up by query name.
 * The environment reader stands apart and answers from a map.
 */
#pragma once
// A screen-capture library that answers from a table, failing where a test
// says, and counts what it was asked.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api/screen/capture.h"

namespace qx::test {

struct FakeMonitorSpec {
  int32_t x = 0, y = 0;
  uint32_t width = 4, height = 3;
  float scale = 1.0f;
  bool primary = false;
  // The image; when frame_width is 0 it is the logical size times the scale,
  // filled with a pattern of the pixel's position.
  uint32_t frame_width = 0, frame_height = 0;
  int64_t frame_bytes = -1;  // >= 0: a frame of this many bytes instead
  std::map<std::string, std::string> failures;  // query name ("x", "capture", ...) to error text
};

// Monitor 1, pixel (2, 3), channel 0 gives 50 + 14 + 39 = 103; channel 3 adds 183, and 286 wraps
// to 30.
inline uint8_t pattern_byte(uint64_t monitor, uint32_t px, uint32_t py, int channel) {
  return uint8_t((monitor * 50 + px * 7 + py * 13 + channel * 61) & 0xff);
}

class FakeMonitor final : public ScreenMonitor {
 public:
  // The counter is held by reference, so the library that owns it must outlive its monitors.
  FakeMonitor(FakeMonitorSpec spec, uint64_t index, int& captures) : s_(std::move(spec)), index_(index), captures_(captures) {}
  Result<int32_t, std::string> x() override { return fail_or("x", s_.x); }
  Result<int32_t, std::string> y() override { return fail_or("y", s_.y); }
  Result<uint32_t, std::string> width() override { return fail_or("width", s_.width); }
  Result<uint32_t, std::string> height() override { return fail_or("height", s_.height); }
  Result<float, std::string> scale_factor() override { return fail_or("scale", s_.scale); }
  Result<bool, std::string> is_primary() override { return fail_or("primary", s_.primary); }
  Result<RgbaImage, std::string> capture() override {
    // Counted before the failure lookup, so a refused capture counts too.
    ++captures_;
    if (auto f = s_.failures.find("capture"); f != s_.failures.end()) return err(f->second);
    RgbaImage img;
    img.width = s_.frame_width ? s_.frame_width : uint32_t(std::lround(s_.width * s_.scale));
    img.height = s_.frame_height ? s_.frame_height : uint32_t(std::lround(s_.height * s_.scale));
    if (s_.frame_bytes >= 0) {
      // The size fields keep their values here, so the byte count can disagree with width x height
      // x 4.
      img.rgba.assign(size_t(s_.frame_bytes), 0);
      return img;
    }
    img.rgba.resize(size_t(img.width) * img.height * 4);
    for (uint32_t py = 0; py < img.height; ++py)
      for (uint32_t px = 0; px < img.width; ++px)
        for (int c = 0; c < 4; ++c) img.rgba[(size_t(py) * img.width + px) * 4 + c] = pattern_byte(index_, px, py, c);
    return img;
  }

 private:
  template <class T>
  Result<T, std::string> fail_or(const std::string& what, T value) {
    if (auto f = s_.failures.find(what); f != s_.failures.end()) return err(f->second);
    return value;
  }
  FakeMonitorSpec s_;
  uint64_t index_;
  int& captures_;
};

class FakeCaptureLib final : public ScreenCaptureLib {
 public:
  explicit FakeCaptureLib(std::vector<FakeMonitorSpec> specs) : specs(std::move(specs)) {}
  Result<std::vector<std::unique_ptr<ScreenMonitor>>, std::string> monitors() override {
    ++lists;
    if (list_error) return err(*list_error);
    std::vector<std::unique_ptr<ScreenMonitor>> out;
    // Specs are copied, so later edits to them reach only monitors listed afterwards.
    for (size_t i = 0; i < specs.size(); ++i) out.push_back(std::make_unique<FakeMonitor>(specs[i], i, captures));
    return out;
  }
  std::vector<FakeMonitorSpec> specs;
  std::optional<std::string> list_error;
  int lists = 0;
  int captures = 0;
};

inline EnvReader env_of(std::map<std::string, std::string> vars) {
  // Shared ownership keeps the returned C strings valid for as long as some copy of the reader
  // exists.
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

}  // namespace qx::test
