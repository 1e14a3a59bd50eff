#include "vm/bytes_codec.h"

#include <cstdlib>
#include <mutex>

#include "vm/text_util.h"

namespace qx {

Result<uint64_t> parse_bytes_limit(std::optional<std::string_view> text) {
  if (!text) return kBytesLimitDefault;
  std::string_view t = *text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint64_t n = 0;
  bool ok = !t.empty();
  for (char c : t) {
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
  static const Result<uint64_t> limit = [] {
    const char* env = std::getenv("QX_BYTES_LIMIT");
    return parse_bytes_limit(env ? std::optional<std::string_view>(env) : std::nullopt);
  }();
  return limit;
}

Result<void> check_bytes_limit(std::string_view operation, uint64_t length) {
  Result<uint64_t> limit = bytes_limit();
  if (!limit) return err(limit.error());
  if (length > limit.value())
    return err(std::string(operation) + ": byte length " + std::to_string(length) + " exceeds QX_BYTES_LIMIT " +
               std::to_string(limit.value()));
  return {};
}

Result<std::vector<uint8_t>> value_to_bytes(const Value& value, std::string_view operation) {
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Empty:
      return std::vector<uint8_t>{};
    case Kind::Bytes:
      return value.as_bytes();
    case Kind::Array: {
      const std::vector<Value>& items = value.as_array().items;
      QX_TRY_VOID(check_bytes_limit(operation, items.size()));
      std::vector<uint8_t> out;
      out.reserve(items.size());
      for (const Value& item : items) {
        const int64_t b = item.to_i64();
        if (b < 0 || b > 255) return err(std::string(operation) + ": invalid byte `" + std::to_string(b) + "`");
        out.push_back(static_cast<uint8_t>(b));
      }
      return out;
    }
    case Kind::String: {
      std::string_view s = value.as_string();
      QX_TRY_VOID(check_bytes_limit(operation, s.size()));
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    default: {
      const std::string s = value.to_string();
      QX_TRY_VOID(check_bytes_limit(operation, s.size()));
      return std::vector<uint8_t>(s.begin(), s.end());
    }
  }
}

Result<Value> bytes_to_value(std::vector<uint8_t> data) {
  QX_TRY_VOID(check_bytes_limit("bytes", data.size()));
  return Value::bytes(std::move(data));
}

Result<void> check_hex_size(std::string_view operation, std::size_t bytes, std::size_t separator) {
  if (bytes == 0) return {};
  // 2 digits per byte plus bytes - 1 separators, computed without overflow.
  const std::size_t limit = text::kMaxStringBytes;
  if (bytes > limit / 2) return err(text::too_large_message(operation));
  const std::size_t rest = limit - bytes * 2;
  if (separator != 0 && bytes - 1 > rest / separator) return err(text::too_large_message(operation));
  return {};
}

std::string bytes_to_hex(std::span<const uint8_t> data, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (data.empty()) return out;
  out.reserve(data.size() * (2 + separator.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += separator;
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

namespace {

bool engine_pads(Base64Engine e) { return e == Base64Engine::Standard || e == Base64Engine::UrlSafe; }
bool engine_url(Base64Engine e) { return e == Base64Engine::UrlSafe || e == Base64Engine::UrlSafeNoPad; }

Base64Engine engine_for_integer(int64_t n) {
  switch (n) {
    case 1: return Base64Engine::StandardNoPad;
    case 2: return Base64Engine::UrlSafe;
    case 3: return Base64Engine::UrlSafeNoPad;
    default: return Base64Engine::Standard;
  }
}

}  // namespace

Base64Engine base64_engine_for_option(const Value* option) {
  if (!option) return Base64Engine::Standard;
  if (option->is_string()) {
    const std::string_view s = option->as_string();
    if (s == "standard_no_pad" || s == "no_pad") return Base64Engine::StandardNoPad;
    if (s == "url_safe") return Base64Engine::UrlSafe;
    if (s == "url_safe_no_pad") return Base64Engine::UrlSafeNoPad;
    return Base64Engine::Standard;
  }
  return engine_for_integer(option->to_i64());
}

Base64Engine base64_engine_for_number(const Value* option) {
  return option ? engine_for_integer(option->to_i64()) : Base64Engine::Standard;
}

std::string base64_encode(std::span<const uint8_t> data, Base64Engine engine) {
  const char* alphabet = engine_url(engine) ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const bool pad = engine_pads(engine);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t w = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[(w >> 18) & 63];
    out += alphabet[(w >> 12) & 63];
    out += alphabet[(w >> 6) & 63];
    out += alphabet[w & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t w = uint32_t(data[i]) << 16;
    out += alphabet[(w >> 18) & 63];
    out += alphabet[(w >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t w = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += alphabet[(w >> 18) & 63];
    out += alphabet[(w >> 12) & 63];
    out += alphabet[(w >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string base64_encode_with(std::span<const uint8_t> data, const Value* option) {
  return base64_encode(data, base64_engine_for_option(option));
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Engine engine) {
  const bool url = engine_url(engine);
  auto symbol = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const size_t padding = text.size() - body;
  for (size_t i = 0; i < body; ++i) {
    if (symbol(text[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      return err("invalid symbol " + std::to_string(c) + " at offset " + std::to_string(i));
    }
  }
  if (body % 4 == 1) return err("invalid input length");
  const size_t expected_pad = body % 4 == 0 ? 0 : 4 - body % 4;
  if (engine_pads(engine)) {
    if (padding != expected_pad) return err("invalid padding");
  } else if (padding != 0) {
    return err("invalid padding");
  }
  std::vector<uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return err("invalid last symbol " + std::to_string(static_cast<unsigned char>(text[body - 1])) + " at offset " +
               std::to_string(body - 1));
  return out;
}

}  // namespace qx
