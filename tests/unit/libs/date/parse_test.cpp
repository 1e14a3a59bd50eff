/*
 * Drives the date library's two text parsers with tables of inputs. The pattern parser is checked
 * on its own and yields a local date and time with no zone attached. The free-form parser turns a
 * script's text into a date value, so its result depends on the time zone, which those tests set
 * through ZoneScope before parsing. Both outcomes of a parse, a date or an error message, are
 * compared as one string there.
 */
#include "libs/date/parse.h"

#include <gtest/gtest.h>

#include "libs/date/date.h"
#include "tz_fixture.h"

namespace qx {
namespace {

using date::testing::ZoneScope;

// How many digits each field takes, and which texts a pattern refuses.
TEST(DateParse, FieldWidths) {
  // local is compared just for rows with ok set, so refused rows leave it empty. The rows hold the
  // year to four to nine digits after an optional single sign, and let month and hour have one or
  // two. Seconds missing from the pattern come out as 0, while a missing hour or minute refuses
  // the text.
  struct Case {
    const char* text;
    const char* pattern;
    bool ok;
    date::LocalDateTime local;
  } cases[] = {
      {"2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S", true, {{2024, 3, 5}, 7, 8, 9}},
      {"2024-3-5 7:8:9", "%Y-%m-%d %H:%M:%S", true, {{2024, 3, 5}, 7, 8, 9}},
      {"2024-03-05 07:08", "%Y-%m-%d %H:%M", true, {{2024, 3, 5}, 7, 8, 0}},
      {"20240-01-01 00:00", "%Y-%m-%d %H:%M", true, {{20240, 1, 1}, 0, 0, 0}},
      {"+2024-01-01 00:00", "%Y-%m-%d %H:%M", true, {{2024, 1, 1}, 0, 0, 0}},
      {"-0001-12-31 23:59", "%Y-%m-%d %H:%M", true, {{-1, 12, 31}, 23, 59, 0}},
      {"999999999-12-31 00:00", "%Y-%m-%d %H:%M", true, {{999999999, 12, 31}, 0, 0, 0}},
      {"2024-02-29 00:00", "%Y-%m-%d %H:%M", true, {{2024, 2, 29}, 0, 0, 0}},
      {"2024-03-05 07:08 07:08:00", "%Y-%m-%d %H:%M %H:%M:%S", true, {{2024, 3, 5}, 7, 8, 0}},
      {"2024-03-05 07:08 00:00:00", "%Y-%m-%d %H:%M %H:%M:%S", false, {}},  // a field given twice must agree
      {"1000000000-01-01 00:00", "%Y-%m-%d %H:%M", false, {}},  // ten digits
      {"924-01-01 00:00", "%Y-%m-%d %H:%M", false, {}},         // three digits
      {"2024-003-05 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-05 007:08", "%Y-%m-%d %H:%M", false, {}},
      {"2024-13-01 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-00-01 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2023-02-29 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-04-31 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-00 00:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-05 24:00", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-05 23:60", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-05 23:59:60", "%Y-%m-%d %H:%M:%S", false, {}},
      {"2024-03-05 07:08:09.5", "%Y-%m-%d %H:%M:%S", false, {}},
      {"2024-03-05", "%Y-%m-%d", false, {}},  // a local date and time needs the time
      {"2024-03-05 07", "%Y-%m-%d %H", false, {}},
      {"2024-03-05  07:08", "%Y-%m-%d %H:%M", false, {}},
      {"", "%Y-%m-%d %H:%M", false, {}},
      {"2024-03-05 07:", "%Y-%m-%d %H:%M", false, {}},
      {"--2024-03-05 07:00", "%Y-%m-%d %H:%M", false, {}},
  };
  for (const Case& c : cases) {
    const std::optional<date::LocalDateTime> r = date::parse_local(c.text, c.pattern);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Both conditions are needed: r may be empty, and an unexpected success has already been
    // reported above and has no meaningful local to compare with.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.local) << c.text;
    }
  }
}

// Flattens either outcome into one string, so that a table row can expect a date or an error
// alike. The seconds after the @ show which instant was chosen, which the printed local time alone
// cannot tell in a repeated hour.
std::string parsed(std::string_view text) {
  Result<Value> r = parse_date_text(text);
  if (!r) return "error: " + r.error();
  return r->to_string() + " @" + std::to_string(r->as_date().unix_seconds);
}

TEST(DateParse, DateTexts) {
  ZoneScope zone("UTC");
  // In UTC, midnight of 2024-03-05 is 1709596800, and 07:08:09 adds 25689 seconds to give
  // 1709622489. A plain signed integer is taken as Unix seconds. Twenty nines overflow 64 bits and
  // fail as unparsable, whereas the largest int64 is read and then fails in the conversion to
  // local time. Messages quote the text after trimming.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"2024-03-05 07:08:09", "2024-03-05 07:08:09 @1709622489"},
      {"  2024/03/05 \t\n", "2024-03-05 00:00:00 @1709596800"},
      {"2024-03-05T07:08:09", "2024-03-05 07:08:09 @1709622489"},
      {"2024/03/05T07:08:09", "2024-03-05 07:08:09 @1709622489"},
      {"2024-03-05 07:08", "2024-03-05 07:08:00 @1709622480"},
      {"2024/03/05 07:08", "2024-03-05 07:08:00 @1709622480"},
      {"2024-03-05", "2024-03-05 00:00:00 @1709596800"},
      {"1700000000", "2023-11-14 22:13:20 @1700000000"},
      {"+1700000000", "2023-11-14 22:13:20 @1700000000"},
      {"-1", "1969-12-31 23:59:59 @-1"},
      {"0", "1970-01-01 00:00:00 @0"},
      {"05.03.2024", "error: date() cannot parse a date string `05.03.2024`"},
      {"07:08", "error: date() cannot parse a date string `07:08`"},
      {" 07:08 ", "error: date() cannot parse a date string `07:08`"},
      {"2024-03-05T07:08", "error: date() cannot parse a date string `2024-03-05T07:08`"},
      {"2024-03-05 07:08:09Z", "error: date() cannot parse a date string `2024-03-05 07:08:09Z`"},
      {"2024-03-05 07:08:09+01:00", "error: date() cannot parse a date string `2024-03-05 07:08:09+01:00`"},
      {"2024-03-05 00:00:00 00:00:00", "error: date() cannot parse a date string `2024-03-05 00:00:00 00:00:00`"},
      {"+-5", "error: date() cannot parse a date string `+-5`"},
      {"99999999999999999999", "error: date() cannot parse a date string `99999999999999999999`"},
      {"9223372036854775807", "error: Timestamp `9223372036854775807` cannot be converted to local time"},
      {"", "error: date() cannot parse an empty date string"},
      {" \t\r\n", "error: date() cannot parse an empty date string"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.result) << c.text;
}

TEST(DateParse, LocalTimesInTheZone) {
  // Berlin's 02:30 on 2024-10-27 occurs at +02:00 and again at +01:00. The expected 1729989000 is
  // 00:30 UTC, the +02:00 reading; the other would be 3600 higher.
  struct Case {
    const char* tz;
    const char* text;
    const char* result;
  } cases[] = {
      {"Europe/Berlin", "2024-03-31 02:30:00",
       "error: date string `2024-03-31 02:30:00` does not have a corresponding local time"},
      // The repeated hour: the earlier instant, still summer time.
      {"Europe/Berlin", "2024-10-27 02:30:00", "2024-10-27 02:30:00 @1729989000"},
      {"Europe/Berlin", "2024-03-05", "2024-03-05 00:00:00 @1709593200"},
      {"America/New_York", "2024-11-03 01:30", "2024-11-03 01:30:00 @1730611800"},
      {"Australia/Lord_Howe", "2024-10-06 02:15",
       "error: date string `2024-10-06 02:15` does not have a corresponding local time"},
      {"Australia/Lord_Howe", "2024-04-07 01:45", "2024-04-07 01:45:00 @1712414700"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the former TZ is back before the next row sets its own.
    ZoneScope zone(c.tz);
    EXPECT_EQ(parsed(c.text), c.result) << c.tz << " " << c.text;
  }
}

}  // namespace
}  // namespace qx
