#pragma once
// Stored data: one JSON value per key in the application data directory's
// "sessions", as compact JSON.
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"

namespace qx {

inline constexpr size_t kAppDataFileLimit = 4194304;

// 1 to 64 bytes of ASCII letters, digits, '_' and '-': "Invalid application
// data key format".
Result<void, std::string> validate_app_data_key(std::string_view key);

void data_store_command(CommandEnv& env, ArgList& args, CommandCall& call);
void data_load_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
