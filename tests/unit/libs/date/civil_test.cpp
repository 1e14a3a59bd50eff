/*
 * Checks the conversion between calendar dates and day counts from 1970-01-01, and the weekday,
 * week, month and seconds arithmetic built around it. The day number is the link: a date is turned
 * into days, and the weekday is taken from that count. Years are plain integers with a year 0
 * between -1 and 1. Fixed tables pin known values, a day-by-day walk covers the stretch between,
 * and round trips cover the far ends.
 */
#include "value/civil.h"

#include <gtest/gtest.h>

namespace qx::date {
namespace {

// Each row is checked in both directions. The two 1900 rows are 59 days apart, 31 + 28, so 1900
// has no leap day, while 2000 has one.
TEST(Civil, KnownDayNumbers) {
  struct Case {
    CivilDate date;
    int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},         {{1969, 12, 31}, -1},        {{2000, 2, 29}, 11016},  {{2000, 3, 1}, 11017},
      {{1900, 1, 1}, -25567},    {{1900, 3, 1}, -25508},      {{2024, 3, 5}, 19787},   {{0, 1, 1}, -719528},
      {{-1, 12, 31}, -719529},   {{9999, 12, 31}, 2932896},   {{2100, 3, 1}, 47541},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
}

// Every day over a wide span: the next day number is the next calendar day.
TEST(Civil, ConsecutiveDaysWalkTheCalendar) {
  CivilDate expect{-2000, 1, 1};
  for (int64_t days = days_from_civil(expect); expect.year < 2500; ++days) {
    ASSERT_EQ(civil_from_days(days), expect) << days;
    ASSERT_EQ(days_from_civil(expect), days);
    // The expected date moves by month lengths alone, so it does not depend on the conversions
    // under test. From 2024-02-29 the day becomes 30, exceeds 29, and carries to March 1.
    if (++expect.day > days_in_month(expect.year, expect.month)) {
      expect.day = 1;
      if (++expect.month > 12) {
        expect.month = 1;
        ++expect.year;
      }
    }
  }
}

TEST(Civil, FarYearsRoundTrip) {
  // The outer values are the lowest 32-bit integer and 2147483647 + 1900, the last year that fits
  // a 32-bit tm_year.
  for (int64_t year : {int64_t{-2147483648LL}, int64_t{-999999999}, int64_t{999999999}, int64_t{2147485547LL}}) {
    const CivilDate d{year, 2, 28};
    EXPECT_EQ(civil_from_days(days_from_civil(d)), d) << year;
  }
}

// An ISO week belongs to the year that holds its Thursday. Sunday 2021-01-03 is thus still week 53
// of 2020, and Tuesday 2024-12-31 is already week 1 of 2025.
TEST(Civil, WeekdayYearDayAndIsoWeek) {
  struct Case {
    CivilDate date;
    int weekday;
    int yday;
    int64_t iso_year;
    int iso_week;
  } cases[] = {
      {{2024, 1, 1}, 1, 1, 2024, 1},      {{2021, 1, 3}, 7, 3, 2020, 53},   {{2024, 12, 31}, 2, 366, 2025, 1},
      {{2020, 12, 31}, 4, 366, 2020, 53}, {{2019, 12, 30}, 1, 364, 2020, 1}, {{2010, 1, 3}, 7, 3, 2009, 53},
      {{2008, 12, 29}, 1, 364, 2009, 1},  {{1970, 1, 1}, 4, 1, 1970, 1},     {{1969, 12, 28}, 7, 362, 1969, 52},
      {{2023, 12, 31}, 7, 365, 2023, 52}, {{2026, 12, 31}, 4, 365, 2026, 53}, {{1900, 1, 1}, 1, 1, 1900, 1},
      {{0, 1, 1}, 6, 1, -1, 52},
  };
  for (const Case& c : cases) {
    const int64_t days = days_from_civil(c.date);
    EXPECT_EQ(iso_weekday(days), c.weekday) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(year_day(c.date), c.yday) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    const IsoWeek w = iso_week(c.date);
    EXPECT_EQ(w.year, c.iso_year) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(w.week, c.iso_week) << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

// A day past the end of the target month becomes its last day: May 31, 2024 minus 15 months is
// February 28, 2023. The largest count is 357913941 years and 3 months.
TEST(Civil, MonthAdditionClampsTheDay) {
  struct Case {
    CivilDate from;
    int64_t months;
    CivilDate to;
  } cases[] = {
      {{2024, 1, 31}, 1, {2024, 2, 29}},  {{2023, 1, 31}, 1, {2023, 2, 28}},   {{2024, 3, 31}, -1, {2024, 2, 29}},
      {{2024, 12, 15}, 1, {2025, 1, 15}}, {{2024, 1, 15}, -1, {2023, 12, 15}}, {{2024, 2, 29}, 12, {2025, 2, 28}},
      {{2024, 2, 29}, 48, {2028, 2, 29}}, {{2024, 5, 31}, -15, {2023, 2, 28}}, {{1, 1, 1}, -13, {-1, 12, 1}},
      {{2024, 8, 31}, 1, {2024, 9, 30}},  {{2024, 3, 5}, 0, {2024, 3, 5}},
      {{2024, 3, 5}, 4294967295LL, {2024 + 357913941, 6, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(add_months(c.from, c.months), c.to) << c.months;
}

TEST(Civil, LocalSecondsSplit) {
  const LocalDateTime t{{1969, 12, 31}, 23, 59, 59};
  // Splitting must round down: -1 is day -1 at second 86399, not day 0 at second -1.
  EXPECT_EQ(local_seconds(t), -1);
  EXPECT_EQ(local_from_seconds(-1), t);
  const LocalDateTime u{{2024, 3, 5}, 7, 8, 9};
  EXPECT_EQ(local_from_seconds(local_seconds(u)), u);
  EXPECT_EQ(local_seconds(u), 1709622489);
}

}  // namespace
}  // namespace qx::date
