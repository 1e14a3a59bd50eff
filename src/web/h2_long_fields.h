#pragma once
// nghttp2's HPACK decoder refuses a name or value of more than 64 KiB with a
// COMPRESSION_ERROR for the whole connection, whatever header limit is
// configured. A client's header blocks pass through here first: a block
// holding such a string reaches nghttp2 with a placeholder in its place, and
// the string waits here until nghttp2 decodes its field, so the configured
// limit decides, as on HTTP/1.1. Every other byte passes unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qx {

// An HPACK Huffman-coded string decoded; nothing when it is malformed
// (padding longer than 7 bits or not all ones, or the end-of-string symbol).
std::optional<std::string> hpack_huffman_decode(std::string_view bytes);

struct H2LongField {
  size_t index = 0;  // the field's position in its block, 0 first
  std::optional<std::string> name, value;  // the strings replaced, decoded
};

class H2HeaderRelay {
 public:
  using Clock = std::chrono::steady_clock;
  // Blocks past `block_cap` bytes or `max_frames` frames, and anything a
  // relay cannot follow, pass unchanged from there on: nghttp2 refuses them.
  // Strings longer than `long_string` bytes (as sent) are kept aside.
  H2HeaderRelay(uint64_t block_cap, size_t max_frames, size_t long_string = kLongString)
      : block_cap_(block_cap), max_frames_(max_frames), long_string_(long_string) {}

  // The peer's bytes in; `sink` gets what nghttp2 is to read, in order
  // (views into `in` where nothing changed). Stops at the first false of `sink`.
  bool feed(std::string_view in, const std::function<bool(std::string_view)>& sink);
  // A header block is held here, not yet complete; since when.
  bool holding() const { return block_stream_ != 0; }
  Clock::time_point holding_since() const { return block_started_; }
  // The replaced fields of the block last completed for `stream`, taken once.
  std::vector<H2LongField> take(int32_t stream);

  // Well below nghttp2's own bound of 64 KiB.
  static constexpr size_t kLongString = 16384;

 private:
  bool frame(std::string_view header, std::string_view payload, const std::function<bool(std::string_view)>& sink);
  bool flush_raw(const std::function<bool(std::string_view)>& sink);

  uint64_t block_cap_;
  size_t max_frames_;
  size_t long_string_;
  bool broken_ = false;
  size_t preface_left_ = 24;
  size_t pass_left_ = 0;
  std::string head_;     // a frame header being received
  std::string payload_;  // a HEADERS or CONTINUATION payload being received
  size_t payload_len_ = 0;
  bool in_payload_ = false;
  // The block being received: its frames as they came, its fragment.
  int32_t block_stream_ = 0;
  uint8_t block_flags_ = 0;
  std::string block_priority_;
  std::string block_raw_;
  std::string block_fragment_;
  size_t block_frames_ = 0;
  Clock::time_point block_started_;
  std::unordered_map<int32_t, std::vector<H2LongField>> long_fields_;
};

}  // namespace qx
