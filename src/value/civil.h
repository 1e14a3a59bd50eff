#pragma once
// Proleptic Gregorian calendar arithmetic on day numbers (days since
// 1970-01-01). Pure integer code: no time zone, no C library.
#include <cstdint>

namespace qx::date {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..=12
  int day = 1;    // 1..=31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A local (wall-clock) date and time without a zone.
struct LocalDateTime {
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// a = quotient * b + remainder with 0 <= remainder < b (b > 0), for every a.
struct FloorDivision {
  int64_t quotient;
  int64_t remainder;
};
constexpr FloorDivision floor_divmod(int64_t a, int64_t b) {
  int64_t q = a / b, r = a % b;
  if (r < 0) {
    r += b;
    --q;
  }
  return FloorDivision{q, r};
}

constexpr bool is_leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Callers keep |year| well below 2^53 so the products cannot overflow.
int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(int64_t days);

// 1 for Monday .. 7 for Sunday.
int iso_weekday(int64_t days);
// 1..=366.
int year_day(const CivilDate& d);

struct IsoWeek {
  int64_t year;
  int week;  // 1..=53
};
IsoWeek iso_week(const CivilDate& d);

// Seconds since 1970-01-01 00:00:00 of the wall clock, and back.
int64_t local_seconds(const LocalDateTime& t);
LocalDateTime local_from_seconds(int64_t seconds);

// The date `months` months later (earlier when negative), the day clamped to
// the last day of the target month. |months| must stay below 2^40.
CivilDate add_months(const CivilDate& d, int64_t months);

}  // namespace qx::date
