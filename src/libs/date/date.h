#pragma once
// Date values: points in time shown in the local time zone. A value keeps
// its Unix seconds, nanoseconds and the zone's offset at that instant; every
// local field is computed from seconds + offset.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "value/civil.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

inline constexpr std::string_view kDateDefaultPattern = "%Y-%m-%d %H:%M:%S";

// "Timestamp `{}` cannot be converted to local time" outside the zone's range.
Result<Value> date_from_timestamp(int64_t seconds);
// The same with nanoseconds; failure is "{label} cannot be converted to local time".
Result<Value> date_from_timestamp_parts(int64_t seconds, uint32_t nanos, std::string_view label);
// The instant of a local wall-clock time, the earlier one of a repeated hour;
// a skipped time fails with "date string `{label}` does not have a
// corresponding local time".
Result<Value> date_from_local_naive(const date::LocalDateTime& local, std::string_view label, uint32_t nanos = 0);
// Calendar months added to the local date and time (day clamped to the end of
// the month); the result must be one unambiguous local time.
Result<Value> date_add_months(const DateCell& d, int64_t count);

date::LocalDateTime date_local(const DateCell& d);

// Trimmed text: a Unix timestamp, or one of the accepted local date formats.
Result<Value> parse_date_text(std::string_view text);

// strftime-style formatting in the value's own offset. An unknown conversion
// is refused with a message naming it.
Result<std::string> format_date(const DateCell& d, std::string_view pattern);

// The methods of a Date value; an unknown name is "date has no method `{}`".
Result<Value> date_call_method(const Value& receiver, std::string_view name, std::span<const Value> args);

}  // namespace qx
