#pragma once
// The object of `QX.stats()`: the settings in force and the counters of every
// long-lived service, read without starting any of them. Fixed shape: the
// same keys in the same order on every call.
#include "value/value.h"

namespace qx {

Value runtime_stats_object();

}  // namespace qx
