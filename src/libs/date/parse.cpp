// The date text parser. It reads outside input, so it reads by hand and
// bounds every field: no C library parser, no locale.
#include "libs/date/parse.h"

#include <charconv>
#include <string>

#include "libs/date/date.h"

namespace qx {

namespace date {

namespace {

// Turns text into a Date. parse_date_text trims the text, tries it as a Unix timestamp, then
// offers it to parse_local with each pattern in turn, first as it stands and then with midnight
// appended; the first reading that fits goes to date_from_local_naive. parse_local walks pattern
// and text side by side, gathers the fields, and checks their ranges only after the whole text is
// consumed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `min` to `max` digits (as many as there are, up to `max`).
bool read_number(std::string_view text, size_t& pos, int min, int max, int64_t& out) {
  // Overflow cannot occur with the limits used here, since at most nine digits are read.
  int64_t v = 0;
  int n = 0;
  while (n < max && pos < text.size() && is_digit(text[pos])) {
    v = v * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  out = v;
  return n >= min;
}

enum Field { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFieldCount };

}  // namespace

std::optional<LocalDateTime> parse_local(std::string_view text, std::string_view pattern) {
  int64_t value[kFieldCount] = {};
  bool seen[kFieldCount] = {};
  size_t pos = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign that ends the pattern has no letter after it and is matched as a literal.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      if (pos >= text.size() || text[pos] != pattern[i]) return std::nullopt;
      ++pos;
      continue;
    }
    const char c = pattern[++i];
    Field field;
    int64_t v = 0;
    if (c == 'Y') {
      field = kYear;
      bool negative = false;
      if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
      if (!read_number(text, pos, 4, 9, v)) return std::nullopt;
      if (negative) v = -v;
    } else {
      switch (c) {
        case 'm': field = kMonth; break;
        case 'd': field = kDay; break;
        case 'H': field = kHour; break;
        case 'M': field = kMinute; break;
        case 'S': field = kSecond; break;
        default: return std::nullopt;
      }
      if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
    }
    // Numbers are compared, not spellings, so 5 and 05 agree.
    if (seen[field] && value[field] != v) return std::nullopt;
    seen[field] = true;
    value[field] = v;
  }
  if (pos != text.size()) return std::nullopt;
  if (!seen[kYear] || !seen[kMonth] || !seen[kDay] || !seen[kHour] || !seen[kMinute]) return std::nullopt;
  const int64_t year = value[kYear];
  if (value[kMonth] < 1 || value[kMonth] > 12) return std::nullopt;
  const int month = static_cast<int>(value[kMonth]);
  // The month is checked first because days_in_month depends on it.
  if (value[kDay] < 1 || value[kDay] > days_in_month(year, month)) return std::nullopt;
  // Only upper bounds are needed, as these fields are read without a sign and cannot be negative.
  if (value[kHour] > 23 || value[kMinute] > 59 || value[kSecond] > 59) return std::nullopt;
  return LocalDateTime{CivilDate{year, month, static_cast<int>(value[kDay])}, static_cast<int>(value[kHour]),
                       static_cast<int>(value[kMinute]), static_cast<int>(value[kSecond])};
}

}  // namespace date

namespace {

// Each pattern, and the same followed by the time fields for a text followed
// by " 00:00:00" (how a date alone gets midnight).
struct Pattern {
  std::string_view direct;
  std::string_view at_midnight;
};
constexpr Pattern kPatterns[] = {
    {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S %H:%M:%S"}, {"%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M:%S %H:%M:%S"},
    {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S %H:%M:%S"}, {"%Y/%m/%dT%H:%M:%S", "%Y/%m/%dT%H:%M:%S %H:%M:%S"},
    {"%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M %H:%M:%S"},       {"%Y/%m/%d %H:%M", "%Y/%m/%d %H:%M %H:%M:%S"},
    {"%Y-%m-%d", "%Y-%m-%d %H:%M:%S"},                   {"%Y/%m/%d", "%Y/%m/%d %H:%M:%S"},
};
constexpr std::string_view kMidnight = " 00:00:00";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal signed 64-bit integer, an optional sign and digits only.
bool read_timestamp(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. The second test stops
  // +-5 from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // All characters must be used: 2024-05-06 stops after 2024 and so goes on to the patterns.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<Value> parse_date_text(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty()) return err("date() cannot parse an empty date string");
  int64_t timestamp = 0;
  // Digits alone are always seconds, so 2024 means 2024 seconds after the epoch, not a year.
  if (read_timestamp(s, timestamp)) return date_from_timestamp(timestamp);
  std::string padded;
  for (const Pattern& pattern : kPatterns) {
    std::optional<date::LocalDateTime> local = date::parse_local(s, pattern.direct);
    // The date-only patterns always fail directly, because parse_local requires an hour and a
    // minute. A bare 2024-05-06 is accepted here instead, read as 2024-05-06 00:00:00.
    if (!local) {
      if (padded.empty()) padded = std::string(s) + std::string(kMidnight);
      local = date::parse_local(padded, pattern.at_midnight);
    }
    // The first match is final: if its local time was skipped by a clock change, that error is
    // returned and no later pattern is tried.
    if (local) return date_from_local_naive(*local, s);
  }
  return err("date() cannot parse a date string `" + std::string(s) + "`");
}

}  // namespace qx
