#pragma once
// The local time zone, as the C library reads it from TZ (an IANA name or a
// POSIX rule) or /etc/localtime. localtime_r reads the setting once per
// process (only tzset() reads it again), so a change of TZ after start-up does
// not move the zone of this process.
#include <cstdint>
#include <optional>

namespace qx::date {

// Seconds east of UTC in force at the instant, or nothing when the C library
// cannot convert it (its year must fit an int).
std::optional<int32_t> zone_offset(int64_t unix_seconds);

// The instants whose local wall-clock time is `local` (seconds since
// 1970-01-01 00:00:00 of the wall clock): none in a skipped hour, two in a
// repeated one (earlier first). Nothing when the neighbourhood of the time is
// outside the C library's range.
struct LocalInstants {
  int count = 0;
  int64_t earlier = 0;
  int64_t later = 0;
};
std::optional<LocalInstants> local_instants(int64_t local);

}  // namespace qx::date
