// Reads requests from standard input, one a line, and answers each on one line
// through the date library, in the zone of the TZ variable:
//   i <unix seconds>           -> offset year month day hour minute second weekday iso_year iso_week yearday
//   l <y> <m> <d> <H> <M> <S>  -> count earlier later   (the instants of that local time)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libs/date/date.h"
#include "libs/date/zone.h"

namespace {

int64_t method_int(const qx::Value& d, const char* name) {
  const qx::Result<qx::Value> r = qx::date_call_method(d, name, std::span<const qx::Value>());
  return r && r->is_int() ? r->as_int() : -999999;
}

}  // namespace

int main() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    long long a[6] = {};
    if (line[0] == 'i' && std::sscanf(line + 1, "%lld", &a[0]) == 1) {
      const qx::Result<qx::Value> d = qx::date_from_timestamp(a[0]);
      if (!d) {
        std::printf("error\n");
        continue;
      }
      const qx::DateCell& c = d->as_date();
      const qx::date::LocalDateTime local = qx::date_local(c);
      std::printf("%d %lld %d %d %d %d %d %lld %lld %lld %lld\n", c.utc_offset_seconds,
                  static_cast<long long>(method_int(*d, "year")), local.date.month, local.date.day, local.hour,
                  local.minute, local.second, static_cast<long long>(method_int(*d, "weekday")),
                  static_cast<long long>(qx::date::iso_week(local.date).year),
                  static_cast<long long>(method_int(*d, "week")), static_cast<long long>(method_int(*d, "yearday")));
    } else if (line[0] == 'l' &&
               std::sscanf(line + 1, "%lld %lld %lld %lld %lld %lld", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
      const qx::date::LocalDateTime t{{a[0], static_cast<int>(a[1]), static_cast<int>(a[2])}, static_cast<int>(a[3]),
                                      static_cast<int>(a[4]), static_cast<int>(a[5])};
      const std::optional<qx::date::LocalInstants> r = qx::date::local_instants(qx::date::local_seconds(t));
      if (!r) std::printf("error\n");
      else if (r->count == 0) std::printf("0\n");
      else if (r->count == 1) std::printf("1 %lld\n", static_cast<long long>(r->earlier));
      else std::printf("2 %lld %lld\n", static_cast<long long>(r->earlier), static_cast<long long>(r->later));
    } else {
      std::printf("bad request\n");
    }
  }
  return 0;
}
