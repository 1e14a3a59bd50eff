#pragma once
// Method names interned once: every name that some method family of the
// dispatcher knows maps to the family-specific ids it has, so a method call
// costs one hash lookup of the name and then switches, instead of comparing
// the name against each family's list. Names no family knows intern to the
// shared "unknown" record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vm/methods_array.h"
#include "vm/methods_object.h"
#include "vm/methods_string.h"

namespace qx {

enum class NumberMethod : uint8_t {
  Len, ToNumber, ToString, ToFixed, ToExponential, ToRadix, ToChar, IsInt, IsFloat, IsFinite,
};
enum class BytesMethod : uint8_t {
  Len, IsEmpty, Get, Slice, ToArray, ToHex, ToString, ToBase64, ToText, Append, Clone,
};
enum class Base64Method : uint8_t { Encode, Decode, ToString };

struct MethodIds {
  uint32_t id = 0;  // the name's number (1, 2, ...); 0 for a name no family knows
  std::optional<StringMethod> string;
  std::optional<ArrayMethod> array;
  std::optional<ObjectMethod> object;
  std::optional<NumberMethod> number;
  std::optional<BytesMethod> bytes;
  std::optional<Base64Method> base64;
  bool close = false;   // servers
};

// The ids of `name`; the reference stays valid for the process.
const MethodIds& intern_method_name(std::string_view name);
// The ids of the name numbered `id` (`MethodIds::id`); a number no name has
// gives the "unknown" record.
const MethodIds& method_ids_by_number(uint32_t id);

// Largest digit count that to_fixed and to_exponential accept: far beyond the
// 17 significant digits a double carries, small enough that a script cannot
// make one call allocate without bound.
inline constexpr int64_t kMaxFormatDigits = 1000;

// The number methods on their own (no Vm needed); a name outside the table gives Empty.
Result<Value> number_call_method(const Value& number, NumberMethod method, std::span<const Value> args);

}  // namespace qx
