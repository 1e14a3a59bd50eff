#pragma once
// The C types of native calls: their names, the signature texts of a load
// schema, and the conversion of script values to C scalars with the range of
// each type. Pure functions, no loader and no libffi.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

enum class FfiType : uint8_t {
  Void = 0,
  I8 = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  U8 = 5,
  U16 = 6,
  U32 = 7,
  U64 = 8,
  Isize = 9,
  Usize = 10,
  F32 = 11,
  F64 = 12,
  Ptr = 13,
  Cstr = 14,
};

inline constexpr size_t kFfiMaxParams = 16;
inline constexpr size_t kFfiSchemaLimit = 128;
inline constexpr size_t kFfiSignatureMaxBytes = 512;

std::string_view ffi_type_name(FfiType t) noexcept;

// A declared signature; no parameter list: the parameters are inferred from
// the first call.
struct FfiSignature {
  FfiType ret = FfiType::I32;
  std::optional<std::vector<FfiType>> params;
  friend bool operator==(const FfiSignature&, const FfiSignature&) = default;
};

// One type name of `symbol`'s signature; void only as a return type.
Result<FfiType> parse_ffi_type(std::string_view symbol, std::string_view text, bool is_return);
// A signature text with ASCII spaces anywhere: "i32" or "i32(ptr,u64)".
Result<FfiSignature> parse_ffi_signature(std::string_view symbol, std::string_view text);
// A schema entry's value: a String of at most 512 bytes without tab, line
// feed, form feed or carriage return, then parse_ffi_signature.
Result<FfiSignature> parse_ffi_schema_entry(std::string_view symbol, const Value& signature);

// The bits of one C argument or result, as libffi reads and writes them.
union FfiScalar {
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f32;
  double f64;
  void* ptr;
};

// A value for an integer or floating-point parameter `index` (1-based) of
// declared type `type` (not void, ptr or cstr): the kind and range rules.
Result<FfiScalar> ffi_scalar_argument(std::string_view symbol, size_t index, FfiType type, const Value& value);

// "FFI symbol `{}` parameter {} requires {}, but received {}".
std::string ffi_param_type_error(std::string_view symbol, size_t index, FfiType type, const Value& value);
// "FFI symbol `{}` parameter {} ({}) cannot be inferred safely: {}; provide a full signature ...".
std::string ffi_inference_error(std::string_view symbol, size_t index, const Value& value, std::string_view reason);

// The fixed kind of an inferred parameter: i32 or ptr.
enum class FfiInferred : uint8_t { I32, Ptr };
// The parameters a first call with `args` fixes, or the message.
Result<std::vector<FfiInferred>> infer_ffi_signature(std::string_view symbol, std::span<const Value> args);

}  // namespace qx
