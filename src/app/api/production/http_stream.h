#pragma once
// Streaming requests of pages: limits and the error summary.
#include <cstdint>
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

inline constexpr size_t kStreamLimit = 8;
inline constexpr uint64_t kStreamResponseMax = 4000000;
inline constexpr uint64_t kStreamPieceLimit = 16384;
inline constexpr size_t kStreamErrorChars = 500;

// The first line of `text` (a carriage return before its end removed), at
// most 500 characters; "Streaming HTTP request failed" when that is empty.
std::string stream_error_summary(std::string_view text);

}  // namespace qx
