#include "libs/date/zone.h"

#include <ctime>

namespace qx::date {

std::optional<int32_t> zone_offset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm;
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::optional<LocalInstants> local_instants(int64_t local) {
  // Offsets a day before and a day after bracket any single change of the
  // clock; each gives a candidate instant, kept when it maps back to `local`.
  int64_t before = 0, after = 0;
  if (__builtin_sub_overflow(local, int64_t{86400}, &before) || __builtin_add_overflow(local, int64_t{86400}, &after))
    return std::nullopt;
  const std::optional<int32_t> first = zone_offset(before);
  const std::optional<int32_t> second = zone_offset(after);
  if (!first || !second) return std::nullopt;
  LocalInstants out;
  const int offsets = *first == *second ? 1 : 2;
  for (int i = 0; i < offsets; ++i) {
    const int64_t candidate = local - (i == 0 ? *first : *second);
    const std::optional<int32_t> at = zone_offset(candidate);
    if (!at) return std::nullopt;
    if (candidate + *at != local) continue;
    if (out.count == 0) {
      out.earlier = out.later = candidate;
      out.count = 1;
    } else if (candidate != out.earlier) {
      out.later = candidate > out.earlier ? candidate : out.earlier;
      out.earlier = candidate < out.earlier ? candidate : out.earlier;
      out.count = 2;
    }
  }
  return out;
}

}  // namespace qx::date
