/*
 * Checks the text that date patterns produce, and the errors for patterns that are refused. Each
 * instant becomes a Date under a chosen time zone and is then formatted, so a ZoneScope has to be
 * alive before the value is built. Expected text comes from three sources: fixed tables, the C
 * library's strftime on random instants, and the Date's own display text.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "libs/date/date.h"
#include "tz_fixture.h"

namespace qx {
namespace {

using date::testing::ZoneScope;

// The instant must be one that converts to local time, since that result is dereferenced
// unchecked. A refused pattern comes back as "error: " text, so tables can list it like a normal
// result.
std::string fmt(int64_t unix_seconds, uint32_t nanos, std::string_view pattern) {
  const Value d = *date_from_timestamp_parts(unix_seconds, nanos, "test");
  Result<std::string> r = format_date(d.as_date(), pattern);
  return r ? *r : "error: " + r.error();
}

// The flags `-`, `_` and `^` drop padding, pad with spaces and use upper case; a width pads on the
// left unless `-` is given. %Z prints the offset, not a zone name. For this Tuesday, day 65 of the
// year, %U is (64 + 7 - 2) / 7 = 9 and %W is (64 + 7 - 1) / 7 = 10.
TEST(DateFormat, Conversions) {
  ZoneScope zone("UTC");
  // 2024-03-05 07:08:09.000123456 UTC, a Tuesday.
  const int64_t t = 1709622489;
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"},
      {"%j %a %z %:z %Z", "065 Tue +0000 +00:00 +00:00"},
      {"%f", "000123456"},
      {"%s", "1709622489"},
      {"%A %B %b %h", "Tuesday March Mar Mar"},
      {"%e|%k|%l|%I|%p|%P", " 5| 7| 7|07|AM|am"},
      {"%u %w %V %G %g %U %W", "2 2 10 2024 24 09 10"},
      {"%C %y %D %F %R %T", "20 24 03/05/24 2024-03-05 07:08 07:08:09"},
      {"%c", "Tue Mar  5 07:08:09 2024"},
      {"%r %x %X", "07:08:09 AM 03/05/24 07:08:09"},
      {"100%% %n%t.", "100% \n\t."},
      {"%-d %-m %-H %-j", "5 3 7 65"},
      {"%_d|%_m|%_H", " 5| 3| 7"},
      {"%10A|%-10A|%010d|%3e", "   Tuesday|Tuesday|0000000005|  5"},
      {"%^a %^B %^p", "TUE MARCH AM"},
      {"%12F|%^c", "  2024-03-05|TUE MAR  5 07:08:09 2024"},
      {"%6:z", "+00:00"},
      {"no conversions", "no conversions"},
      {"", ""},
      {"日付 %Y", "日付 2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(t, 123456, c.pattern), c.text) << c.pattern;
}

// Century and two-digit year round down, so year -1 is century -1 and year 99, as -100 + 99 = -1.
// Offsets drop their seconds: +00:53:28 prints as +0053.
TEST(DateFormat, OffsetsAndYears) {
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    const char* pattern;
    const char* text;
  } cases[] = {
      {"Asia/Kolkata", 0, "%H:%M %z %:z %Z", "05:30 +0530 +05:30 +05:30"},
      {"America/New_York", 0, "%Y-%m-%d %H:%M %z %:z", "1969-12-31 19:00 -0500 -05:00"},
      {"Australia/Lord_Howe", 1719792000, "%z", "+1030"},
      {"UTC", -62167219200, "%Y-%m-%d %a %C %y", "0000-01-01 Sat 00 00"},   // year 0
      {"UTC", -62198755200, "%Y-%m-%d %C %y %G", "-0001-01-01 -01 99 -0002"},
      {"UTC", 253402300800, "%Y-%m-%d %C", "10000-01-01 100"},
      {"UTC", -1, "%Y-%m-%d %H:%M:%S %s", "1969-12-31 23:59:59 -1"},
      {"UTC", 1609632000, "%V %G %g %U %W %j", "53 2020 20 01 00 003"},     // 2021-01-03, a Sunday
      {"UTC", 1704067200, "%V %U %W %u %w", "01 00 01 1 1"},                 // 2024-01-01, a Monday
      {"UTC", 1704067200 + 12 * 3600, "%I %l %p", "12 12 PM"},
      {"UTC", 1704067200, "%I %p", "12 AM"},
      {"Europe/Berlin", -2524521600, "%z %:z", "+0053 +00:53"},  // 1890: local mean time +00:53:28
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(fmt(c.unix_seconds, 0, c.pattern), c.text) << c.tz << " " << c.pattern;
  }
}

// The conversions shared with the C library's strftime (C locale) agree with
// it for random instants in several zones.
TEST(DateFormat, AgreesWithStrftime) {
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"};
  // Leaves out %f and %:z, which standard strftime lacks, and %Z, for which the C library prints a
  // zone name.
  const char* pattern =
      "%a %A %b %B %C %d %e %g %G %H %I %j %k %l %m %M %p %S %u %U %V %w %W %y %Y %s %D %F %R %T %r %c %x %X %z %h "
      "%n%t%%";
  // A fixed seed makes a failure repeatable. The generator runs on across zones, so each zone gets
  // its own 2000 instants.
  std::mt19937_64 rng(20240305);
  // 1900-01-01 .. 2100-01-01
  std::uniform_int_distribution<int64_t> instants(-2208988800LL, 4102444800LL);
  for (const char* tz : zones) {
    ZoneScope zone(tz);
    for (int i = 0; i < 2000; ++i) {
      const int64_t t = instants(rng);
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm;
      ASSERT_TRUE(localtime_r(&tt, &tm));
      char buf[512];
      const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
      // strftime returns 0 when the text does not fit, and the buffer contents are then
      // unspecified.
      ASSERT_GT(n, 0u);
      ASSERT_EQ(fmt(t, 0, pattern), std::string(buf, n)) << tz << " " << t;
    }
  }
}

// The message quotes the pattern from the percent sign through the character that stopped it,
// taking é as one whole character. Text already produced is dropped, as with `%Y %`. The 20-digit
// width exceeds 64 bits and must still be refused, not wrap to a small number.
TEST(DateFormat, RefusesUnknownConversions) {
  ZoneScope zone("UTC");
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"%Q", "date.format(): unsupported conversion `%Q`"},
      {"%Y %", "date.format(): unsupported conversion `%`"},
      {"%-", "date.format(): unsupported conversion `%-`"},
      {"%10", "date.format(): unsupported conversion `%10`"},
      {"%:x", "date.format(): unsupported conversion `%:`"},
      {"%Ec", "date.format(): unsupported conversion `%E`"},
      {"%é", "date.format(): unsupported conversion `%é`"},
      {"%129d", "date.format(): the width of `%129` is above 128"},
      {"%99999999999999999999d", "date.format(): the width of `%99999999999999999999` is above 128"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(0, 0, c.pattern), std::string("error: ") + c.message) << c.pattern;
  // 128 is the largest accepted width.
  EXPECT_EQ(fmt(0, 0, "%128d").size(), 128u);
}

// The display text of a value (the value layer's own code) and the default
// pattern are the same text.
TEST(DateFormat, DisplayTextIsTheDefaultPattern) {
  const char* zones[] = {"UTC", "Europe/Berlin", "Australia/Lord_Howe"};
  // The last instant is one day before the end of year 2147485547 in UTC. That margin keeps local
  // time within the C library's years in zones ahead of UTC.
  const int64_t instants[] = {0, -1, 1709622489, -62198755200, 253402300800, -2208988800, 4102444800,
                              67768036191676799 - 86400};
  for (const char* tz : zones) {
    ZoneScope zone(tz);
    for (int64_t t : instants) {
      const Value d = *date_from_timestamp(t);
      EXPECT_EQ(d.to_string(), *format_date(d.as_date(), kDateDefaultPattern)) << tz << " " << t;
    }
  }
}

}  // namespace
}  // namespace qx
