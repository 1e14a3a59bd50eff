#pragma once
// Streaming requests of pages: limits, the error summary, and how the task
// reads a stored credential.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kStreamLimit = 8;
inline constexpr uint64_t kStreamResponseMax = 4000000;
inline constexpr uint64_t kStreamPieceLimit = 16384;
inline constexpr size_t kStreamErrorChars = 500;

// The first line of `text` (a carriage return before its end removed), at
// most 500 characters; "Streaming HTTP request failed" when that is empty.
std::string stream_error_summary(std::string_view text);

// The secret of a stored credential for the validated application data
// name; its failure text ends the request as the "error" event's message.
using StreamCredentialReader =
    std::function<Result<std::string, std::string>(CommandEnv& env, const std::string& name, const std::string& id)>;
// Installed by the credentials part; tests install their own. Without one
// every credential reads as missing.
void set_stream_credential_reader(StreamCredentialReader reader);

}  // namespace qx
