#pragma once
// The two-step cleanup of the application's own data: a preview that counts
// the five fixed subdirectories and issues a one-time token, and a confirm
// within 120 seconds that deletes them and nothing else.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/production/production_state.h"
#include "app/api/production/secret_store.h"
#include "app/commands/dispatcher.h"

namespace qx {

struct CleanupCategory {
  std::string name;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct CleanupCategoryDir {
  std::string_view name;  // "knowledge_cache", ...
  std::string path;       // the directory joined with "knowledge-cache", ...
};

inline constexpr std::chrono::seconds kCleanupTicketLife{120};

std::array<CleanupCategoryDir, 5> app_data_categories(const std::string& home);
// The target's parent is `home` (component by component) and the target is
// not `home` itself.
Result<void, std::string> ensure_inside_app_data(const std::string& home, const std::string& target);
// Files and bytes under one category's place; links are refused, never
// followed; counts saturate.
Result<CleanupCategory, std::string> scan_cleanup_tree(const std::string& path);
Result<std::vector<CleanupCategory>, std::string> preview_data_cleanup(const std::string& home);

// Everything at `name` inside the open directory `dir_fd` (a directory with
// all below it, or a single entry), by descriptors: a directory is entered
// only through O_NOFOLLOW, so a link put in any place is removed, never
// followed. Missing is fine. The error is the system's text.
Result<void, std::string> remove_tree_at(int dir_fd, const std::string& name);

// The commands' work, with the monotonic instant given (tests move it).
Result<JsonValue, std::string> prepare_data_cleanup(AppState& app, ProductionState& production,
                                                    std::chrono::steady_clock::time_point now);
// The category `credentials` clears the application's items in `secrets`
// too, before its records.
Result<JsonValue, std::string> confirm_data_cleanup(AppState& app, ProductionState& production, SecretStore& secrets,
                                                    const std::string& token,
                                                    std::chrono::steady_clock::time_point now);

void data_cleanup_prepare_command(CommandEnv& env, ArgList& args, CommandCall& call);
void data_cleanup_confirm_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
