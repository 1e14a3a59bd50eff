#pragma once
// Base64 in its four variants: the standard and the URL-safe alphabet, each
// with or without "=" padding. The one encoder and decoder of the runtime
// (Bytes methods, the bytes built-in, the JSON form of Bytes values).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

enum class Base64Engine : uint8_t { Standard, StandardNoPad, UrlSafe, UrlSafeNoPad };

std::string base64_encode(std::span<const uint8_t> data, Base64Engine engine);
// Strict decoding: canonical padding when the engine pads, none otherwise,
// zero unused bits in the last symbol. The error describes the fault.
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Engine engine);

}  // namespace qx
