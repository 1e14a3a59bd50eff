/*
 * Layers a process-wide table of variable values and removal marks over getenv. Readers share the
 * lock and copy what they find, while a writer holds it alone. A write that runs out of memory
 * sets a flag, after which reads fall through to the process environment and writes fail. The name
 * and value checks at the end do not touch the table.
 */
#include "task/env_overrides.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "value/utf8.h"

namespace qx {
namespace {

// Stored names and looked-up views hash alike, and with std::equal_to<> this lets find take a
// string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// C++ locks do not poison themselves: a writer that fails part-way (only an
// allocation can) sets `poisoned`, after which the table is never used again.
struct EnvOverrides {
  std::shared_mutex lock;
  std::unordered_map<std::string, EnvOverride, TextHash, std::equal_to<>> entries;
  // Atomic because readers test it before taking the lock.
  std::atomic<bool> poisoned{false};
};

EnvOverrides& env_overrides() {
  static EnvOverrides* table = new EnvOverrides();  // lives until the process ends
  return *table;
}

std::optional<std::string> process_env(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<EnvOverride> env_override_entry(std::string_view name) {
  EnvOverrides& t = env_overrides();
  if (t.poisoned.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock guard(t.lock);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) return std::nullopt;
  // Copied while the lock is held, so a later write cannot change the result.
  return it->second;
}

std::optional<std::string> get_env_var(std::string_view name) {
  // The test sees only the outer optional, so a removed mark enters here and returns its empty
  // inner value.
  if (std::optional<EnvOverride> entry = env_override_entry(name)) return std::move(*entry);
  return process_env(name);
}

Result<void> env_override_write(std::string_view name, EnvOverride value) {
  EnvOverrides& t = env_overrides();
  std::unique_lock guard(t.lock);
  // Tested under the exclusive lock, so a writer that waited here sees an earlier writer's
  // failure.
  if (t.poisoned.load(std::memory_order_acquire)) return err(std::string(kEnvOverridesPoisoned));
  try {
    auto it = t.entries.find(name);
    if (it == t.entries.end()) {
      t.entries.emplace(std::string(name), std::move(value));
    } else {
      it->second = std::move(value);
    }
  } catch (const std::bad_alloc&) {
    t.poisoned.store(true, std::memory_order_release);
    return err(std::string(kEnvOverridesPoisoned));
  }
  return {};
}

std::optional<std::vector<std::pair<std::string, EnvOverride>>> env_overrides_entries() {
  EnvOverrides& t = env_overrides();
  if (t.poisoned.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock guard(t.lock);
  std::vector<std::pair<std::string, EnvOverride>> out;
  out.reserve(t.entries.size());
  for (const auto& [name, value] : t.entries) out.emplace_back(name, value);
  return out;
}

namespace {

// A NUL in a message would cut it short wherever it is printed.
std::string shown_with_nul(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> check_child_env_name(std::string_view name) {
  // Goes first, so a name with both a NUL and `=` gets this message, and the next one can print
  // the name unescaped.
  if (name.find('\0') != std::string_view::npos)
    return err("environment variable name `" + shown_with_nul(name) + "` contains a NUL byte");
  if (name.empty() || name.find('=') != std::string_view::npos)
    return err("environment variable name `" + std::string(name) + "` is empty or contains `=`");
  return {};
}

Result<void> check_child_env_value(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return err("environment variable `" + shown_with_nul(name) + "` value contains a NUL byte");
  return {};
}

}  // namespace qx
