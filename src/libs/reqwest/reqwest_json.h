#pragma once
// Script values as the JSON text of request bodies: object keys in ascending
// byte order, NaN and infinities as null, values JSON has no form for
// (Bytes, instances, dates, functions, library values) as their display text.
#include <string>

#include "value/value.h"

namespace qx {

std::string value_to_json_text(const Value& v);

}  // namespace qx
