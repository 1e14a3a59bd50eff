// The methods of a Date value, in dispatch order.
#include <string>

#include "libs/date/date.h"
#include "vm/library.h"

namespace qx {

namespace {

using Args = std::span<const Value>;
using Method = Result<Value> (*)(const DateCell&, Args);

// Implements the methods a script can call on a Date and connects them to the virtual machine.
// register_date_module ties date_entry to the Date kind; a call then passes through
// date_call_method, which finds the name in kMethods and runs the function with the receiver's
// cell and the arguments. The from_ methods ignore the receiver and build a new Date, add and
// start_of_day derive one from it, and the rest read it without changing it. Failures travel back
// as error results until date_entry lifts them. The declarations come first so that the table can
// name functions defined further down.
Result<Value> format(const DateCell&, Args);
Result<Value> from_string(const DateCell&, Args);
Result<Value> from_timestamp(const DateCell&, Args);
Result<Value> from_millis(const DateCell&, Args);
Result<Value> from_micros(const DateCell&, Args);
Result<Value> from_nanos(const DateCell&, Args);
Result<Value> add(const DateCell&, Args);
Result<Value> diff(const DateCell&, Args);
Result<Value> start_of_day(const DateCell&, Args);
Result<Value> timestamp(const DateCell&, Args);
Result<Value> timestamp_millis(const DateCell&, Args);
Result<Value> timestamp_micros(const DateCell&, Args);
Result<Value> timestamp_nanos(const DateCell&, Args);
Result<Value> year(const DateCell&, Args);
Result<Value> month(const DateCell&, Args);
Result<Value> day(const DateCell&, Args);
Result<Value> hour(const DateCell&, Args);
Result<Value> minute(const DateCell&, Args);
Result<Value> second(const DateCell&, Args);
Result<Value> millis(const DateCell&, Args);
Result<Value> micros(const DateCell&, Args);
Result<Value> nanos(const DateCell&, Args);
Result<Value> weekday(const DateCell&, Args);
Result<Value> week(const DateCell&, Args);
Result<Value> yearday(const DateCell&, Args);
Result<Value> quarter(const DateCell&, Args);
Result<Value> to_string(const DateCell&, Args);

// A new method needs a declaration above, an entry here and a definition below. Without the entry,
// date_call_method reports the name as unknown.
constexpr struct {
  std::string_view name;
  Method call;
} kMethods[] = {
    {"format", format},
    {"from_string", from_string},
    {"from_timestamp", from_timestamp},
    {"from_millis", from_millis},
    {"from_micros", from_micros},
    {"from_nanos", from_nanos},
    {"add", add},
    {"diff", diff},
    {"start_of_day", start_of_day},
    {"timestamp", timestamp},
    {"timestamp_millis", timestamp_millis},
    {"timestamp_micros", timestamp_micros},
    {"timestamp_nanos", timestamp_nanos},
    {"year", year},
    {"month", month},
    {"day", day},
    {"hour", hour},
    {"minute", minute},
    {"second", second},
    {"millis", millis},
    {"micros", micros},
    {"nanos", nanos},
    {"weekday", weekday},
    {"week", week},
    {"yearday", yearday},
    {"quarter", quarter},
    {"to_string", to_string},
};

// ---- arguments -------------------------------------------------------------------------

[[gnu::cold]] Err<std::string> missing(std::string_view method) {
  return err("date." + std::string(method) + "() requires argument 1");
}

// Checks only that an argument is present. Converting it is left to to_i64, so no error about its
// type arises here, and further arguments are ignored.
Result<int64_t> date_require_argument(Args args, std::string_view method) {
  if (args.empty()) return missing(method);
  return args[0].to_i64();
}

// Floor division of a count of 1/unit seconds into seconds and nanoseconds.
Result<Value> from_count(int64_t n, int64_t unit, std::string_view label) {
  // Flooring keeps the remainder non-negative for times before 1970, as the unsigned nanoseconds
  // need. For n = -1500 and unit = 1000 the quotient is -2 and the remainder 500, giving -2
  // seconds plus 500000000 nanoseconds.
  const date::FloorDivision split = date::floor_divmod(n, unit);
  // The unit must divide 1000000000 exactly for the remainder to scale without loss; the callers
  // pass 1000, 1000000 and 1000000000.
  return date_from_timestamp_parts(split.quotient, static_cast<uint32_t>(split.remainder * (1000000000 / unit)),
                                   std::string(label) + " `" + std::to_string(n) + "`");
}

// Unix seconds scaled and nanoseconds added, 0 when that overflows.
int64_t scaled(const DateCell& d, int64_t unit) {
  // Nanoseconds count forward from the second even when the seconds are negative, so they are
  // added whatever the sign: -1 seconds with 500000000 nanoseconds gives -1000 + 500 = -500
  // milliseconds.
  int64_t out = 0;
  if (__builtin_mul_overflow(d.unix_seconds, unit, &out) ||
      __builtin_add_overflow(out, static_cast<int64_t>(d.nanos / (1000000000 / unit)), &out))
    return 0;
  return out;
}

// The other side of diff: a Date, a timestamp or a date text.
Result<Value> diff_operand(const Value& o) {
  if (o.is(Kind::Date)) return o;
  // A number is read as Unix seconds, whatever unit the second argument asks the result to be in.
  if (o.is_int()) return date_from_timestamp(o.as_int());
  if (o.is_float()) return date_from_timestamp(o.to_i64());  // truncated, NaN 0, saturating
  if (o.is_string()) return parse_date_text(o.as_string());
  return err("date.diff() argument 1 must be a Date, timestamp, or date string; received " +
             std::string(o.type_name()));
}

// ---- the methods -----------------------------------------------------------------------

Result<Value> format(const DateCell& d, Args args) {
  Result<std::string> text = args.empty() ? format_date(d, kDateDefaultPattern) : format_date(d, args[0].to_string());
  if (!text) return err(std::move(text).error());
  return Value::string(*text);
}

Result<Value> from_string(const DateCell&, Args args) {
  if (args.empty()) return missing("from_string");
  return parse_date_text(args[0].to_string());
}

Result<Value> from_timestamp(const DateCell&, Args args) {
  QX_TRY(seconds, date_require_argument(args, "from_timestamp"));
  return date_from_timestamp(seconds);
}

Result<Value> from_millis(const DateCell&, Args args) {
  QX_TRY(n, date_require_argument(args, "from_millis"));
  return from_count(n, 1000, "Millisecond timestamp");
}

Result<Value> from_micros(const DateCell&, Args args) {
  QX_TRY(n, date_require_argument(args, "from_micros"));
  return from_count(n, 1000000, "Microsecond timestamp");
}

Result<Value> from_nanos(const DateCell&, Args args) {
  QX_TRY(n, date_require_argument(args, "from_nanos"));
  return from_count(n, 1000000000, "Nanosecond Timestamp");
}

Result<Value> add(const DateCell& d, Args args) {
  QX_TRY(n, date_require_argument(args, "add"));
  // Unit names must match exactly, including case. Units up to the week are fixed lengths of
  // elapsed time, while months and years move the local calendar date. Adding one day at noon just
  // before clocks go forward an hour therefore lands on 13:00, but adding one month keeps the
  // wall-clock time.
  const std::string unit = args.size() > 1 ? args[1].to_string() : std::string("seconds");
  int64_t unit_millis = 0;
  if (unit == "millisecond" || unit == "milliseconds" || unit == "millis") unit_millis = 1;
  else if (unit == "second" || unit == "seconds") unit_millis = 1000;
  else if (unit == "minute" || unit == "minutes") unit_millis = 60000;
  else if (unit == "hour" || unit == "hours") unit_millis = 3600000;
  else if (unit == "day" || unit == "days") unit_millis = 86400000;
  else if (unit == "week" || unit == "weeks") unit_millis = 604800000;
  else if (unit == "month" || unit == "months") return date_add_months(d, n);
  else if (unit == "year" || unit == "years") {
    int64_t months = 0;
    // An overflowing product is pinned to the nearest 64-bit limit, which date_add_months refuses
    // as too large, so the caller gets an error and not a wrapped date.
    if (__builtin_mul_overflow(n, int64_t{12}, &months)) months = n < 0 ? INT64_MIN : INT64_MAX;
    return date_add_months(d, months);
  } else {
    return err("date.add() does not support the `" + unit + "` unit");
  }
  // Elapsed time, limited to what 64 bits of milliseconds hold.
  constexpr std::string_view kRange = "date.add(): result is outside the supported date range";
  int64_t millis = 0;
  if (__builtin_mul_overflow(n, unit_millis, &millis)) return err(kRange);
  // Flooring leaves 0 to 999 milliseconds even when going back: -1 splits into -1 seconds and 999
  // milliseconds, so the nanosecond sum below cannot turn negative.
  const date::FloorDivision split = date::floor_divmod(millis, 1000);
  int64_t nanos = static_cast<int64_t>(d.nanos) + split.remainder * 1000000;
  int64_t seconds = 0;
  // The nanosecond sum can carry one second. Adding 1500 milliseconds to a value with 600000000
  // nanoseconds sums to 1100000000, so the seconds grow by 1 + 1 and 100000000 nanoseconds remain.
  // The carry must be taken before the remainder step below discards it.
  if (__builtin_add_overflow(d.unix_seconds, split.quotient + nanos / 1000000000, &seconds)) return err(kRange);
  nanos %= 1000000000;
  // The label can be empty because its message is replaced by kRange.
  Result<Value> out = date_from_timestamp_parts(seconds, static_cast<uint32_t>(nanos), "");
  if (!out) return err(kRange);
  return out;
}

Result<Value> diff(const DateCell& d, Args args) {
  if (args.empty()) return missing("diff");
  Result<Value> other = diff_operand(args[0]);
  if (!other) return other;
  const DateCell& b = other->as_date();
  const std::string unit = args.size() > 1 ? args[1].to_string() : std::string("seconds");
  // Both instants are within the zone's range, so the difference in
  // nanoseconds fits 128 bits; truncation toward zero is C++ division.
  const __int128 ns = static_cast<__int128>(d.unix_seconds - b.unix_seconds) * 1000000000 +
                      (static_cast<int64_t>(d.nanos) - static_cast<int64_t>(b.nanos));
  // The difference is receiver minus argument, so it is positive when the receiver is later.
  // Months and years have no fixed length and are not accepted here, unlike in add.
  __int128 per = 0;
  if (unit == "millisecond" || unit == "milliseconds" || unit == "millis") per = 1000000;
  else if (unit == "second" || unit == "seconds") per = 1000000000;
  else if (unit == "minute" || unit == "minutes") per = static_cast<__int128>(60) * 1000000000;
  else if (unit == "hour" || unit == "hours") per = static_cast<__int128>(3600) * 1000000000;
  else if (unit == "day" || unit == "days") per = static_cast<__int128>(86400) * 1000000000;
  else if (unit == "week" || unit == "weeks") per = static_cast<__int128>(604800) * 1000000000;
  else return err("date.diff() does not support the `" + unit + "` unit");
  // Each accepted unit has set per, so the divisor is not zero. A gap of 90 seconds is 1 minute,
  // and -90 seconds is -1 rather than -2.
  const __int128 q = ns / per;
  // The seconds difference already fits 64 bits, so only the millisecond unit can produce a
  // quotient that does not.
  if (q > INT64_MAX || q < INT64_MIN) return err("date.diff(): result is outside the supported range");
  return Value::integer(static_cast<int64_t>(q));
}

Result<Value> start_of_day(const DateCell& d, Args) {
  date::LocalDateTime local = date_local(d);
  local.hour = local.minute = local.second = 0;
  // The omitted nanosecond argument defaults to 0, which drops the fraction. Going through the
  // local time finds the offset in force at midnight, which may differ from the receiver's; a day
  // whose midnight is skipped gives an error.
  return date_from_local_naive(local, "start_of_day");
}

Result<Value> timestamp(const DateCell& d, Args) { return Value::integer(d.unix_seconds); }
Result<Value> timestamp_millis(const DateCell& d, Args) { return Value::integer(scaled(d, 1000)); }
Result<Value> timestamp_micros(const DateCell& d, Args) { return Value::integer(scaled(d, 1000000)); }
Result<Value> timestamp_nanos(const DateCell& d, Args) { return Value::integer(scaled(d, 1000000000)); }

Result<Value> year(const DateCell& d, Args) { return Value::integer(date_local(d).date.year); }
Result<Value> month(const DateCell& d, Args) { return Value::integer(date_local(d).date.month); }
Result<Value> day(const DateCell& d, Args) { return Value::integer(date_local(d).date.day); }
Result<Value> hour(const DateCell& d, Args) { return Value::integer(date_local(d).hour); }
Result<Value> minute(const DateCell& d, Args) { return Value::integer(date_local(d).minute); }
Result<Value> second(const DateCell& d, Args) { return Value::integer(date_local(d).second); }
// These three each give the whole fraction of the second in their unit, not successive digit
// groups: 123456789 nanoseconds yield 123, 123456 and 123456789.
Result<Value> millis(const DateCell& d, Args) { return Value::integer(d.nanos / 1000000); }
Result<Value> micros(const DateCell& d, Args) { return Value::integer(d.nanos / 1000); }
Result<Value> nanos(const DateCell& d, Args) { return Value::integer(d.nanos); }

Result<Value> weekday(const DateCell& d, Args) {
  // Monday is 1 and Sunday is 7, in the receiver's local date.
  return Value::integer(date::iso_weekday(date::days_from_civil(date_local(d).date)));
}
// The ISO week can belong to the neighbouring year: 1 January 2021 gives 53, so pairing it with
// year() would mislead.
Result<Value> week(const DateCell& d, Args) { return Value::integer(date::iso_week(date_local(d).date).week); }
Result<Value> yearday(const DateCell& d, Args) { return Value::integer(date::year_day(date_local(d).date)); }
// Integer division groups the months in threes: March gives 2 / 3 + 1 = 1 and April gives 3 / 3 +
// 1 = 2.
Result<Value> quarter(const DateCell& d, Args) { return Value::integer((date_local(d).date.month - 1) / 3 + 1); }

Result<Value> to_string(const DateCell& d, Args) {
  // The result is used without a check because each conversion in the default pattern is one the
  // formatter knows. Changing that pattern must keep this true.
  Result<std::string> text = format_date(d, kDateDefaultPattern);
  return Value::string(*text);
}

}  // namespace

Result<Value> date_call_method(const Value& receiver, std::string_view name, std::span<const Value> args) {
  // as_date needs a Date receiver, which holds for script calls because date_entry is registered
  // for that kind alone.
  for (const auto& m : kMethods)
    if (m.name == name) return m.call(receiver.as_date(), args);
  return err("date has no method `" + std::string(name) + "`");
}

namespace {

Result<Value, VmError> date_entry(const LibraryCall& call) {
  return lift_library_result(call, date_call_method(call.receiver, call.name, call.args));
}

}  // namespace

void register_date_module() { register_library_method(Kind::Date, &date_entry); }

}  // namespace qx
