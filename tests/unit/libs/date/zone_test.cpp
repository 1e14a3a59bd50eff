/*
 * Checks the mapping between instants and local times in both directions, with the zone taken from
 * TZ through ZoneScope. One direction asks for the offset at an instant; the other asks which
 * instants show a given local time, which may be none, one or two. The tables sit on clock
 * changes, on half-hour zones and on rules given as POSIX strings. A separate test fixes where
 * both lookups stop giving an answer.
 */
#include "libs/date/zone.h"

#include <gtest/gtest.h>

#include "value/civil.h"
#include "tz_fixture.h"

namespace qx::date {
namespace {

using testing::ZoneScope;

// Counts a wall-clock time in seconds without applying a zone. An instant plus its offset equals
// this number, which is the relation the tests below rely on.
int64_t at(int64_t y, int mo, int d, int h, int mi, int s = 0) {
  return local_seconds(LocalDateTime{{y, mo, d}, h, mi, s});
}

TEST(Zone, OffsetsOfInstants) {
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    int32_t offset;
  } cases[] = {
      {"UTC", 0, 0},
      {"Europe/Berlin", 1704067200, 3600},                  // 2024-01-01 00:00 UTC
      {"Europe/Berlin", 1719792000, 7200},                  // 2024-07-01
      {"Europe/Berlin", 1711846799, 3600},                  // 2024-03-31 00:59:59 UTC, last second of winter time
      {"Europe/Berlin", 1711846800, 7200},                  // the change
      {"America/New_York", 1704067200, -18000},
      {"America/New_York", 1719792000, -14400},
      {"Australia/Lord_Howe", 1704067200, 39600},           // summer: +11:00
      {"Australia/Lord_Howe", 1719792000, 37800},           // winter: +10:30
      {"Asia/Kolkata", 0, 19800},
      {"EST5EDT,M3.2.0,M11.1.0", 1704067200, -18000},       // a POSIX rule
      {"EST5EDT,M3.2.0,M11.1.0", 1719792000, -14400},
      {"<+0330>-3:30", 0, 12600},
      {"Europe/Berlin", 4102444800, 3600},                  // 2100, past the table: the rule of the file's footer
      {"Europe/Berlin", 4118083200, 7200},                  // 2100-07-01
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    // An empty result compares unequal to any offset, so a failed lookup is reported here too.
    EXPECT_EQ(zone_offset(c.unix_seconds), c.offset) << c.tz << " " << c.unix_seconds;
  }
}

TEST(Zone, RangeIsTheCLibrarys) {
  // The C library's struct tm keeps the year as an int counted from 1900, so the last year is
  // 2147483647 + 1900 = 2147485547.
  ZoneScope zone("UTC");
  EXPECT_FALSE(zone_offset(INT64_MAX).has_value());
  EXPECT_FALSE(zone_offset(INT64_MIN).has_value());
  // The year must fit an int: 2147485547 is the last one.
  EXPECT_TRUE(zone_offset(local_seconds(LocalDateTime{{2147485547LL, 12, 31}, 23, 59, 59})).has_value());
  EXPECT_FALSE(zone_offset(local_seconds(LocalDateTime{{2147485548LL, 1, 1}, 0, 0, 0})).has_value());
  // Out of range gives no value at all, unlike a skipped local time, which gives a value whose
  // count is 0.
  EXPECT_FALSE(local_instants(INT64_MAX - 10).has_value());
}

TEST(Zone, LocalTimesToInstants) {
  // The two offsets differ by the length of the repeated stretch: 7200 - 3600 is one hour in
  // Berlin, 39600 - 37800 is half an hour on Lord Howe. Rows with count 1 name the same offset
  // twice, because earlier and later must then be the same instant.
  struct Case {
    const char* tz;
    int64_t local;
    int count;
    int32_t earlier_offset;  // of the earlier instant, when there is one
    int32_t later_offset;
  } cases[] = {
      {"UTC", at(2024, 3, 5, 7, 8, 9), 1, 0, 0},
      {"Europe/Berlin", at(2024, 3, 31, 2, 30), 0, 0, 0},            // skipped
      {"Europe/Berlin", at(2024, 3, 31, 1, 59, 59), 1, 3600, 3600},
      {"Europe/Berlin", at(2024, 3, 31, 3, 0), 1, 7200, 7200},
      {"Europe/Berlin", at(2024, 10, 27, 2, 30), 2, 7200, 3600},     // repeated
      {"Europe/Berlin", at(2024, 10, 27, 3, 0), 1, 3600, 3600},
      {"America/New_York", at(2024, 3, 10, 2, 30), 0, 0, 0},
      {"America/New_York", at(2024, 11, 3, 1, 30), 2, -14400, -18000},
      {"Australia/Lord_Howe", at(2024, 10, 6, 2, 15), 0, 0, 0},      // 02:00 -> 02:30
      {"Australia/Lord_Howe", at(2024, 10, 6, 2, 30), 1, 39600, 39600},
      {"Australia/Lord_Howe", at(2024, 4, 7, 1, 45), 2, 39600, 37800},  // 02:00 -> 01:30
      {"Australia/Lord_Howe", at(2024, 4, 7, 1, 29), 1, 39600, 39600},
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 3, 10, 2, 0), 0, 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 11, 3, 1, 0), 2, -14400, -18000},
      {"Pacific/Apia", at(2011, 12, 30, 12, 0), 0, 0, 0},            // the whole day was skipped
      {"Pacific/Apia", at(2011, 12, 31, 0, 0), 1, 50400, 50400},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    const std::optional<LocalInstants> r = local_instants(c.local);
    ASSERT_TRUE(r.has_value()) << c.tz;
    EXPECT_EQ(r->count, c.count) << c.tz << " " << c.local;
    // A skipped time has no instants to check, and after a wrong count the expected offsets would
    // only add misleading failures.
    if (r->count == 0 || r->count != c.count) continue;
    // Checks the instant through its offset: an instant an hour off would miss c.local by 3600.
    EXPECT_EQ(r->earlier + c.earlier_offset, c.local) << c.tz;
    EXPECT_EQ(r->later + c.later_offset, c.local) << c.tz;
    EXPECT_LE(r->earlier, r->later);
  }
}

}  // namespace
}  // namespace qx::date
