#pragma once
// The end of a run of bytes a JSON string holds as they are (printable
// ASCII other than the quote and the backslash). The long strings of stored
// data are mostly such runs, and their scan was much of the time of a store
// or load: 64 bytes a step where the processor has AVX2, then 16 at a time
// with SSE2 (eight without it) to the stop.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QX_JSON_PLAIN_AVX2 1
#endif

namespace qx {

namespace json_plain_detail {

#if defined(QX_JSON_PLAIN_AVX2)
// As signed bytes, a control byte and a byte from 0x80 are both below 0x20.
[[gnu::target("avx2")]] inline __m256i stops32(__m256i x) {
  const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x);
  const __m256i quote = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'));
  return _mm256_or_si256(low, _mm256_or_si256(quote, backslash));
}

// The start of the first 64-byte step that holds a stop, or of the last
// part shorter than a step.
[[gnu::target("avx2")]] inline size_t clean_steps_avx2(const unsigned char* p, size_t i, size_t n) {
  while (i + 64 <= n) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(stops32(a), stops32(b))) != 0) break;
    i += 64;
  }
  return i;
}

inline bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

#if defined(__SSE2__)
inline __m128i stops16(__m128i x) {
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return _mm_or_si128(low, _mm_or_si128(quote, backslash));
}
#endif

}  // namespace json_plain_detail

inline size_t json_plain_run_end(const unsigned char* p, size_t i, size_t n) {
  using namespace json_plain_detail;
#if defined(QX_JSON_PLAIN_AVX2)
  if (n - i >= 64 && have_avx2()) i = clean_steps_avx2(p, i, n);
#endif
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const int mask = _mm_movemask_epi8(stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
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
