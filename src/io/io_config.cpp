/*
 * Turns environment text into checked numbers for the I/O settings. Each reader returns its
 * fallback when the variable yields no text; otherwise it parses the text and applies its own
 * limits. from_env runs the readers in turn and fills the configuration from their results.
 */
#include "io/io_config.h"

#include <string>

#include "task/executor.h"
#include "task/env_overrides.h"
#include "value/utf8.h"

namespace qx {

std::optional<uint64_t> parse_unsigned_setting(std::string_view text) noexcept {
  std::string_view s = trim_unicode_space(text);
  // One plus sign is accepted: "+7" gives 7, while "+", "++7" and "-7" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum, but 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// The variable's text (an override first) when it is set and valid UTF-8.
std::optional<std::string> setting_text(const char* name) { return get_env_var(name); }

}  // namespace

Result<uint64_t> env_int_in_range(const char* name, uint64_t fallback, uint64_t upper) {
  const std::optional<std::string> text = setting_text(name);
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(*text);
  // Text that is present but blank parses to nothing, so it is an error and does not select the
  // fallback.
  if (!n || *n < 1 || *n > upper)
    return err(std::string(name) + " must be an integer between 1 and " + std::to_string(upper));
  return *n;
}

Result<uint64_t> env_int_at_least(const char* name, uint64_t fallback) {
  const std::optional<std::string> text = setting_text(name);
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(*text);
  if (!n || *n < 1) return err(std::string(name) + " must be an integer no less than 1");
  return *n;
}

Result<uint64_t> env_int_at_least_zero(const char* name, uint64_t fallback) {
  const std::optional<std::string> text = setting_text(name);
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(*text);
  if (!n) return err(std::string(name) + " must be an integer not less than 0");
  return *n;
}

Result<IoConfig> IoConfig::from_env() {
  const uint64_t cpus = available_processors();
  IoConfig c;
  // The limit of 64 binds only explicit values: with cpus at 96, an unset variable gives 96
  // workers, but a setting of "96" is refused.
  QX_TRY(workers, env_int_in_range("QX_IO_WORKERS", cpus, 64));
  QX_TRY(blocking_workers, env_int_in_range("QX_IO_BLOCKING_WORKERS", cpus, 64));
  QX_TRY(blocking_queue, env_int_in_range("QX_IO_BLOCKING_QUEUE", 256, 8192));
  QX_TRY(timeout_ms, env_int_at_least("QX_IO_TIMEOUT_MS", 30000));
  QX_TRY(shutdown_timeout_ms, env_int_at_least("QX_IO_SHUTDOWN_TIMEOUT_MS", 1000));
  c.workers = workers;
  c.blocking_workers = blocking_workers;
  c.blocking_queue = blocking_queue;
  c.timeout_ms = timeout_ms;
  c.shutdown_timeout_ms = shutdown_timeout_ms;
  return c;
}

}  // namespace qx
