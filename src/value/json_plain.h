#pragma once
// The end of a run of bytes a JSON string holds as they are (printable
// ASCII other than the quote and the backslash), eight bytes at a time: the
// long strings of stored data are mostly such runs.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

inline size_t json_plain_run_end(const unsigned char* p, size_t i, size_t n) {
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
  while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

}  // namespace qx
