/*
 * Measures, trims, searches and changes the case of UTF-8 text, addressing it by byte offset.
 * Counting, indexing and trimming step from character to character with char_len_at, so they agree
 * on the boundaries even in malformed text. The searches compare raw bytes and choose their
 * algorithm by needle length. Case conversion handles pure ASCII in place and hands other text to
 * ICU, appending to the caller's string either way. No state is kept between calls, and the views
 * returned by trimming point into the caller's text.
 */
#include "vm/text_util.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstring>
#include <vector>

#include "source/utf8.h"
#include "value/utf8.h"

namespace qx::text {

namespace {

const unsigned char* bytes(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reverse Knuth-Morris-Pratt: the last occurrence in O(n + m) whatever the
// texts, where a plain backward scan can take O(n * m).
std::size_t rfind_kmp(std::string_view hay, std::string_view needle) {
  const std::size_t n = hay.size(), m = needle.size();
  // Reads the needle from its last byte, so that a haystack also read backwards meets its last
  // occurrence first. The needle must not be empty, which rfind ensures.
  auto nd = [&](std::size_t i) { return needle[m - 1 - i]; };
  std::vector<std::size_t> fail(m, 0);
  // fail[i] is the length of the longest proper prefix of the reversed needle that also ends at i.
  // For "abab", read as b, a, b, a, the table is 0, 0, 1, 2.
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && nd(i) != nd(k)) k = fail[k - 1];
    if (nd(i) == nd(k)) ++k;
    fail[i] = k;
  }
  for (std::size_t j = 0, k = 0; j < n; ++j) {
    const char c = hay[n - 1 - j];
    while (k > 0 && c != nd(k)) k = fail[k - 1];
    if (c == nd(k)) ++k;
    // The byte just matched is the needle's first one, so its offset is the answer: "abab" in
    // "xabab" (n = 5) completes at j = 3 and gives 1.
    if (k == m) return n - 1 - j;
  }
  return npos;
}

// ICU takes 32-bit lengths; longer texts are converted in pieces cut at
// character boundaries.
constexpr std::size_t kCasePiece = std::size_t{1} << 30;

template <class Convert>
void convert_case(std::string& out, std::string_view s, Convert convert) {
  icu::StringByteSink<std::string> sink(&out);
  while (!s.empty()) {
    std::size_t len = s.size();
    if (len > kCasePiece) {
      len = kCasePiece;
      while (len > 0 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
      // A piece made up of continuation bytes has no boundary to cut at. Taking it whole keeps the
      // loop advancing.
      if (len == 0) len = kCasePiece;
    }
    const std::string_view piece = s.substr(0, len);
    // Reset for each piece, because ICU functions do nothing when the status they are given
    // already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const std::size_t before = out.size();
    convert(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink, status);
    if (U_FAILURE(status)) {
      // Only an allocation failure gets here; keep the text as it was.
      out.resize(before);
      out.append(piece);
    }
    s.remove_prefix(len);
  }
}

}  // namespace

std::string too_large_message(std::string_view op, std::size_t limit) {
  std::string m(op);
  m += ": result would be larger than ";
  m += std::to_string(limit);
  m += " bytes";
  return m;
}

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    // memcpy allows a load from any alignment. The mask tests the top bit of each byte, so byte
    // order does not matter.
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
    ++p;
    --n;
  }
  return true;
}

std::size_t char_len_at(std::string_view s, std::size_t pos) noexcept {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return 1;
  std::uint32_t cp;
  return utf8::decode(bytes(s) + pos, s.size() - pos, cp);
}

std::uint32_t char_at(std::string_view s, std::size_t pos) noexcept {
  std::uint32_t cp;
  utf8::decode(bytes(s) + pos, s.size() - pos, cp);
  return cp;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len_at(s, i)) ++count;
  return count;
}

std::size_t char_to_byte(std::string_view s, std::size_t index) noexcept {
  std::size_t i = 0;
  // Costs a walk from the start of the text. In "aéb", index 2 passes one byte and then two,
  // giving offset 3.
  for (; i < s.size() && index > 0; --index) i += char_len_at(s, i);
  return i;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = char_len_at(s, i);
    if (!qx::is_unicode_space(char_at(s, i))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  // Forward walk: stepping backwards over malformed bytes is ambiguous.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_len_at(s, i);
    // Inner spaces are kept because a later non-space moves the end past them: "a b  " ends at 3.
    // Text of spaces alone leaves 0, an empty view.
    if (!qx::is_unicode_space(char_at(s, i))) end = i + len;
    i += len;
  }
  return s.substr(0, end);
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
  if (from > hay.size()) return npos;
  if (needle.empty()) return from;
  // Cannot wrap, since a start past the end has already returned.
  const std::size_t rest = hay.size() - from;
  if (needle.size() > rest) return npos;
  const void* hit;
  if (needle.size() == 1) {
    hit = std::memchr(hay.data() + from, needle[0], rest);
  } else {
    // glibc's memmem is linear (two-way for long needles).
    hit = ::memmem(hay.data() + from, rest, needle.data(), needle.size());
  }
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : npos;
}

std::size_t rfind(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return hay.size();
  if (needle.size() > hay.size()) return npos;
  if (needle.size() == 1) {
    const void* hit = ::memrchr(hay.data(), needle[0], hay.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : npos;
  }
  // A short needle bounds the backward scan's cost by a small factor of n.
  if (needle.size() <= 16) return hay.rfind(needle);
  return rfind_kmp(hay, needle);
}

void append_lowercase(std::string& out, std::string_view s) {
  if (is_ascii(s)) {
    // Only bytes from here on are changed, so what the caller had already collected keeps its
    // case.
    const std::size_t at = out.size();
    out.append(s);
    for (std::size_t i = at; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    return;
  }
  // The empty locale name is the root locale: no Turkish or Lithuanian rules.
  convert_case(out, s, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status);
  });
}

void append_uppercase(std::string& out, std::string_view s) {
  if (is_ascii(s)) {
    const std::size_t at = out.size();
    out.append(s);
    for (std::size_t i = at; i < out.size(); ++i)
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - ('a' - 'A'));
    return;
  }
  convert_case(out, s, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status);
  });
}

}  // namespace qx::text
