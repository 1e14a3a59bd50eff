#pragma once
// Reading local date and time texts against the patterns of `parse_date_text`.
#include <optional>
#include <string_view>

#include "value/civil.h"

namespace qx::date {

// The whole of `text` read against `pattern`, which holds literal characters
// (matched exactly) and the fields %Y (an optional sign and 4 to 9 digits),
// %m %d %H %M %S (one or two digits each). A field given twice must agree.
// The year, month, day, hour and minute are required, the second is 0 when
// absent; the fields must form a real date and time (second 0..=59).
std::optional<LocalDateTime> parse_local(std::string_view text, std::string_view pattern);

}  // namespace qx::date
