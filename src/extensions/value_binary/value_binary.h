#pragma once
// QxValueBinary: the byte form in which values cross into WebAssembly guests
// and back. One tag byte before every value, little-endian integers, and a
// call-result envelope (a marker byte, then one value) for what guests return.
// Both directions are bounded by a ValueBinaryLimits record and are pure.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

struct ValueBinaryLimits {
  uint64_t max_total_bytes = 0;
  uint64_t max_string_bytes = 0;
  uint64_t max_bytes_len = 0;
  uint64_t max_array_items = 0;
  uint64_t max_object_fields = 0;
  uint64_t max_depth = 0;
};

// The bounds a WebAssembly runner uses, with the given total.
ValueBinaryLimits extension_value_limits(uint64_t max_total_bytes) noexcept;

Result<std::vector<uint8_t>> encode_value_binary(const Value& value, const ValueBinaryLimits& limits);

// A decoded envelope: the call's value, or the extension's own error text.
struct DecodedCallResult {
  bool is_error = false;
  Value value;
  std::string message;
};

// The error is a decoding failure; a guest's error envelope is a success
// with `is_error` set.
Result<DecodedCallResult> decode_call_result(std::span<const uint8_t> bytes, const ValueBinaryLimits& limits);

}  // namespace qx
