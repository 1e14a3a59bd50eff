#pragma once
// Workspaces: a directory a page registered, addressed by paths relative to
// it. Every file operation goes through a descriptor of the root: targets are
// opened with openat2(RESOLVE_BENEATH), so a link swapped in after a check
// cannot lead out of the root; kernels without openat2 get a walk that opens
// each component with O_NOFOLLOW.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/files/fs_io.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kWorkspaceLimit = 8;
inline constexpr size_t kWorkspaceListLimit = 4096;
inline constexpr uint64_t kWorkspaceReadLimit = 4194304;

// Succeeds when `target` is `root` or lies under it, whole components compared.
Result<void> ensure_inside_workspace(std::string_view root, std::string_view target);
// `target` without the root's components, "/"-separated; "" for the root.
Result<std::string> workspace_relative_path(std::string_view root, std::string_view target);

// What a relative text names inside a root. `fd` is an O_PATH descriptor of
// the existing target (links followed, never out of the root), else -1 and
// `path` is the joined, not canonical, path below an existing ancestor.
struct WorkspaceTarget {
  Fd root_fd;
  Fd fd;
  std::string path;
  // The trimmed relative components ("." and empty ones dropped).
  std::vector<std::string> components;
  bool exists() const noexcept { return static_cast<bool>(fd); }
};
Result<WorkspaceTarget> resolve_workspace_path(const std::string& root, std::string_view relative, bool must_exist);

// The workspace_open rule: the trimmed text's canonical directory.
Result<std::string> canonical_workspace_root(std::string_view root);

struct WorkspaceEntry {
  std::string path;
  std::string_view kind;  // "directory", "symlink" or "file"
  uint64_t bytes = 0;
};
Result<std::vector<WorkspaceEntry>> workspace_list(const std::string& root, std::string_view relative, bool recursive);

struct WorkspaceReadResult {
  std::string path;
  std::string content;
  std::string sha256;
};
Result<WorkspaceReadResult> workspace_read(const std::string& root, std::string_view relative, uint64_t max_bytes);

struct WorkspaceWriteResult {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> previous_sha256;
};
Result<WorkspaceWriteResult> workspace_atomic_write(const std::string& root, std::string_view relative,
                                                    std::string_view content,
                                                    const std::optional<std::string>& expected_sha256);

// 64 hexadecimal digits in either case.
bool is_sha256_hex(std::string_view s);

// Tests: take the component walk as if the kernel had no openat2.
void workspace_force_component_walk(bool on);

}  // namespace qx
