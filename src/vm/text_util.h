#pragma once
// UTF-8 text helpers shared by the string methods and the regular expressions.
//
// Character positions count Unicode scalar values. A byte that does not begin
// a valid UTF-8 sequence counts as one character of its own (as in
// source/utf8.h), so malformed text never makes a walker overrun or stall.
//
// Every search here is linear in the text (plus the needle): texts and needles
// can come straight from web requests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "value/value.h"

namespace qx::text {

inline constexpr std::size_t npos = std::string_view::npos;

// Largest text a string or regex method builds: a result past it (a huge
// repeat count, a replace_all that multiplies a long replacement) is refused
// with a message instead of exhausting memory.
inline constexpr std::size_t kMaxStringBytes = std::size_t{1} << 30;
// "{op}: result would be larger than {limit} bytes".
std::string too_large_message(std::string_view op, std::size_t limit = kMaxStringBytes);

// True when every byte is below 0x80 (characters and bytes then coincide).
bool is_ascii(std::string_view s) noexcept;

// Byte length (>= 1) of the character starting at byte `pos` (< s.size()).
std::size_t char_len_at(std::string_view s, std::size_t pos) noexcept;
// The scalar value of the character at byte `pos` (U+FFFD for a malformed byte).
std::uint32_t char_at(std::string_view s, std::size_t pos) noexcept;
// Number of characters.
std::size_t char_count(std::string_view s) noexcept;
// Byte offset where character `index` starts; s.size() when index >= count.
std::size_t char_to_byte(std::string_view s, std::size_t index) noexcept;

std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
inline std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

// First occurrence of `needle` at or after byte `from`, or npos. The empty
// needle is found at `from` (when from <= size).
std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0) noexcept;
// Last occurrence of `needle`, or npos; the empty needle is found at hay.size().
std::size_t rfind(std::string_view hay, std::string_view needle);

// Unicode default (locale-independent) full case conversion, appended to `out`.
// A capital sigma lowers to the final form at the end of a word.
void append_lowercase(std::string& out, std::string_view s);
void append_uppercase(std::string& out, std::string_view s);

// The display text of argument `i` (Value::to_string), without copying the
// bytes of a String; absent when there are not that many arguments.
class ArgText {
 public:
  ArgText(std::span<const Value> args, std::size_t i) {
    if (i >= args.size()) return;
    present_ = true;
    if (args[i].is_string()) {
      view_ = args[i].as_string();
    } else {
      owned_ = args[i].to_string();
      view_ = owned_;
    }
  }
  ArgText(const ArgText&) = delete;
  ArgText& operator=(const ArgText&) = delete;
  bool present() const noexcept { return present_; }
  std::string_view view() const noexcept { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
  bool present_ = false;
};

}  // namespace qx::text
