#pragma once
// The download of an extension package from the registry: streamed into a
// fresh temporary file, hashed as it arrives, within a byte limit, with a
// progress line on a terminal (one summary line otherwise).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "io/runtime.h"
#include "value/result.h"

namespace qx {

inline constexpr uint64_t kMaxPackageDownloadBytes = 67108864;
inline constexpr int kProgressCells = 40;
inline constexpr std::chrono::milliseconds kProgressRedrawInterval{80};

using ProgressClock = std::chrono::steady_clock;

struct DownloadProgress {
  ProgressClock::time_point start;
  ProgressClock::time_point last_draw;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  size_t width = 0;
  bool drawn = false;
  bool enabled = false;
};

// Where the progress goes and what time it is; tests give their own.
struct ProgressOutput {
  std::FILE* out = stdout;
  std::function<ProgressClock::time_point()> now = [] { return ProgressClock::now(); };
};

struct DownloadedPackage {
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// "999B", "1.0KB", "1.5MB", "2.0GB": decimal units, one decimal above bytes.
std::string format_byte_size(uint64_t n);
// "[████    ] 1.5MB / 3.0MB  50%  1.0MB/s"
std::string print_progress_bar(uint64_t downloaded, uint64_t total, std::chrono::nanoseconds elapsed);
// Terminal columns of a line: code points, CSI escape sequences counting none.
size_t display_width(std::string_view text);

Result<void> redraw_progress_line(DownloadProgress& progress, ProgressClock::time_point now, std::FILE* out);
// Ends a drawn line so that an error text starts on a fresh one.
void finish_progress_line(bool drawn, std::FILE* out);
// One chunk of `n` bytes counted, redrawn when due (the first, every 80 ms, at the total).
Result<void> advance_progress(DownloadProgress& progress, uint64_t n, ProgressClock::time_point now,
                              std::FILE* out);
// The closing output: the final frame and its newline, or the one summary line.
Result<void> close_progress(DownloadProgress& progress, ProgressClock::time_point now, std::FILE* out);

// GET `url` into a new file at `temp_path` (created exclusively, never
// through a link). The caller removes the file when this fails.
asio::awaitable<Result<DownloadedPackage>> download_extension_package(std::string url, std::string temp_path,
                                                                      uint64_t declared_size,
                                                                      ProgressOutput output = {});

}  // namespace qx
