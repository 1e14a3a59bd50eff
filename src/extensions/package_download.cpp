/*
 * Streams an extension package over HTTP into a new temporary file while counting, hashing and
 * displaying what arrives. The coroutine owns one DownloadState, and the stream's callbacks work
 * on it: the response head opens the file and starts the clock, then each chunk is counted,
 * hashed, written and passed to the progress code. After the stream ends, the file is synced and
 * closed before the progress line is finished and the digest is taken. The progress functions take
 * the time and output as arguments and keep their state in DownloadProgress. Failure leaves the
 * partial file in place, but the descriptor is closed and a drawn line is ended.
 */
#include "extensions/package_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <optional>

#include "libs/crypto/digest.h"
#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_stream.h"
#include "value/os_error.h"

namespace qx {

namespace {

std::string one_decimal(double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%s", value, unit);
  return buf;
}

bool write_text(std::FILE* out, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

std::string errno_text(int e) { return os_error_text(e); }

constexpr char kSizeExceeded[] = "Downloaded extension package size exceeds 67108864 bytes";

}  // namespace

// The unit is chosen from the exact count and the rounding comes afterwards, so 999999 prints as
// `1000.0KB`, not `1.0MB`.
std::string format_byte_size(uint64_t n) {
  if (n < 1000) return std::to_string(n) + "B";
  const double d = static_cast<double>(n);
  if (n < 1000000) return one_decimal(d / 1000.0, "KB");
  if (n < 1000000000) return one_decimal(d / 1000000.0, "MB");
  return one_decimal(d / 1000000000.0, "GB");
}

// For 1500000 of 3000000 bytes after 1.5 seconds, 20 of the 40 cells are filled, the percentage is
// 50 and the rate is 1500000 * 1000 / 1500, shown as `1.0MB/s`. A zero total gives a full bar at
// 100%. Bar and percentage are capped at the total, but the byte count is printed as it is. The
// products are 128 bits wide so that large counts cannot overflow, and time is at least 1 ms so
// that the rate never divides by zero.
std::string print_progress_bar(uint64_t downloaded, uint64_t total, std::chrono::nanoseconds elapsed) {
  uint64_t filled = kProgressCells, percent = 100;
  if (total != 0) {
    const unsigned __int128 m = std::min(downloaded, total);
    filled = static_cast<uint64_t>(m * kProgressCells / total);
    percent = static_cast<uint64_t>(m * 100 / total);
  }
  const auto nanos = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  const uint64_t millis = std::max<uint64_t>((nanos / 1000000000) * 1000 + (nanos % 1000000000) / 1000000, 1);
  const unsigned __int128 rate_wide = static_cast<unsigned __int128>(downloaded) * 1000 / millis;
  const uint64_t rate = rate_wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate_wide);
  std::string text = "[";
  for (uint64_t i = 0; i < filled; ++i) text += "\u2588";
  text.append(static_cast<size_t>(kProgressCells - filled), ' ');
  text += "] " + format_byte_size(downloaded) + " / " + format_byte_size(total) + "  " + std::to_string(percent) +
          "%  " + format_byte_size(rate) + "/s";
  return text;
}

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The inner loop stops on the final byte and the outer ++i steps past it. A sequence cut off
    // by the end of the text simply ends the count.
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // CSI: parameter and intermediate bytes up to a final byte 0x40..0x7E.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    if ((c & 0xc0) != 0x80) ++width;  // a lead byte starts a code point
  }
  return width;
}

Result<void> redraw_progress_line(DownloadProgress& progress, ProgressClock::time_point now, std::FILE* out) {
  const std::string text = print_progress_bar(progress.downloaded, progress.total, now - progress.start);
  const size_t width = display_width(text);
  std::string line = "\r" + text;
  // The carriage return overwrites the old line without erasing it. If the last frame had 62
  // columns and this one has 59, three spaces wipe out the leftover characters.
  if (progress.width > width) line.append(progress.width - width, ' ');
  const bool written = write_text(out, line);
  if (std::fflush(out) != 0 || !written || std::ferror(out))
    return err("Failed to refresh download progress: " + errno_text(errno ? errno : EIO));
  // Updated only once the frame is written. The width kept is that of the text without its
  // padding, so the padding does not carry over into later frames.
  progress.width = width;
  progress.last_draw = now;
  progress.drawn = true;
  return {};
}

void finish_progress_line(bool drawn, std::FILE* out) {
  if (!drawn) return;
  (void)write_text(out, "\n");
  (void)std::fflush(out);
}

Result<void> advance_progress(DownloadProgress& progress, uint64_t n, ProgressClock::time_point now,
                              std::FILE* out) {
  // Tested before adding, because an unsigned sum would wrap silently. Bytes are counted even when
  // drawing is off, since the closing summary line needs them.
  if (progress.downloaded > UINT64_MAX - n) return err("Extension package download progress size overflow");
  progress.downloaded += n;
  if (!progress.enabled) return {};
  if (!progress.drawn || now - progress.last_draw >= kProgressRedrawInterval || progress.downloaded >= progress.total)
    return redraw_progress_line(progress, now, out);
  return {};
}

Result<void> close_progress(DownloadProgress& progress, ProgressClock::time_point now, std::FILE* out) {
  if (progress.enabled) {
    // If the last chunk reached the total, advance_progress has already drawn the final frame.
    // Otherwise, as with a body shorter than declared or with no chunks, it is drawn now.
    if (!(progress.drawn && progress.downloaded >= progress.total))
      QX_TRY_VOID(redraw_progress_line(progress, now, out));
    finish_progress_line(true, out);
    return {};
  }
  (void)write_text(out, print_progress_bar(progress.downloaded, progress.total, now - progress.start) + "\n");
  (void)std::fflush(out);
  return {};
}

namespace {

// What the callbacks fill in, in the download's frame; the callbacks never
// run once the stream's awaitable has ended.
struct DownloadState {
  DownloadState(const std::string& u, const std::string& p, ProgressOutput& o) : url(u), path(p), output(o) {}
  const std::string& url;
  const std::string& path;
  ProgressOutput& output;
  int fd = -1;
  uint64_t count = 0;
  DigestStream digest{DigestKind::Sha256};
  DownloadProgress progress;
  bool line_open = false;

  // Runs on every way out of the coroutine, so fd must be -1 once closed and line_open false once
  // the newline is written; otherwise either would be done twice.
  ~DownloadState() {
    // A download given up (its time limit) ends a drawn line here.
    if (line_open) finish_progress_line(progress.drawn, output.out);
    if (fd >= 0) ::close(fd);
  }

  void end_line() {
    if (line_open) finish_progress_line(progress.drawn, output.out);
    line_open = false;
  }

  Result<void> head(const HttpStreamHead& h) {
    if (h.status < 200 || h.status > 299)
      return err("Extension package download `" + redact_url(url) + "` returned HTTP " + std::to_string(h.status));
    // The length header may be absent, so this is only an early refusal; chunk() enforces the
    // limit on the bytes received. Both tests come before the open, so a refused response creates
    // no file.
    if (h.content_length && *h.content_length > kMaxPackageDownloadBytes) return err(std::string(kSizeExceeded));
    // Exclusive and not through a link: the stale file was removed before,
    // so anything found here was put there by someone else.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err("Failed to create temporary extension package `" + path + "`: " + errno_text(errno));
    const auto now = output.now();
    progress.start = progress.last_draw = now;
    progress.enabled = ::isatty(::fileno(output.out)) == 1;
    line_open = progress.enabled;
    return {};
  }

  Result<void> chunk(std::string_view data) {
    if (count > UINT64_MAX - data.size()) return err("Extension package download size overflow");
    count += data.size();
    // Checked before hashing and writing, so the chunk that crosses the limit never reaches the
    // file.
    if (count > kMaxPackageDownloadBytes) {
      end_line();
      return err(std::string(kSizeExceeded));
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    digest.update({bytes, data.size()});
    // write may take only part of the data: if 4096 of 8192 bytes are accepted, the next call
    // starts at offset 4096. A result of zero is treated as an I/O error, since retrying it could
    // loop forever.
    for (size_t done = 0; done < data.size();) {
      const ssize_t w = ::write(fd, bytes + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int e = w < 0 ? errno : EIO;
        end_line();
        return err("Failed to write temporary extension package: " + errno_text(e));
      }
      done += static_cast<size_t>(w);
    }
    return advance_progress(progress, data.size(), output.now(), output.out);
  }
};

}  // namespace

// The strings are taken by value so that they live in the coroutine frame, where DownloadState
// refers to them across suspensions. declared_size only sets the progress total; it is not
// compared with the received count, which is returned for the caller to use.
asio::awaitable<Result<DownloadedPackage>> download_extension_package(std::string url, std::string temp_path,
                                                                      uint64_t declared_size, ProgressOutput output) {
  DownloadState state{url, temp_path, output};
  state.progress.total = declared_size;
  HttpStreamHandler handler;
  handler.on_head = [&state](const HttpStreamHead& h) { return state.head(h); };
  handler.on_chunk = [&state](std::string_view data) { return state.chunk(data); };
  // Bound to a name first: a temporary inside co_await is miscompiled by GCC 12.
  auto stream = http_get_stream(url, std::move(handler), 3600000);
  Result<HttpStreamHead, HttpStreamError> got = co_await std::move(stream);
  if (!got) {
    HttpStreamError e = std::move(got).error();
    switch (e.kind) {
      case HttpStreamError::Kind::Client: co_return err("Failed to create HTTP client: " + e.text);
      case HttpStreamError::Kind::Request:
        co_return err("Failed to download extension package `" + redact_url(url) + "`: " + e.text);
      case HttpStreamError::Kind::Body:
        state.end_line();
        co_return err("Failed to read extension package download stream: " + e.text);
      case HttpStreamError::Kind::Stopped: state.end_line(); co_return err(std::move(e.text));
    }
  }
  // Write errors can surface as late as sync or close, so both are checked, and the sync error
  // wins if both fail.
  int e = ::fdatasync(state.fd) != 0 ? errno : 0;
  if (::close(state.fd) != 0 && e == 0) e = errno;
  state.fd = -1;
  if (e != 0) {
    state.end_line();
    co_return err("Failed to flush temporary extension package: " + errno_text(e));
  }
  // Cleared first because close_progress writes the closing newline itself; left set, the
  // destructor would add a second one.
  state.line_open = false;
  if (Result<void> closed = close_progress(state.progress, output.now(), output.out); !closed)
    co_return err(std::move(closed).error());
  Result<Digest> digest = state.digest.finish();
  if (!digest) co_return err(std::move(digest).error());
  co_return DownloadedPackage{state.count, digest_hex(*digest)};
}

}  // namespace qx
