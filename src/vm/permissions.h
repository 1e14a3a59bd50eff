#pragma once
// Capability permissions: ten capabilities that the operator allows and
// denies with QX_PERMISSION_ALLOW and QX_PERMISSION_DENY.
//
// The process-wide set is built once, on the first check by any thread, from
// the environment at that moment; later changes of the environment do not
// change it. A list that does not parse is kept as an error that every check
// reports, so a bad setting fails closed at the first guarded operation
// instead of stopping the program at start.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

class Capability {
 public:
  // Capability numbers; bit i of a mask stands for capability i.
  enum Id : uint8_t {
    Fs = 0,
    Process = 1,
    Net = 2,
    Http = 3,
    Mysql = 4,
    Device = 5,
    Env = 6,
    Desktop = 7,
    Screen = 8,
    Ffi = 9,
    // A machine's own mask splits `fs` in two: bit 0 reaches and reads
    // files, this bit changes them. The process-wide set knows only `fs`,
    // which covers both; an extension declaring fs_read alone lacks this.
    FsWrite = 10,
  };
  static constexpr unsigned kCount = 10;
  static constexpr uint16_t kAllMask = 0x3FF;
  static constexpr uint16_t kMachineAllMask = 0x7FF;

  // "fs", "process", ...; empty for a number outside 0..9.
  static std::string_view name(unsigned capability) noexcept;
};

inline constexpr std::string_view kPermissionAllowVar = "QX_PERMISSION_ALLOW";
inline constexpr std::string_view kPermissionDenyVar = "QX_PERMISSION_DENY";

// One permission list. An absent value, or one without a non-empty word, gives
// no mask; otherwise the mask of the words (0 for "none"). The error names the
// variable and the first unknown word.
Result<std::optional<uint16_t>> parse_permission_list(std::string_view variable,
                                                      std::optional<std::string_view> value);

class PermissionSet {
 public:
  // The set that the two list texts describe (absent = variable unset). Used
  // by `init_permissions` with the environment, and directly by tests.
  static PermissionSet from_lists(std::optional<std::string_view> allow, std::optional<std::string_view> deny);

  // Names of the capabilities whose bits are set in `mask`, in bit order.
  static std::vector<std::string> names(uint16_t mask);

  bool has_error() const noexcept { return error_.has_value(); }
  // The message of the first list that failed to parse; empty when none.
  const std::string& error() const noexcept;
  uint16_t allow_mask() const noexcept { return allow_; }
  uint16_t deny_mask() const noexcept { return deny_; }
  bool allow_configured() const noexcept { return allow_configured_; }
  bool allows(unsigned capability) const noexcept;

  // The check of `require_capability` against this set: a configuration error
  // is returned as is (not counted); a refusal adds one to `denials`.
  Result<void> check(unsigned capability, std::atomic<uint64_t>& denials) const;

 private:
  uint16_t allow_ = Capability::kAllMask;
  uint16_t deny_ = 0;
  bool allow_configured_ = false;
  std::optional<std::string> error_;
};

// The process-wide set, built from the environment on first use.
const PermissionSet& init_permissions();

// The process-wide check: nothing when capability `capability` is permitted,
// else the refusal or configuration message.
Result<void> require_capability(unsigned capability);

// Refused checks of the process-wide set so far.
uint64_t permission_denial_count() noexcept;

}  // namespace qx
