/*
 * Turns script values into bytes and bytes into hexadecimal or Base64 text and back, under one
 * process-wide size limit. The limit is read from the environment on first use and kept, and the
 * conversions and both decoders pass their sizes through the same check. Value conversion borrows
 * the storage of strings and byte values where it can and builds a vector otherwise. Hexadecimal
 * decoding validates the whole text before it allocates, while Base64 decoding checks the size of
 * the finished result. Failures travel back as message texts in a Result.
 */
#include "vm/bytes_codec.h"

#include <cstdlib>
#include <cstring>

#include "task/env_overrides.h"
#include "value/utf8.h"
#include "vm/text_util.h"

namespace qx {

// ---- the limit -------------------------------------------------------------------

Result<std::optional<std::string>> read_bytes_limit_setting() {
  // Made from a literal, so data() is null-terminated, as getenv requires.
  constexpr std::string_view kName = "QX_BYTES_LIMIT";
  if (std::optional<std::string> text = get_env_var(kName)) return text;
  // get_env_var gives nothing for a value that is not UTF-8; this setting
  // names that fault, unless a script override removed the variable.
  const char* raw = std::getenv(kName.data());
  if (!raw || utf8_valid(raw)) return std::optional<std::string>();
  if (auto entries = env_overrides_entries())
    for (const auto& [name, value] : *entries)
      if (name == kName) return std::optional<std::string>();
  return err(std::string("failed to read QX_BYTES_LIMIT: the value is not valid Unicode"));
}

// Surrounding white space, one leading '+' and leading zeros are accepted, so " +016 " gives 16. A
// minus sign or a number too large for 64 bits is reported as not an integer; 0 parses and then
// fails the range check.
Result<uint64_t> parse_bytes_limit(std::optional<std::string_view> text) {
  if (!text) return kBytesLimitDefault;
  std::string_view t = trim_unicode_space(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint64_t n = 0;
  bool ok = !t.empty();
  for (char c : t) {
    // The digit test comes first, so c - '0' is never negative in the addition. With n at 25 and c
    // '6', n becomes 250 and then 256.
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      ok = false;
      break;
    }
  }
  if (!ok) return err("QX_BYTES_LIMIT must be an integer, currently `" + std::string(*text) + "`");
  if (n < 1 || n > kBytesLimitMax)
    return err("QX_BYTES_LIMIT must be between 1..=" + std::to_string(kBytesLimitMax) + ", currently " +
               std::to_string(n));
  return n;
}

Result<uint64_t> bytes_limit() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // failure is stored like a success, so changing the variable after the first call has no effect.
  static const Result<uint64_t> limit = []() -> Result<uint64_t> {
    Result<std::optional<std::string>> text = read_bytes_limit_setting();
    if (!text) return err(std::move(text).error());
    const std::optional<std::string>& t = text.value();
    return parse_bytes_limit(t ? std::optional<std::string_view>(*t) : std::nullopt);
  }();
  return limit;
}

// A length equal to the limit passes. A bad setting fails every check, even for length 0.
Result<void> check_bytes_limit(std::string_view operation, uint64_t length) {
  Result<uint64_t> limit = bytes_limit();
  if (!limit) return err(limit.error());
  if (length > limit.value())
    return err(std::string(operation) + ": byte length " + std::to_string(length) + " exceeds QX_BYTES_LIMIT " +
               std::to_string(limit.value()));
  return {};
}

// ---- values to bytes and back ------------------------------------------------------

namespace {

std::span<const uint8_t> text_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// A borrowed result points into `value`, so the caller must keep that value alive and unchanged
// while it uses the view.
Result<ByteView> value_to_bytes(const Value& value, std::string_view operation) {
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Empty:
      return ByteView();
    case Kind::Bytes:
      return ByteView::borrowed(value.as_bytes());
    case Kind::String: {
      const std::string_view s = value.as_string();
      QX_TRY_VOID(check_bytes_limit(operation, s.size()));
      return ByteView::borrowed(text_span(s));
    }
    case Kind::Array: {
      const std::vector<Value>& items = value.as_array().items;
      // The element count is the output size, so an oversized array is refused before the reserve.
      QX_TRY_VOID(check_bytes_limit(operation, items.size()));
      std::vector<uint8_t> out;
      out.reserve(items.size());
      for (const Value& item : items) {
        const int64_t b = item.to_i64();
        // One element outside 0 to 255 fails the whole conversion; nothing is truncated to a byte.
        if (b < 0 || b > 255) return err(std::string(operation) + ": invalid byte `" + std::to_string(b) + "`");
        out.push_back(static_cast<uint8_t>(b));
      }
      return ByteView::owned(std::move(out));
    }
    default: {
      const std::string s = value.to_string();
      QX_TRY_VOID(check_bytes_limit(operation, s.size()));
      // The display text is a local string, so its bytes are copied; a borrowed view would dangle
      // on return.
      return ByteView::owned(std::vector<uint8_t>(s.begin(), s.end()));
    }
  }
}

Result<std::vector<uint8_t>> value_to_bytes_or_error(const Value& value, std::string_view operation) {
  Result<ByteView> view = value_to_bytes(value, operation);
  if (!view) return err(std::move(view).error());
  // An owned buffer is moved out and a borrowed one copied, so the vector no longer depends on
  // `value`.
  return std::move(view).value().take();
}

Result<Value> bytes_to_value(std::vector<uint8_t> data) {
  QX_TRY_VOID(check_bytes_limit("bytes", data.size()));
  return Value::bytes(std::move(data));
}

// ---- hexadecimal ----------------------------------------------------------------

Result<void> check_hex_size(std::string_view operation, std::size_t bytes, std::size_t separator) {
  // Zero bytes produce no text, and bytes - 1 below would wrap around.
  if (bytes == 0) return {};
  // 2 digits per byte plus bytes - 1 separators, computed without overflow.
  const std::size_t limit = text::kMaxStringBytes;
  if (bytes > limit / 2) return err(text::too_large_message(operation));
  const std::size_t rest = limit - bytes * 2;
  // Division avoids the overflow that multiplying could cause. If the limit were 10, 3 bytes would
  // leave 4 characters for 2 gaps: a separator of 2 fits exactly, one of 3 is refused.
  if (separator != 0 && bytes - 1 > rest / separator) return err(text::too_large_message(operation));
  return {};
}

// The size is computed without an overflow check, which is what check_hex_size provides
// beforehand. Bytes 0x0a and 0xff with ":" take 4 + 1 characters and give "0a:ff".
std::string bytes_to_hex(std::span<const uint8_t> data, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (data.empty()) return {};
  std::string out(data.size() * 2 + separator.size() * (data.size() - 1), '\0');
  char* o = out.data();
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && !separator.empty()) {
      std::memcpy(o, separator.data(), separator.size());
      o += separator.size();
    }
    *o++ = kDigits[data[i] >> 4];
    *o++ = kDigits[data[i] & 15];
  }
  return out;
}

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool hex_separator(unsigned char c) {
  return c == ',' || c == '-' || c == ':' || c == '_' || c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

Result<std::vector<uint8_t>> hex_decode_value(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // First pass: check every character and count the digits, so the limit is
  // checked before anything is allocated.
  size_t digits = 0;
  bool plain = true;  // digits only: the second pass needs no skipping
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (hex_digit(c) >= 0) {
      ++digits;
      ++i;
      continue;
    }
    plain = false;
    if (c < 0x80) {
      if (!hex_separator(c)) return err(std::string("bytes: invalid hex character `") + static_cast<char>(c) + "`");
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const int len = utf8_decode(p + i, n - i, &cp);
    // A negative length marks a malformed sequence; its magnitude is the number of bytes quoted in
    // the message.
    const size_t width = static_cast<size_t>(len < 0 ? -len : len);
    if (len < 0 || !is_unicode_space(cp))
      return err("bytes: invalid hex character `" + std::string(text.substr(i, width)) + "`");
    i += width;
  }
  if (digits % 2 != 0) return err("bytes: hex length must be even");
  QX_TRY_VOID(check_bytes_limit("bytes", digits / 2));
  std::vector<uint8_t> out(digits / 2);
  if (plain) {
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(hex_digit(p[2 * i]) << 4 | hex_digit(p[2 * i + 1]));
    return out;
  }
  size_t k = 0;
  // Holds the first digit of a pair until the second arrives, or -1 between pairs. Separators may
  // even split a pair: "4:1" stores 4, skips the colon and writes 0x41.
  int high = -1;
  for (size_t i = 0; i < n; ++i) {
    const int d = hex_digit(p[i]);
    // Bytes of a multi-byte character are all 0x80 or above, so none can pass for a digit. The
    // first pass has already rejected everything but digits and separators.
    if (d < 0) continue;  // a separator, or a byte of a white-space character
    if (high < 0) {
      high = d;
    } else {
      // The digit count is even and sized `out`, so k stays in range and no half pair is left
      // over.
      out[k++] = static_cast<uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  return out;
}

// ---- Base64 ---------------------------------------------------------------------

namespace {

// Integers other than 1, 2 and 3 select the standard engine instead of failing.
Base64Engine engine_for_integer(int64_t n) {
  switch (n) {
    case 1: return Base64Engine::StandardNoPad;
    case 2: return Base64Engine::UrlSafe;
    case 3: return Base64Engine::UrlSafeNoPad;
    default: return Base64Engine::Standard;
  }
}

// Names match exactly, including case; an unknown name falls back to the standard engine.
Base64Engine engine_for_name(std::string_view s) {
  if (s == "standard_no_pad" || s == "no_pad") return Base64Engine::StandardNoPad;
  if (s == "url_safe") return Base64Engine::UrlSafe;
  if (s == "url_safe_no_pad") return Base64Engine::UrlSafeNoPad;
  return Base64Engine::Standard;
}

Result<std::vector<uint8_t>> base64_decode_engine(std::string_view text, Base64Engine engine) {
  Result<std::vector<uint8_t>> out = base64_decode(text, engine);
  if (!out) return err("bytes: base64 decoding failed: " + std::move(out).error());
  // The limit applies to the decoded bytes, not to the longer Base64 text.
  QX_TRY_VOID(check_bytes_limit("bytes", out.value().size()));
  return out;
}

}  // namespace

Base64Engine base64_engine_for_option(const Value* option) {
  if (!option) return Base64Engine::Standard;
  // A string is looked up only as a name, so "2" selects the standard engine while the integer 2
  // selects UrlSafe.
  if (option->is_string()) return engine_for_name(option->as_string());
  return engine_for_integer(option->to_i64());
}

Base64Engine base64_engine_for_number(const Value* option) {
  return option ? engine_for_integer(option->to_i64()) : Base64Engine::Standard;
}

std::string base64_encode_with(std::span<const uint8_t> data, const Value* option) {
  return base64_encode(data, base64_engine_for_option(option));
}

Result<std::vector<uint8_t>> base64_decode_value(std::string_view text, const Value* option) {
  return base64_decode_engine(text, base64_engine_for_option(option));
}

Result<std::vector<uint8_t>> base64_decode_with_option(std::string_view text, std::optional<std::string_view> option) {
  return base64_decode_engine(text, option ? engine_for_name(*option) : Base64Engine::Standard);
}

}  // namespace qx
