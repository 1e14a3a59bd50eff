#pragma once
// UTF-8 decoding shared by the source helpers and the lexer. Positions count
// one column per decoded character; a byte that does not begin a valid
// sequence counts as one character of its own, so arbitrary bytes never make
// a reader overrun or stall.
#include <cstddef>
#include <cstdint>

namespace qx::utf8 {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes the character at p[0..n) (n >= 1). Returns its byte length (>= 1) and
// stores the scalar value, or kReplacement for an invalid byte (length 1).
inline std::size_t decode(const unsigned char* p, std::size_t n, std::uint32_t& cp) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      cp = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const std::uint32_t v = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const std::uint32_t v = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                              ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        return 4;
      }
    }
  }
  cp = kReplacement;
  return 1;
}

// True for a byte sequence decode() accepted (as opposed to a lone bad byte).
inline bool valid_at(const unsigned char* p, std::size_t n) {
  std::uint32_t cp;
  const std::size_t len = decode(p, n, cp);
  return len > 1 || p[0] < 0x80;
}

// Whitespace in the Unicode sense (the White_Space property).
inline bool is_whitespace(std::uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace qx::utf8
