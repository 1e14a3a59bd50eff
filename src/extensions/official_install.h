#pragma once
// `qx install <name> [version] [--project <dir>]`: an extension from the
// official registry, checked against the registry's record before anything
// is downloaded, then by size and SHA-256, then as a package.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

inline constexpr uint64_t kRegistryMetadataLimit = 1048576;
inline constexpr uint64_t kRegistryReadmeLimit = 2097152;
inline constexpr uint64_t kRegistryRequestLimitMs = 120000;

struct CliVersion {
  uint64_t major = 0, minor = 0, patch = 0;
};

// Digits-only major.minor.patch.
Result<CliVersion> parse_cli_version(std::string_view text);
// "Invalid {label} `{text}`: {why}".
Result<CliVersion> parse_version_arg(std::string_view text, std::string_view label);

struct InstallArgs {
  bool help = false;
  std::string project = ".";
  std::optional<std::string> name;
  std::optional<std::string> version;
};
Result<InstallArgs> parse_install_args(const std::vector<std::string>& args);

// B: QX_OFFICIAL_REGISTRY_BASE_URL, else the build's default; without
// trailing slashes. Checked: https, or http to a loopback host.
std::string official_registry_base_url();
Result<void> check_registry_base_url(std::string_view base);

struct RegistryVersion {
  std::string version;
  std::string file;
  std::string download_url;
  std::string sha256;
  uint64_t size = 0;
  std::string qx_min_version;
  std::string kind;
  std::string abi;
  bool yanked = false;
  std::vector<std::string> permissions;
};

struct RegistryInfo {
  std::string name;
  std::string latest;
  std::vector<RegistryVersion> versions;
};

// The JSON reader's text on failure; unknown keys are ignored.
Result<RegistryInfo> parse_registry_info(std::string_view text);
// Steps of the record check before any download: the chosen record, or the
// first broken rule. `base` is the real B (credentials included).
Result<RegistryVersion> choose_registry_record(const RegistryInfo& info, std::string_view name,
                                               const std::optional<std::string>& wanted, std::string_view base);

// The readme.md written when the registry has none to give.
std::string fallback_readme(std::string_view name, std::string_view version, std::string_view shown_base,
                            std::string_view file, std::string_view sha256);

// GET within `limit` bytes as UTF-8 text, waited for with the 120-second limit.
Result<std::string> fetch_registry_bytes(const std::string& url, uint64_t limit, std::string_view label);

std::optional<std::string> install_official_extension(const std::vector<std::string>& args);

}  // namespace qx
