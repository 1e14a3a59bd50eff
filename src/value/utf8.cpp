/*
 * One strict decoder drives validation, error text, lossy repair and trimming. It returns a
 * positive length for a good sequence and a negative one for a bad one, and callers advance by its
 * magnitude, which is at least 1, so their loops make progress. Validation adds a fast path for
 * ASCII runs, and repair runs validation first so that good text is copied in one piece.
 */
#include "value/utf8.h"

#include <cstdint>
#include <cstring>

namespace qx {

// The lead byte fixes the width, its payload bits and the range of the second byte; later bytes
// add six bits each. *cp is written only on success.
int utf8_decode(const unsigned char* p, size_t n, uint32_t* cp) noexcept {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int width;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t c;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    c = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // Keeps the result at or below U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < width; ++k) {
    if (static_cast<size_t>(k) >= n) return -k;
    const unsigned b = p[k];
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so decoding resumes on it: E2 82 41 returns -2 and the
    // 'A' survives.
    if (b < l || b > h) return -k;
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return width;
}

std::string utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const int n = utf8_decode(p + i, s.size() - i, &cp);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    // A sequence cut off by the end of the text is incomplete, not invalid.
    if (i + static_cast<size_t>(-n) >= s.size() && p[i] >= 0xC2 && p[i] <= 0xF4)
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " + std::to_string(i);
  }
  return {};
}

bool utf8_valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    // Runs of ASCII, 16 bytes a step: large texts (a child's output) are mostly that.
    while (n - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      // A set top bit in any of the 16 bytes means non-ASCII; the code below then moves on by one
      // character before this loop is tried again.
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    int r = utf8_decode(p + i, n - i, &cp);
    if (r < 0) return false;
    i += static_cast<size_t>(r);
  }
  return true;
}

// Picks the shortest form for `cp` and does no range check, so the caller must pass a valid scalar
// value. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    uint32_t cp;
    int r = utf8_decode(p + i, n - i, &cp);
    if (r > 0) {
      out.append(s.data() + i, static_cast<size_t>(r));
      i += static_cast<size_t>(r);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-r);
    }
  }
  return out;
}

bool is_unicode_space(uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e) {
    uint32_t cp;
    int r = utf8_decode(p + b, e - b, &cp);
    if (r <= 0 || !is_unicode_space(cp)) break;
    b += static_cast<size_t>(r);
  }
  while (e > b) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    uint32_t cp;
    int r = utf8_decode(p + start, e - start, &cp);
    // The length must match exactly: in "A" followed by a stray 0x80 the step back lands on 'A',
    // which decodes as 1 byte of 2, so trimming stops.
    if (r <= 0 || static_cast<size_t>(r) != e - start || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace qx
