#pragma once
// manifest.json of an extension: read strictly into its record, then checked
// step by step; the first failing check is the result. The small validators
// here are shared by the bindings, the package reader and the tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

enum class ExtensionKind : uint8_t { Qx = 0, Wasm = 1 };
enum class RuntimeMode : uint8_t { ThreadLocal = 0, Shared = 1 };

// "qx" / "wasm", and the ABI string each kind must declare.
std::string_view extension_kind_name(ExtensionKind kind) noexcept;
std::string_view extension_kind_abi(ExtensionKind kind) noexcept;
std::string_view runtime_mode_name(RuntimeMode mode) noexcept;

struct ExtensionPermissions {
  bool fs_read = false;
  bool fs_write = false;
  bool net = false;
  bool http = false;
  bool process = false;
  bool env = false;
};

// The six permission words in their fixed order, with the capability each maps to.
struct PermissionWord {
  std::string_view keyword;
  unsigned capability;
  bool ExtensionPermissions::*flag;
};
extern const PermissionWord kPermissionWords[6];

struct ExtensionLimits {
  uint64_t max_args_bytes = 16777216;
  uint64_t max_result_bytes = 16777216;
};

struct ExtensionRuntime {
  RuntimeMode mode = RuntimeMode::ThreadLocal;
  uint32_t workers = 1;
  uint32_t queue_limit = 1024;
  uint64_t call_timeout_ms = 30000;
  uint64_t idle_ttl_ms = 300000;
  uint32_t max_objects = 65536;
  uint32_t max_worker_objects = 4096;
  uint32_t max_inflight_calls = 64;
};

struct ExtensionManifest {
  std::string format;
  uint32_t format_version = 0;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  ExtensionKind kind = ExtensionKind::Qx;
  std::string abi;
  std::string qx_min_version;
  uint32_t api_version = 0;
  std::string entry;
  std::string bindings;
  ExtensionPermissions permissions;
  ExtensionLimits limits;
  ExtensionRuntime runtime;

  // Reads and validates; the permission step asks the process permission set.
  static Result<ExtensionManifest> parse(std::string_view text);
};

struct Semver {
  uint64_t major, minor, patch;
};

bool is_snake_case(std::string_view text) noexcept;
bool is_safe_relative_path(std::string_view text) noexcept;
// The core before the first '-' or '+' as three numbers; the suffix is not examined.
Result<Semver> parse_semver(std::string_view text);
Result<uint64_t> parse_semver_number(std::string_view part, std::string_view text);

Result<void> check_semver_field(std::string_view label, std::string_view text);
Result<void> check_max_length(std::string_view label, std::string_view text);
Result<void> check_relative_path_field(std::string_view label, std::string_view text);
Result<void> check_range_1_to_max(std::string_view label, uint32_t value, uint32_t max);
Result<void> check_range_1_to_max_u64(std::string_view label, uint64_t value, uint64_t max);
Result<void> check_declared_permission(const ExtensionManifest& manifest, unsigned capability,
                                       std::string_view permission);

// Unicode scalar values of valid UTF-8 text.
size_t char_count(std::string_view text) noexcept;

}  // namespace qx
