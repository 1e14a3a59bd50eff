#pragma once
// The I/O runtime's settings, read together from the environment when the
// runtime (or the blocking pool) is created.
#include <cstdint>
#include <optional>
#include <string_view>

#include "value/result.h"

namespace qx {

struct IoConfig {
  uint64_t workers = 1;
  uint64_t blocking_workers = 1;
  uint64_t blocking_queue = 256;
  uint64_t timeout_ms = 30000;
  uint64_t shutdown_timeout_ms = 1000;

  // The five variables in order; the first bad one is the error.
  static Result<IoConfig> from_env();
};

// A setting text as an unsigned decimal: trimmed of white space, then digits
// only; nothing when it does not parse or overflows 64 bits.
std::optional<uint64_t> parse_unsigned_setting(std::string_view text) noexcept;

// Settings of 1 to `upper`, and of 1 and above. Unset or not UTF-8: `fallback`
// (not range-checked). Otherwise a bad value gives "{} must be an integer
// between 1 and {}" or "{} must be an integer no less than 1".
Result<uint64_t> env_int_in_range(const char* name, uint64_t fallback, uint64_t upper);
Result<uint64_t> env_int_at_least(const char* name, uint64_t fallback);
// Any unsigned integer; "{} must be an integer not less than 0" otherwise.
Result<uint64_t> env_int_at_least_zero(const char* name, uint64_t fallback);

}  // namespace qx
