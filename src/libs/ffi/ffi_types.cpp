/*
 * Translates between C types and script values: signature text becomes FfiType lists, and script
 * values become C scalars or inferred parameter kinds. A schema entry goes through
 * parse_ffi_schema_entry, which checks kind, length and whitespace, then parse_ffi_signature,
 * which splits the text and hands each piece to parse_ffi_type. A signature without parentheses
 * leaves its parameters unset, and infer_ffi_signature derives kinds from the arguments instead.
 * No state is kept between calls.
 */
#include "libs/ffi/ffi_types.h"

#include <limits>
#include <span>

namespace qx {
namespace {

// The position of a name is the numeric value of its FfiType: ffi_type_name indexes with the enum
// and parse_ffi_type casts the index back. "ptr" sits at index 13, which is FfiType::Ptr, so table
// and enum must change together.
constexpr std::string_view kTypeNames[] = {"void", "i8",  "i16",   "i32",   "i64", "u8",  "u16", "u32",
                                           "u64",  "isize", "usize", "f32", "f64", "ptr", "cstr"};

std::string sym(std::string_view symbol) { return "FFI symbol `" + std::string(symbol) + "`"; }

// The integer range of a declared integer type.
struct IntRange {
  int64_t min;
  int64_t max;
};
IntRange int_range(FfiType t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (t) {
    case FfiType::I8: return {INT8_MIN, INT8_MAX};
    case FfiType::I16: return {INT16_MIN, INT16_MAX};
    case FfiType::I32: return {INT32_MIN, INT32_MAX};
    case FfiType::U8: return {0, UINT8_MAX};
    case FfiType::U16: return {0, UINT16_MAX};
    case FfiType::U32: return {0, UINT32_MAX};
    case FfiType::U64:
    // The upper half of the unsigned 64-bit range is left out because script integers arrive as
    // int64_t.
    case FfiType::Usize: return {0, kMax};
    default: return {std::numeric_limits<int64_t>::min(), kMax};
  }
}

}  // namespace

std::string_view ffi_type_name(FfiType t) noexcept {
  const auto i = static_cast<size_t>(t);
  // A value outside the enum yields "void" instead of reading past the table.
  return i < std::size(kTypeNames) ? kTypeNames[i] : "void";
}

Result<FfiType> parse_ffi_type(std::string_view symbol, std::string_view text, bool is_return) {
  // Checked before the table search so that wstr gets its own message rather than the general "not
  // supported" one.
  if (text == "wstr") return err(sym(symbol) + "'s wstr only supports Windows targets");
  // Index 0 is void. For a parameter it is passed over here and reported below; for a return type
  // it matches.
  for (size_t i = 0; i < std::size(kTypeNames); ++i)
    if (kTypeNames[i] == text && (i != 0 || is_return)) return static_cast<FfiType>(i);
  if (text == "void") return err("The parameters of " + sym(symbol) + " cannot be declared as void");
  return err(sym(symbol) + " " + (is_return ? "return" : "parameter") + " type `" + std::string(text) +
             "` is not supported");
}

Result<FfiSignature> parse_ffi_signature(std::string_view symbol, std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // Spaces go first, so the steps below can compare pieces exactly: "i32 ( ptr, u64 )" becomes
  // "i32(ptr,u64)".
  for (char c : text)
    if (c != ' ') s += c;
  const size_t open = s.find('(');
  const size_t close = s.find(')');
  if (open == std::string::npos && close == std::string::npos) {
    QX_TRY(ret, parse_ffi_type(symbol, s, true));
    // No list is not the same as an empty one: "i32" gives nullopt, "i32()" gives a list of zero
    // parameters.
    return FfiSignature{ret, std::nullopt};
  }
  if (open == std::string::npos)
    return err(sym(symbol) + " currently only supports full signatures, such as i32(i32)");
  // The views from here on point into s, which therefore must stay unchanged until the last piece
  // is parsed.
  const std::string_view all(s);
  const std::string_view before = all.substr(0, open);
  if (all.back() != ')' || before.find(')') != std::string_view::npos)
    return err("The full signature syntax of " + sym(symbol) + " is invalid");
  // In "i32(ptr,u64)" open is 3 and the size 12, so 12 - 3 - 2 = 7 characters remain: "ptr,u64".
  // The final ')' was checked above and lies after the '(', so the subtraction cannot wrap.
  const std::string_view inner = all.substr(open + 1, all.size() - open - 2);
  if (inner.find_first_of("()") != std::string_view::npos)
    return err("The full signature syntax of " + sym(symbol) + " is invalid");

  std::vector<std::string_view> pieces;
  // Without this test the loop would push one empty piece for "i32()" and the signature would be
  // refused.
  if (!inner.empty()) {
    for (size_t at = 0;;) {
      const size_t comma = inner.find(',', at);
      // A trailing comma produces a last empty piece: "ptr," splits into "ptr" and "", which is
      // refused below.
      pieces.push_back(inner.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  // Empty and void pieces are reported ahead of the count limit and of unknown type names.
  for (std::string_view p : pieces) {
    if (p.empty()) return err("The parameter type of " + sym(symbol) + " cannot be empty");
    if (p == "void") return err("The parameters of " + sym(symbol) + " cannot be declared as void");
  }
  if (pieces.size() > kFfiMaxParams)
    return err("The number of parameters of " + sym(symbol) + " exceeds the fixed upper limit " +
               std::to_string(kFfiMaxParams));
  QX_TRY(ret, parse_ffi_type(symbol, before, true));
  std::vector<FfiType> params;
  params.reserve(pieces.size());
  for (std::string_view p : pieces) {
    QX_TRY(t, parse_ffi_type(symbol, p, false));
    params.push_back(t);
  }
  return FfiSignature{ret, std::move(params)};
}

Result<FfiSignature> parse_ffi_schema_entry(std::string_view symbol, const Value& signature) {
  if (!signature.is_string())
    return err("The signature of `" + std::string(symbol) + "` in FFI schema must be String, currently it is " +
               std::string(signature.type_name()));
  const std::string_view text = signature.as_string();
  // The limit applies to the text as given, so spaces that are dropped later count too.
  if (text.size() > kFfiSignatureMaxBytes)
    return err("The signature for " + sym(symbol) + " exceeds " + std::to_string(kFfiSignatureMaxBytes) +
               " UTF-8 bytes");
  if (text.find_first_of("\t\n\f\r") != std::string_view::npos)
    return err("The signature for " + sym(symbol) + " is only allowed to use ASCII whitespace");
  return parse_ffi_signature(symbol, text);
}

std::string ffi_param_type_error(std::string_view symbol, size_t index, FfiType type, const Value& value) {
  return sym(symbol) + " parameter " + std::to_string(index) + " requires " + std::string(ffi_type_name(type)) +
         ", but received " + std::string(value.type_name());
}

std::string ffi_inference_error(std::string_view symbol, size_t index, const Value& value, std::string_view reason) {
  return sym(symbol) + " parameter " + std::to_string(index) + " (" + std::string(value.type_name()) +
         ") cannot be inferred safely: " + std::string(reason) + "; provide a full signature matching the native prototype";
}

Result<FfiScalar> ffi_scalar_argument(std::string_view symbol, size_t index, FfiType type, const Value& value) {
  FfiScalar out{};
  // The widest member is cleared first; afterwards just the member matching the declared type is
  // stored.
  out.u64 = 0;
  if (type == FfiType::F32 || type == FfiType::F64) {
    double d;
    // Integers are accepted for floating-point parameters, and large ones may be rounded. Bools
    // are not accepted here, although integer parameters take them.
    if (value.is_int()) d = static_cast<double>(value.as_int());
    else if (value.is_float()) d = value.as_float();
    else return err(ffi_param_type_error(symbol, index, type, value));
    if (type == FfiType::F32) out.f32 = static_cast<float>(d);
    else out.f64 = d;
    return out;
  }
  int64_t n;
  if (value.is_int()) n = value.as_int();
  else if (value.is_bool()) n = value.as_bool() ? 1 : 0;
  else return err(ffi_param_type_error(symbol, index, type, value));
  const IntRange r = int_range(type);
  // 200 is refused for i8 (maximum 127) but passes for u8, and -1 is refused for each unsigned
  // type. Past this check the casts below do not change the value.
  if (n < r.min || n > r.max)
    return err(sym(symbol) + " argument " + std::to_string(index) + " is outside the " +
               std::string(ffi_type_name(type)) + " range");
  switch (type) {
    case FfiType::I8: out.i8 = static_cast<int8_t>(n); break;
    case FfiType::I16: out.i16 = static_cast<int16_t>(n); break;
    case FfiType::I32: out.i32 = static_cast<int32_t>(n); break;
    case FfiType::U8: out.u8 = static_cast<uint8_t>(n); break;
    case FfiType::U16: out.u16 = static_cast<uint16_t>(n); break;
    case FfiType::U32: out.u32 = static_cast<uint32_t>(n); break;
    case FfiType::U64:
    case FfiType::Usize: out.u64 = static_cast<uint64_t>(n); break;
    default: out.i64 = n; break;
  }
  return out;
}

// Accepts just the arguments with one clear C mapping and stops at the first one without, so the
// caller gets a complete list or an error.
Result<std::vector<FfiInferred>> infer_ffi_signature(std::string_view symbol, std::span<const Value> args) {
  if (args.size() > kFfiMaxParams)
    return err("The number of parameters of " + sym(symbol) + " exceeds the fixed upper limit " +
               std::to_string(kFfiMaxParams));
  std::vector<FfiInferred> kinds;
  kinds.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    std::string_view reason;
    if (a.is_null() || (a.is(Kind::Ffi) && (a.ffi_kind() == FfiKind::Pointer || a.ffi_kind() == FfiKind::Buffer))) {
      kinds.push_back(FfiInferred::Ptr);
      continue;
    }
    if (a.is_int()) {
      // 2147483647 becomes I32; 2147483648 is an error asking for a full signature, not a silent
      // switch to a wider type.
      if (a.as_int() >= INT32_MIN && a.as_int() <= INT32_MAX) {
        kinds.push_back(FfiInferred::I32);
        continue;
      }
      reason = "Int is outside the i32 range allowed for signature inference";
    } else if (a.is_float()) {
      reason = "Float does not distinguish C float from double";
    } else if (a.is_bool()) {
      reason = "Bool may map to _Bool, BOOL, or an integer of another width";
    } else if (a.is_string()) {
      reason =
          "string encoding cannot be inferred from the export name; on Windows, only uppercase W/A suffixes provide "
          "an encoding hint";
    } else {
      reason = "the current QX type has no single safe C ABI mapping";
    }
    // Messages count parameters from 1, the loop from 0.
    return err(ffi_inference_error(symbol, i + 1, a, reason));
  }
  return kinds;
}

}  // namespace qx
