#pragma once
// UTF-8 helpers: decoding with maximal-subpart error reporting, lossy repair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// Decodes one sequence at p (n > 0 bytes available). Returns its length and
// sets *cp when valid; otherwise returns minus the length of the maximal
// invalid subpart (at least 1), which a lossy reader replaces by one U+FFFD.
int utf8_decode(const unsigned char* p, size_t n, uint32_t* cp) noexcept;

bool utf8_valid(std::string_view s) noexcept;
// What is wrong with `s` as UTF-8 ("invalid utf-8 sequence of 1 bytes from
// index 7", "incomplete utf-8 byte sequence from index 3"), or "" when valid.
std::string utf8_error(std::string_view s);
// The text with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, uint32_t cp);

// Unicode White_Space.
bool is_unicode_space(uint32_t cp) noexcept;
// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace qx
