// Making Date values from instants and from local wall-clock times.
#include <string>

#include "libs/date/date.h"
#include "libs/date/zone.h"

namespace qx {

namespace {

// Turns instants and local wall-clock times into Date values. Each successful path asks
// zone_offset for the offset at the final instant and stores it beside the seconds, so reading a
// local field later needs no zone lookup. Wall-clock times first go through local_instants, which
// finds the instants that show that local time.
constexpr std::string_view kAddRange = "date.add(): result is outside the supported date range";

}  // namespace

Result<Value> date_from_timestamp_parts(int64_t seconds, uint32_t nanos, std::string_view label) {
  const std::optional<int32_t> offset = date::zone_offset(seconds);
  if (!offset) return err(std::string(label) + " cannot be converted to local time");
  return Value::date(seconds, nanos, *offset);
}

Result<Value> date_from_timestamp(int64_t seconds) {
  const std::optional<int32_t> offset = date::zone_offset(seconds);
  if (!offset) return err("Timestamp `" + std::to_string(seconds) + "` cannot be converted to local time");
  return Value::date(seconds, 0, *offset);
}

Result<Value> date_from_local_naive(const date::LocalDateTime& local, std::string_view label, uint32_t nanos) {
  const std::optional<date::LocalInstants> at = date::local_instants(date::local_seconds(local));
  if (!at || at->count == 0)
    return err("date string `" + std::string(label) + "` does not have a corresponding local time");
  return date_from_timestamp_parts(at->earlier, nanos, label);
}

date::LocalDateTime date_local(const DateCell& d) {
  return date::local_from_seconds(d.unix_seconds + d.utc_offset_seconds);
}

Result<Value> date_add_months(const DateCell& d, int64_t count) {
  // The same limit applies in both directions. It also catches the INT64_MIN and INT64_MAX that
  // add passes on when a year count overflows.
  if (count > 4294967295LL || count < -4294967295LL) return err("date.add(): month count is too large");
  date::LocalDateTime local = date_local(d);
  local.date = date::add_months(local.date, count);
  // A repeated local time is refused as well as a skipped one: the month
  // arithmetic wants exactly one instant.
  const std::optional<date::LocalInstants> at = date::local_instants(date::local_seconds(local));
  if (!at || at->count != 1) return err(kAddRange);
  // The offset is looked up again at the new instant, because the target month may lie across a
  // clock change from d and have another offset.
  const std::optional<int32_t> offset = date::zone_offset(at->earlier);
  if (!offset) return err(kAddRange);
  return Value::date(at->earlier, d.nanos, *offset);
}

}  // namespace qx
