// Date texts and format patterns from outside: the text parser, the pattern
// reader and the formatter. The input is split at its first line feed:
// format pattern, then the date text. Runs in a zone with summer time, so
// skipped and repeated local times are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "libs/date/date.h"
#include "libs/date/parse.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  // Any pattern against any text: an answer, never a crash.
  (void)qx::date::parse_local(text, pattern);

  qx::Result<qx::Value> parsed = qx::parse_date_text(text);
  if (!parsed) {
    if (parsed.error().empty()) qx::fuzz::fail("parse error without message");
    return 0;
  }
  if (!parsed->is(qx::Kind::Date)) qx::fuzz::fail("parse gave no Date");
  const qx::DateCell& d = parsed->as_date();
  if (d.nanos != 0) qx::fuzz::fail("a parsed text has nanoseconds");

  const std::string shown = parsed->to_string();
  qx::Result<std::string> formatted = qx::format_date(d, qx::kDateDefaultPattern);
  if (!formatted || *formatted != shown) qx::fuzz::fail("display text and default format differ");

  // The display text of a local time reads back as the same local time
  // (years the parser takes: up to nine digits).
  const int64_t year = qx::date_local(d).date.year;
  if (year > -1000000000 && year < 1000000000) {
    qx::Result<qx::Value> again = qx::parse_date_text(shown);
    if (!again || again->to_string() != shown) qx::fuzz::fail("the display text does not read back");
  }

  qx::Result<std::string> custom = qx::format_date(d, pattern);
  if (!custom && custom.error().rfind("date.format(): ", 0) != 0) qx::fuzz::fail("format error without its name");
  if (custom && custom->size() > 64 + pattern.size() * 130) qx::fuzz::fail("format output past its bound");

  // Month arithmetic from the parsed value, by a count from the pattern's length.
  const qx::Value args[] = {qx::Value::integer(static_cast<int64_t>(pattern.size()) - 32),
                            qx::Value::string("months")};
  (void)qx::date_call_method(*parsed, "add", args);
  return 0;
}
