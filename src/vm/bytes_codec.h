#pragma once
// Byte strings: the process-wide byte limit, conversions of script values to
// bytes, and the hexadecimal and Base64 encodings. Every failure is a message
// that opens with the operation name it was given. Any thread may call these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/base64.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

inline constexpr uint64_t kBytesLimitDefault = 16777216;
inline constexpr uint64_t kBytesLimitMax = 67108864;

// ---- the limit -------------------------------------------------------------------

// The text of QX_BYTES_LIMIT through the environment overrides (absent when
// unset), or "failed to read QX_BYTES_LIMIT: {}" when it is not valid UTF-8.
Result<std::optional<std::string>> read_bytes_limit_setting();
// QX_BYTES_LIMIT, read once per process: the limit, or the stored text of a bad setting.
Result<uint64_t> bytes_limit();
// The same reading of a setting text (absent = unset), for tests.
Result<uint64_t> parse_bytes_limit(std::optional<std::string_view> text);
// "{operation}: byte length {} exceeds QX_BYTES_LIMIT {}"; a bad setting's text.
Result<void> check_bytes_limit(std::string_view operation, uint64_t length);

// ---- values to bytes and back ------------------------------------------------------

// The bytes of a conversion: borrowed from the storage of a String or Bytes
// value (valid while that value lives), or owned. Callers that keep the
// bytes take them with `take`.
class ByteView {
 public:
  ByteView() = default;
  static ByteView borrowed(std::span<const uint8_t> bytes) {
    ByteView v;
    v.view_ = bytes;
    return v;
  }
  static ByteView owned(std::vector<uint8_t> bytes) {
    ByteView v;
    v.owned_ = std::move(bytes);
    v.owning_ = true;
    return v;
  }
  ByteView(ByteView&& other) noexcept { *this = std::move(other); }
  ByteView& operator=(ByteView&& other) noexcept {
    owning_ = other.owning_;
    owned_ = std::move(other.owned_);
    view_ = other.view_;
    return *this;
  }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  std::span<const uint8_t> bytes() const noexcept { return owning_ ? std::span<const uint8_t>(owned_) : view_; }
  const uint8_t* data() const noexcept { return bytes().data(); }
  size_t size() const noexcept { return bytes().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  bool is_borrowed() const noexcept { return !owning_; }
  // The bytes as a vector of their own (moved out when owned, else copied).
  std::vector<uint8_t> take() && {
    if (owning_) return std::move(owned_);
    return std::vector<uint8_t>(view_.begin(), view_.end());
  }

 private:
  bool owning_ = false;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};

// The bytes of a value: Null and Empty none, String its UTF-8 bytes, Bytes
// its bytes (unchecked), Array one byte per element (0..=255, the count
// checked first), anything else its display text. Texts pass
// check_bytes_limit under `operation`.
Result<ByteView> value_to_bytes(const Value& value, std::string_view operation);
// The same, as a vector of its own.
Result<std::vector<uint8_t>> value_to_bytes_or_error(const Value& value, std::string_view operation);
// check_bytes_limit under "bytes", then a Bytes value over the vector.
Result<Value> bytes_to_value(std::vector<uint8_t> data);

// ---- hexadecimal ----------------------------------------------------------------

std::string bytes_to_hex(std::span<const uint8_t> data, std::string_view separator);
// A separator multiplies the text by the byte count: refuses, under
// `operation`, a hexadecimal text longer than the largest string a method builds.
Result<void> check_hex_size(std::string_view operation, std::size_t bytes, std::size_t separator);
// Hex digits in pairs; Unicode white space and ",-:_" between them are skipped.
Result<std::vector<uint8_t>> hex_decode_value(std::string_view text);

// ---- Base64 (value/base64.h has the engines) --------------------------------------

// Absent: standard; a String by name; other kinds by their integer reading.
Base64Engine base64_engine_for_option(const Value* option);
// By the integer reading alone (absent: standard).
Base64Engine base64_engine_for_number(const Value* option);
std::string base64_encode_with(std::span<const uint8_t> data, const Value* option);
// Decoding for the bytes built-in: "bytes: base64 decoding failed: {}", then
// check_bytes_limit under "bytes".
Result<std::vector<uint8_t>> base64_decode_value(std::string_view text, const Value* option);
Result<std::vector<uint8_t>> base64_decode_with_option(std::string_view text, std::optional<std::string_view> option);

}  // namespace qx
