/*
 * Converts between calendar dates and day numbers, and builds weekdays, ISO weeks, wall-clock
 * seconds and month steps on that pair of conversions. days_from_civil and civil_from_days are
 * inverses for valid dates and must change together, as they share the March-based year and the
 * same day offset. Divisions that may meet a negative value use floor_div, so dates before 1970
 * follow the same path as later ones.
 */
#include "value/civil.h"

namespace qx::date {

// Day numbers by eras of 400 years (146097 days), with March as the first
// month so that the leap day ends the year.
int64_t days_from_civil(const CivilDate& d) {
  const int64_t y = d.month <= 2 ? d.year - 1 : d.year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = d.month > 2 ? d.month - 3 : d.month + 9;
  // Months from March repeat 31, 30, 31, 30, 31 days, 153 in five; the formula gives the days
  // before the month: 0, 31, 61 and so on.
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. That date has era 4 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: one per four years, except at the centuries,
  // with the last day of the era handled by the final term.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int iso_weekday(int64_t days) {
  // 1970-01-01 was a Thursday (4).
  return static_cast<int>(days - floor_div(days + 3, 7) * 7 + 3) + 1;
}

int year_day(const CivilDate& d) {
  return static_cast<int>(days_from_civil(d) - days_from_civil(CivilDate{d.year, 1, 1})) + 1;
}

IsoWeek iso_week(const CivilDate& d) {
  // The week belongs to the year of its Thursday.
  const int64_t days = days_from_civil(d);
  // On Friday 2021-01-01 this is 2020-12-31, the 366th day of its year, so the result is week 53
  // of 2020.
  const int64_t thursday = days - iso_weekday(days) + 4;
  const int64_t year = civil_from_days(thursday).year;
  const int64_t first = days_from_civil(CivilDate{year, 1, 1});
  return IsoWeek{year, static_cast<int>((thursday - first) / 7) + 1};
}

int64_t local_seconds(const LocalDateTime& t) {
  return days_from_civil(t.date) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

LocalDateTime local_from_seconds(int64_t seconds) {
  const int64_t days = floor_div(seconds, 86400);
  // The floored day count keeps s within 0..86399: second -1 is 23:59:59 on the day before.
  const int64_t s = seconds - days * 86400;
  return LocalDateTime{civil_from_days(days), static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                       static_cast<int>(s % 60)};
}

CivilDate add_months(const CivilDate& d, int64_t months) {
  // Months are counted from zero across years, so going back one from January lands in December of
  // the year before.
  const int64_t index = d.year * 12 + (d.month - 1) + months;
  const int64_t year = floor_div(index, 12);
  const int month = static_cast<int>(index - year * 12) + 1;
  const int last = days_in_month(year, month);
  return CivilDate{year, month, d.day < last ? d.day : last};
}

}  // namespace qx::date
