/*
 * Calls date methods by name and compares their results as text. A table row names a zone, a
 * receiver, a method and its arguments; the zone is set first, then the receiver text is parsed,
 * the method is dispatched and the outcome is rendered. Errors are rendered too, so failures sit
 * in the same tables as values. Where a result is needed as the next receiver, the tests call the
 * dispatcher directly under a ZoneScope of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "libs/date/date.h"
#include "tz_fixture.h"

namespace qx {
namespace {

using date::testing::ZoneScope;

// A Date shows its local text, Unix seconds, nanoseconds and offset.
std::string shown(const Result<Value>& r) {
  // An error and a value that is not a Date show just their text; the instant and offset are added
  // for Dates, which is why rows for fields such as `year` have no @ part.
  if (!r) return "error: " + r.error();
  if (!r->is(Kind::Date)) return r->to_string();
  const DateCell& d = r->as_date();
  // The part after the point is a plain nanosecond count without leading zeros: @1.5 is one second
  // and 5 nanoseconds. It counts forward from the second, so one millisecond before the epoch is
  // @-1.999000000.
  return r->to_string() + " @" + std::to_string(d.unix_seconds) + "." + std::to_string(d.nanos) + " " +
         std::to_string(d.utc_offset_seconds);
}

std::string call(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
  return shown(date_call_method(receiver, method, args));
}

// The text must parse, as the result is dereferenced unchecked, and the zone must already be set,
// because text without an offset is read as local time.
Value at(std::string_view text) { return *parse_date_text(text); }
Value S(const char* s) { return Value::string(s); }
Value I(int64_t i) { return Value::integer(i); }

// The receiver is kept as text so that it is parsed under the row's own zone. A Value stored here
// would be built with the table, before any row sets its zone.
struct Case {
  const char* tz;
  const char* receiver;
  const char* method;
  std::vector<Value> args;
  const char* result;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Must come before the receiver is parsed in the next statement; it lasts for one row.
    ZoneScope zone(c.tz);
    EXPECT_EQ(call(at(c.receiver), c.method, c.args), c.result) << c.tz << " " << c.receiver << " ." << c.method;
  }
}

// Weekdays run from 1 for Monday to 7 for Sunday, and `week` is the ISO week, so 2021-01-03 gives
// 53. A pattern that is not a string is used as its text, so 5 formats to "5"; with no pattern the
// default one applies. Method names are case-sensitive.
TEST(DateMethods, Fields) {
  run({
      {"UTC", "2024-05-17 13:14:15", "year", {}, "2024"},
      {"UTC", "2024-05-17 13:14:15", "month", {}, "5"},
      {"UTC", "2024-05-17 13:14:15", "day", {}, "17"},
      {"UTC", "2024-05-17 13:14:15", "hour", {}, "13"},
      {"UTC", "2024-05-17 13:14:15", "minute", {}, "14"},
      {"UTC", "2024-05-17 13:14:15", "second", {}, "15"},
      {"UTC", "2024-05-17 13:14:15", "quarter", {}, "2"},
      {"UTC", "2024-12-31", "quarter", {}, "4"},
      {"UTC", "2024-01-01", "weekday", {}, "1"},
      {"UTC", "2024-01-07", "weekday", {}, "7"},
      {"UTC", "2021-01-03", "week", {}, "53"},
      {"UTC", "2024-12-31", "yearday", {}, "366"},
      // Local fields come from the offset: 23:30 in New York is already the next day in UTC.
      {"America/New_York", "2024-12-31 23:30", "day", {}, "31"},
      {"America/New_York", "2024-12-31 23:30", "year", {}, "2024"},
      {"America/New_York", "2024-12-31 23:30", "timestamp", {}, "1735705800"},
      {"Australia/Lord_Howe", "2024-06-30 23:59:59", "hour", {}, "23"},
      {"UTC", "2024-03-05", "to_string", {}, "2024-03-05 00:00:00"},
      {"UTC", "2024-03-05", "format", {}, "2024-03-05 00:00:00"},
      {"UTC", "2024-03-05", "format", {S("%j %a %z %:z %Z")}, "065 Tue +0000 +00:00 +00:00"},
      {"UTC", "2024-03-05", "format", {S("%Q")}, "error: date.format(): unsupported conversion `%Q`"},
      {"UTC", "2024-03-05", "format", {I(5)}, "5"},
      {"UTC", "2024-03-05", "x", {}, "error: date has no method `x`"},
      {"UTC", "2024-03-05", "Year", {}, "error: date has no method `Year`"},
  });
}

TEST(DateMethods, FromCounts) {
  run({
      {"UTC", "0", "from_timestamp", {I(1700000000)}, "2023-11-14 22:13:20 @1700000000.0 0"},
      {"UTC", "0", "from_timestamp", {S("12")}, "1970-01-01 00:00:12 @12.0 0"},
      {"UTC", "0", "from_timestamp", {Value::floating(12.9)}, "1970-01-01 00:00:12 @12.0 0"},
      {"UTC", "0", "from_timestamp", {}, "error: date.from_timestamp() requires argument 1"},
      {"UTC", "0", "from_timestamp", {I(INT64_MAX)},
       "error: Timestamp `9223372036854775807` cannot be converted to local time"},
      {"UTC", "0", "from_millis", {I(-1)}, "1969-12-31 23:59:59 @-1.999000000 0"},
      {"UTC", "0", "from_millis", {I(1500)}, "1970-01-01 00:00:01 @1.500000000 0"},
      {"UTC", "0", "from_nanos", {I(INT64_MIN)}, "1677-09-21 00:12:43 @-9223372037.145224192 0"},
      {"UTC", "0", "from_micros", {I(-1)}, "1969-12-31 23:59:59 @-1.999999000 0"},
      {"UTC", "0", "from_nanos", {I(1)}, "1970-01-01 00:00:00 @0.1 0"},
      {"UTC", "0", "from_nanos", {I(-1000000001)}, "1969-12-31 23:59:58 @-2.999999999 0"},
      {"UTC", "0", "from_millis", {}, "error: date.from_millis() requires argument 1"},
      {"UTC", "0", "from_string", {S("2024/03/05")}, "2024-03-05 00:00:00 @1709596800.0 0"},
      {"UTC", "0", "from_string", {}, "error: date.from_string() requires argument 1"},
      {"UTC", "0", "from_string", {S("07:08")}, "error: date() cannot parse a date string `07:08`"},
      {"Europe/Berlin", "0", "from_timestamp", {I(1719792000)}, "2024-07-01 02:00:00 @1719792000.0 7200"},
  });
  ZoneScope zone("UTC");
  const Value base = at("0");
  const Result<Value> one = date_call_method(base, "from_nanos", std::vector<Value>{I(1)});
  EXPECT_EQ(call(*one, "nanos"), "1");
  EXPECT_EQ(call(*one, "millis"), "0");
  // `millis` and `micros` give the part within the second, while the timestamp methods give the
  // whole count. For -1 millisecond the parts are 999 and 999000, and the whole is -1 * 1000 + 999
  // = -1.
  const Result<Value> m = date_call_method(base, "from_millis", std::vector<Value>{I(-1)});
  EXPECT_EQ(call(*m, "millis"), "999");
  EXPECT_EQ(call(*m, "micros"), "999000");
  EXPECT_EQ(call(*m, "timestamp"), "-1");
  EXPECT_EQ(call(*m, "timestamp_millis"), "-1");
  EXPECT_EQ(call(*m, "timestamp_micros"), "-1000");
  EXPECT_EQ(call(*m, "timestamp_nanos"), "-1000000");
}

// A count that does not fit 64 bits gives 0, not an error. At the lower end -9223372036 seconds
// still fit as nanoseconds, and one second earlier they do not. The coarser microseconds still fit
// in 2300, but even milliseconds do not in year 999999999.
TEST(DateMethods, Timestamps) {
  run({
      {"UTC", "2024-03-05 07:08:09", "timestamp_millis", {}, "1709622489000"},
      {"UTC", "2024-03-05 07:08:09", "timestamp_nanos", {}, "1709622489000000000"},
      // Nanoseconds do not fit 64 bits in 2300: 0.
      {"UTC", "2300-01-01", "timestamp_nanos", {}, "0"},
      {"UTC", "2300-01-01", "timestamp_micros", {}, "10413792000000000"},
      {"UTC", "1677-09-21 00:12:44", "timestamp_nanos", {}, "-9223372036000000000"},
      {"UTC", "1677-09-21 00:12:43", "timestamp_nanos", {}, "0"},
      {"UTC", "999999999-01-01", "timestamp_millis", {}, "0"},
  });
}

// Units up to weeks add elapsed time, counted in 64-bit milliseconds; months and years move the
// calendar date, clamp the day and then look up the local time again. Without a unit the count is
// in seconds. Month counts are limited to 4294967295 in either direction. INT64_MAX / 1000 seconds
// is the largest count of seconds whose milliseconds fit, so one more is refused.
TEST(DateMethods, Add) {
  run({
      {"UTC", "2024-01-31", "add", {I(1), S("month")}, "2024-02-29 00:00:00 @1709164800.0 0"},
      {"UTC", "2024-03-31", "add", {I(-1), S("months")}, "2024-02-29 00:00:00 @1709164800.0 0"},
      {"UTC", "2024-02-29", "add", {I(1), S("year")}, "2025-02-28 00:00:00 @1740700800.0 0"},
      {"UTC", "2024-03-05", "add", {I(90)}, "2024-03-05 00:01:30 @1709596890.0 0"},
      {"UTC", "2024-03-05", "add", {I(-1), S("millis")}, "2024-03-04 23:59:59 @1709596799.999000000 0"},
      {"UTC", "2024-03-05", "add", {I(2), S("weeks")}, "2024-03-19 00:00:00 @1710806400.0 0"},
      {"UTC", "2024-03-05", "add", {S("3"), S("hours")}, "2024-03-05 03:00:00 @1709607600.0 0"},
      {"UTC", "2024-03-05", "add", {I(1), S("fortnight")}, "error: date.add() does not support the `fortnight` unit"},
      {"UTC", "2024-03-05", "add", {}, "error: date.add() requires argument 1"},
      {"UTC", "2024-03-05", "add", {I(4294967296LL), S("months")}, "error: date.add(): month count is too large"},
      {"UTC", "2024-03-05", "add", {I(-4294967296LL), S("months")}, "error: date.add(): month count is too large"},
      {"UTC", "2024-03-05", "add", {I(4294967295LL), S("months")},
       "357915965-06-05 00:00:00 @11294674773753600.0 0"},
      // The year count saturates at 64 bits, then the month limit refuses it.
      {"UTC", "2024-03-05", "add", {I(INT64_MAX), S("years")}, "error: date.add(): month count is too large"},
      {"UTC", "2024-03-05", "add", {I(INT64_MAX), S("days")},
       "error: date.add(): result is outside the supported date range"},
      {"UTC", "2024-03-05", "add", {I(INT64_MAX / 1000 + 1), S("seconds")},
       "error: date.add(): result is outside the supported date range"},  // past 2^63 milliseconds
      {"UTC", "2024-03-05", "add", {I(INT64_MAX / 1000), S("seconds")},
       "292279048-10-20 07:12:55 @9223373746451575.0 0"},
      {"UTC", "67768036191676799", "add", {I(1)},
       "error: date.add(): result is outside the supported date range"},  // past the C library's years
      {"UTC", "2024-03-05", "add", {I(-86400001), S("millis")}, "2024-03-03 23:59:59 @1709510399.999000000 0"},
      // Elapsed time across a change of the clock: the local hour moves.
      {"Europe/Berlin", "2024-03-30 12:00:00", "add", {I(1), S("day")}, "2024-03-31 13:00:00 @1711882800.0 7200"},
      {"Europe/Berlin", "2024-10-26 12:00:00", "add", {I(24), S("hours")}, "2024-10-27 11:00:00 @1730023200.0 3600"},
      // Months keep the wall clock, and want exactly one instant.
      {"Europe/Berlin", "2024-02-29 12:00:00", "add", {I(1), S("month")}, "2024-03-29 12:00:00 @1711710000.0 3600"},
      {"Europe/Berlin", "2024-02-29 12:00:00", "add", {I(5), S("month")}, "2024-07-29 12:00:00 @1722247200.0 7200"},
      {"Europe/Berlin", "2024-01-31 02:30:00", "add", {I(2), S("month")},
       "error: date.add(): result is outside the supported date range"},  // skipped hour
      {"Europe/Berlin", "2024-09-27 02:30:00", "add", {I(1), S("month")},
       "error: date.add(): result is outside the supported date range"},  // repeated hour, refused too
      {"Europe/Berlin", "2023-10-29 02:30:00", "add", {I(1), S("year")},
       "2024-10-29 02:30:00 @1730165400.0 3600"},
  });
  // Nanoseconds survive month arithmetic.
  ZoneScope zone("UTC");
  const Result<Value> d = date_call_method(at("0"), "from_nanos", std::vector<Value>{I(5)});
  EXPECT_EQ(call(*d, "add", {I(1), S("month")}), "1970-02-01 00:00:00 @2678400.5 0");
  // The 5 nanoseconds stay below the milliseconds: 999 gives 999000005 within the same second, and
  // 1000 carries into the next second and leaves 5.
  EXPECT_EQ(call(*d, "add", {I(999), S("millis")}), "1970-01-01 00:00:00 @0.999000005 0");
  EXPECT_EQ(call(*d, "add", {I(1000), S("millis")}), "1970-01-01 00:00:01 @1.5 0");
  // The widest millisecond count is within the zone's range.
  const Result<Value> far = date_call_method(*d, "add", std::vector<Value>{I(INT64_MIN), S("millis")});
  // Stops here on failure, because the lines below read the Date inside the result.
  ASSERT_TRUE(far.ok());
  // Rounds down: -9223372036854775808 milliseconds are second -9223372036854776 plus 192
  // milliseconds, and the receiver's 5 nanoseconds make it 192000005.
  EXPECT_EQ(far->as_date().unix_seconds, -9223372036854776);
  EXPECT_EQ(far->as_date().nanos, 192000005u);
}

// The result is receiver minus argument in whole units, seconds by default, with the fraction cut
// toward zero. Half a second before ten_one is therefore 0, not -1, although milliseconds show
// -500.
TEST(DateMethods, Diff) {
  ZoneScope zone("UTC");
  const Value half = *date_call_method(at("0"), "from_millis", std::vector<Value>{I(36000500)});  // 10:00:00.500
  const Value ten_one = at("1970-01-01 10:00:01");
  EXPECT_EQ(call(half, "diff", {ten_one}), "0");
  EXPECT_EQ(call(half, "diff", {ten_one, S("milliseconds")}), "-500");
  EXPECT_EQ(call(ten_one, "diff", {half, S("millis")}), "500");
  // The receiver stays ten_one, 36001 seconds after the epoch, so a row varies just the arguments.
  // A number is a timestamp without its fraction: 1.9 counts as 1 and leaves 36000. NaN gives the
  // same 600 minutes as 0 would. Fifteen days and ten hours are 2 whole weeks. Months and years
  // are refused, though `add` takes them.
  struct Case {
    std::vector<Value> args;
    const char* result;
  } cases[] = {
      {{S("1970-01-01 00:00:00")}, "36001"},
      {{I(1)}, "36000"},
      {{Value::floating(1.9)}, "36000"},
      {{Value::floating(NAN), S("minutes")}, "600"},
      {{I(0), S("hour")}, "10"},
      {{I(-86400 * 15), S("weeks")}, "2"},
      {{I(-86400 * 15), S("days")}, "15"},
      {{I(0), S("months")}, "error: date.diff() does not support the `months` unit"},
      {{I(0), S("years")}, "error: date.diff() does not support the `years` unit"},
      {{Value::array({})}, "error: date.diff() argument 1 must be a Date, timestamp, or date string; received Array"},
      {{Value::null()}, "error: date.diff() argument 1 must be a Date, timestamp, or date string; received Null"},
      {{S("05.03.2024")}, "error: date() cannot parse a date string `05.03.2024`"},
      {{I(INT64_MAX)}, "error: Timestamp `9223372036854775807` cannot be converted to local time"},
      {{}, "error: date.diff() requires argument 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(ten_one, "diff", c.args), c.result);
  // The widest span in nanoseconds does not fit 64 bits.
  const Value far = at("999999999-01-01");
  EXPECT_EQ(call(far, "diff", {at("-99999-01-01"), S("millis")}),
            "error: date.diff(): result is outside the supported range");
  // The limit applies to the result in the requested unit. This span is about 3.2e19 milliseconds,
  // past the 64-bit limit of about 9.2e18, yet its day count fits easily.
  EXPECT_EQ(call(far, "diff", {at("-99999-01-01"), S("days")}), "365279023519");
}

// Local midnight is looked up afresh, so its offset can differ from the receiver's: noon in Berlin
// on 2024-03-31 is at 7200, but midnight that day was still at 3600. In Sao Paulo the clock
// skipped midnight on 2018-11-04, which is an error and not a move to 01:00. That message carries
// the method name where a date string would stand.
TEST(DateMethods, StartOfDay) {
  run({
      {"UTC", "2024-03-05 07:08:09", "start_of_day", {}, "2024-03-05 00:00:00 @1709596800.0 0"},
      {"Europe/Berlin", "2024-03-31 12:00", "start_of_day", {}, "2024-03-31 00:00:00 @1711839600.0 3600"},
      {"America/Sao_Paulo", "2018-11-04 12:00", "start_of_day", {},
       "error: date string `start_of_day` does not have a corresponding local time"},
  });
}

}  // namespace
}  // namespace qx
