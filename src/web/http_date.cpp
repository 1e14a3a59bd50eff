/*
 * Converts Unix seconds to the HTTP date text and back, in GMT throughout. Formatting splits the
 * seconds into a day number and a second of the day, and the day number yields both the civil date
 * and the weekday; parsing checks the layout by position and sums the parts again. The text for
 * the current time is kept per thread and formatted anew when the second differs.
 */
#include "web/http_date.h"

#include <cstdio>
#include <ctime>

#include "value/civil.h"

namespace qx {

namespace {

// Begins with Thursday because day 0, 1 January 1970, was one: the index is the day number modulo
// 7.
constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_http_date(int64_t t) {
  // Floor division keeps the remainder in 0..86399 for times before 1970 too. For example
  // 784111777 gives day 9075 and second 31777; 9075 modulo 7 is 3, "Sun", and 31777 seconds are
  // 08:49:37.
  const date::FloorDivision d = date::floor_divmod(t, 86400);
  const date::CivilDate c = date::civil_from_days(d.quotient);
  const int64_t wday = date::floor_divmod(d.quotient, 7).remainder;
  const int64_t secs = d.remainder;
  // Every response carries one or more of these: built by hand, not by printf.
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wday], c.day, kMonths[c.month - 1],
                  static_cast<long long>(c.year), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
  }
  // The template already has the punctuation and length, so the offsets below must match it; four
  // year digits are all it can hold.
  std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
  auto two = [&out](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays[wday]);
  two(5, c.day);
  out.replace(8, 3, kMonths[c.month - 1]);
  two(12, static_cast<int>(c.year / 100));
  two(14, static_cast<int>(c.year % 100));
  two(17, static_cast<int>(secs / 3600));
  two(20, static_cast<int>(secs / 60 % 60));
  two(23, static_cast<int>(secs % 60));
  return out;
}

std::optional<int64_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  // Gives -1 on a non-digit, which the range checks below turn into a refusal.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  if (day < 1 || day > 31 || year < 0 || month < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  return date::days_from_civil(date::CivilDate{year, month, day}) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string current_http_date() {
  // Per thread: the web workers would otherwise meet on one lock per response.
  thread_local int64_t cached_at = -1;
  thread_local std::string cached;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace qx
