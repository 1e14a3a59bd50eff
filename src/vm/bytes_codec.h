#pragma once
// Byte strings: the process-wide byte limit, conversions of script values to
// bytes, and the hexadecimal and Base64 encodings. Every failure is a message
// that opens with the operation name it was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

inline constexpr uint64_t kBytesLimitDefault = 16777216;
inline constexpr uint64_t kBytesLimitMax = 67108864;

// QX_BYTES_LIMIT, read once per process: the limit, or the stored text of a bad setting.
Result<uint64_t> bytes_limit();
// The same reading of a setting text (absent = unset), for tests.
Result<uint64_t> parse_bytes_limit(std::optional<std::string_view> text);
Result<void> check_bytes_limit(std::string_view operation, uint64_t length);

// The bytes of a value: Null and Empty none, String its UTF-8 bytes, Bytes
// its bytes, Array one byte per element (0..=255), anything else its display
// text. Texts pass check_bytes_limit under `operation`.
Result<std::vector<uint8_t>> value_to_bytes(const Value& value, std::string_view operation);
Result<Value> bytes_to_value(std::vector<uint8_t> data);

std::string bytes_to_hex(std::span<const uint8_t> data, std::string_view separator);
// A separator multiplies the text by the byte count: refuses, under
// `operation`, a hexadecimal text longer than the largest string a method builds.
Result<void> check_hex_size(std::string_view operation, std::size_t bytes, std::size_t separator);

enum class Base64Engine : uint8_t { Standard, StandardNoPad, UrlSafe, UrlSafeNoPad };
// Absent: standard; a String by name; other kinds by their integer reading.
Base64Engine base64_engine_for_option(const Value* option);
// By the integer reading alone (absent: standard).
Base64Engine base64_engine_for_number(const Value* option);
std::string base64_encode(std::span<const uint8_t> data, Base64Engine engine);
std::string base64_encode_with(std::span<const uint8_t> data, const Value* option);
// Strict decoding: canonical padding when the engine pads, none otherwise,
// zero trailing bits. The error describes the fault.
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Engine engine);

}  // namespace qx
