#pragma once
// The end of a run of bytes a JSON string holds as they are (printable
// ASCII other than the quote and the backslash), 16 bytes at a time where
// the processor has SSE2, else eight: the long strings of stored data are
// mostly such runs, and their scan was most of the time of a store or load.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {

#if defined(__SSE2__)
namespace json_plain_detail {

// A mask with a bit set for each byte of `x` that stops the run: as signed
// bytes, a control byte and a byte from 0x80 are both below 0x20.
inline __m128i stops(__m128i x) {
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return _mm_or_si128(low, _mm_or_si128(quote, backslash));
}

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace json_plain_detail
#endif

inline size_t json_plain_run_end(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  using namespace json_plain_detail;
  // 64 bytes a step while none stops, then the 16 that holds the stop.
  while (i + 64 <= n) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(load(p + i)), stops(load(p + i + 16))),
                                     _mm_or_si128(stops(load(p + i + 32)), stops(load(p + i + 48))));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    const int mask = _mm_movemask_epi8(stops(load(p + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    // A control byte, a byte from 0x80, a quote or a backslash stops the run.
    const uint64_t stop = ((x - 0x20 * kOnes) & ~x) | x | has_zero(x ^ ('"' * kOnes)) | has_zero(x ^ ('\\' * kOnes));
    if (stop & kHigh) break;
    i += 8;
  }
#endif
  while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

}  // namespace qx
