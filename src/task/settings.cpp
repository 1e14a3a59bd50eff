/*
 * Turns setting texts into bounded numbers and names threads. setting_value relies on
 * parse_setting_number and gives the fallback for whatever that rejects.
 */
#include "task/settings.h"

#include <pthread.h>

#include <cstring>
#include <limits>

#include "value/utf8.h"

namespace qx {

std::optional<uint64_t> parse_setting_number(std::string_view text) noexcept {
  if (!utf8_valid(text)) return std::nullopt;
  std::string_view s = trim_unicode_space(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The rounded-down division is exact: at n = 1844674407370955161 a digit 5 still fits and a
    // digit 6 saturates. The loop goes on after saturating, so a later non-digit still rejects the
    // text.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      n = std::numeric_limits<uint64_t>::max();
    } else {
      n = n * 10 + digit;
    }
  }
  return n;
}

uint64_t setting_value(std::optional<std::string_view> text, uint64_t fallback, uint64_t maximum) noexcept {
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_setting_number(*text);
  if (!n || *n == 0) return fallback;
  return *n > maximum ? maximum : *n;
}

void set_current_thread_name(const char* name) noexcept {
  // The kernel keeps 15 bytes and refuses a longer name outright (ERANGE).
  char cut[16];
  // strncpy adds no terminator when the name fills all 15 bytes.
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace qx
