// Signature texts, argument ranges and inference of native calls.
#include "libs/ffi/ffi_types.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vm/ffi_names.h"

namespace qx {
namespace {

using T = FfiType;

// The signature's text form, or "ERROR: " and the message.
std::string parsed(std::string_view text) {
  // The symbol is called `f` throughout, which is the name that the expected messages contain.
  Result<FfiSignature> r = parse_ffi_signature("f", text);
  if (!r) return "ERROR: " + r.error();
  // The text is rebuilt from the parsed types and not from the input, so spaces vanish and a type
  // read wrongly shows up as a different name.
  std::string out(ffi_type_name(r->ret));
  // A bare return type and an empty parameter list are different results: "void" leaves the
  // parameters unset, while "void()" sets an empty list and prints the parentheses.
  if (!r->params) return out;
  out += "(";
  for (size_t i = 0; i < r->params->size(); ++i) {
    if (i) out += ",";
    out += ffi_type_name((*r->params)[i]);
  }
  return out + ")";
}

// For example, 2 gives "i32(i32,i32)" and 0 gives "i32()".
std::string params_of(size_t n) {
  std::string s = "i32(";
  for (size_t i = 0; i < n; ++i) s += i ? ",i32" : "i32";
  return s + ")";
}

TEST(FfiSignature, ParsesEveryFormAndRefusesWithTheRightMessage) {
  // The largest list that is accepted and the first that is too long.
  const std::string p16 = params_of(16), p17 = params_of(17);
  // The malformed rows separate similar mistakes. "i32)" has no opening parenthesis and is told to
  // use a full signature, while "i32)(i32)" has one and is a syntax error. "(i32)" is well formed
  // but has an empty return type. Type names are case-sensitive, so "I32" is unknown.
  const struct {
    std::string text;
    std::string want;
  } rows[] = {
      {"i32", "i32"},
      {"void", "void"},
      {" u64 ", "u64"},
      {"i32 ( i32 , i32 )", "i32(i32,i32)"},
      {"i32(ptr,u64)", "i32(ptr,u64)"},
      {"void()", "void()"},
      {"cstr(cstr,usize,isize,f32,f64,i8,i16,u8,u16,u32,i64)", "cstr(cstr,usize,isize,f32,f64,i8,i16,u8,u16,u32,i64)"},
      {p16, p16},
      {p17, "ERROR: The number of parameters of FFI symbol `f` exceeds the fixed upper limit 16"},
      {"i32(i32,)", "ERROR: The parameter type of FFI symbol `f` cannot be empty"},
      {"i32(,i32)", "ERROR: The parameter type of FFI symbol `f` cannot be empty"},
      {"i32(void)", "ERROR: The parameters of FFI symbol `f` cannot be declared as void"},
      {"i32)", "ERROR: FFI symbol `f` currently only supports full signatures, such as i32(i32)"},
      {"(i32)", "ERROR: FFI symbol `f` return type `` is not supported"},
      {"I32(i32)", "ERROR: FFI symbol `f` return type `I32` is not supported"},
      {"I32", "ERROR: FFI symbol `f` return type `I32` is not supported"},
      {"i32(int)", "ERROR: FFI symbol `f` parameter type `int` is not supported"},
      {"i32(i32", "ERROR: The full signature syntax of FFI symbol `f` is invalid"},
      {"i32(i32))", "ERROR: The full signature syntax of FFI symbol `f` is invalid"},
      {"i32)(i32)", "ERROR: The full signature syntax of FFI symbol `f` is invalid"},
      {"i32((i32))", "ERROR: The full signature syntax of FFI symbol `f` is invalid"},
      {"i32(wstr)", "ERROR: FFI symbol `f`'s wstr only supports Windows targets"},
      // An empty piece is found before an unknown type name further on.
      {"i32(bogus,)", "ERROR: The parameter type of FFI symbol `f` cannot be empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(parsed(r.text), r.want) << r.text;
}

TEST(FfiSignature, SchemaEntriesMustBeShortPlainStrings) {
  // The length is counted before spaces are trimmed: 512 spaces pass that check and fail later for
  // want of a return type, while "i32" with 510 spaces makes 513 bytes and is too long. Plain
  // spaces are accepted, but a tab or a newline is refused.
  const struct {
    Value value;
    std::string want;  // empty: accepted
  } rows[] = {
      {Value::string("i32(i32)"), ""},
      {Value::string(std::string(512, ' ') ), "FFI symbol `f` return type `` is not supported"},
      {Value::string("i32" + std::string(510, ' ')), "The signature for FFI symbol `f` exceeds 512 UTF-8 bytes"},
      {Value::string("i32(\ti32)"), "The signature for FFI symbol `f` is only allowed to use ASCII whitespace"},
      {Value::string("i32\n"), "The signature for FFI symbol `f` is only allowed to use ASCII whitespace"},
      {Value::integer(3), "The signature of `f` in FFI schema must be String, currently it is Int"},
  };
  for (const auto& r : rows) {
    Result<FfiSignature> got = parse_ffi_schema_entry("f", r.value);
    // Success is turned into an empty string, so one comparison covers both outcomes. The size is
    // printed on failure because some of the texts are hundreds of characters long.
    EXPECT_EQ(got ? std::string() : got.error(), r.want) << r.value.to_string().size();
  }
}

TEST(FfiArguments, DeclaredTypesTakeTheirKindsWithinTheirRanges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each integer range is tested at or just past an edge. Bool is accepted for the integer types
  // but not for f64, and a Float is refused for i32 even when it is whole. An Int is signed, so
  // the largest value that can be passed as u64 is 9223372036854775807.
  const struct {
    T type;
    Value value;
    std::string want;  // the bits as u64 in decimal, or the message
  } rows[] = {
      {T::I8, Value::integer(-128), "18446744073709551488"},
      {T::I8, Value::integer(127), "127"},
      {T::I8, Value::integer(128), "FFI symbol `f` argument 2 is outside the i8 range"},
      {T::I8, Value::integer(-129), "FFI symbol `f` argument 2 is outside the i8 range"},
      {T::I16, Value::integer(32767), "32767"},
      {T::I16, Value::integer(-32769), "FFI symbol `f` argument 2 is outside the i16 range"},
      {T::I32, Value::boolean(true), "1"},
      {T::I32, Value::integer(2147483648), "FFI symbol `f` argument 2 is outside the i32 range"},
      {T::I64, Value::integer(kMin), "9223372036854775808"},
      {T::Isize, Value::integer(kMax), "9223372036854775807"},
      {T::U8, Value::integer(255), "255"},
      {T::U8, Value::integer(300), "FFI symbol `f` argument 2 is outside the u8 range"},
      {T::U8, Value::integer(-1), "FFI symbol `f` argument 2 is outside the u8 range"},
      {T::U16, Value::integer(65536), "FFI symbol `f` argument 2 is outside the u16 range"},
      {T::U32, Value::integer(4294967295), "4294967295"},
      {T::U32, Value::integer(4294967296), "FFI symbol `f` argument 2 is outside the u32 range"},
      {T::U64, Value::integer(kMax), "9223372036854775807"},
      {T::U64, Value::integer(-1), "FFI symbol `f` argument 2 is outside the u64 range"},
      {T::Usize, Value::integer(-1), "FFI symbol `f` argument 2 is outside the usize range"},
      {T::U64, Value::boolean(false), "0"},
      {T::I32, Value::floating(1.0), "FFI symbol `f` parameter 2 requires i32, but received Float"},
      {T::U64, Value::string("1"), "FFI symbol `f` parameter 2 requires u64, but received String"},
      {T::I64, Value::null(), "FFI symbol `f` parameter 2 requires i64, but received Null"},
      {T::F64, Value::boolean(true), "FFI symbol `f` parameter 2 requires f64, but received Bool"},
  };
  for (const auto& r : rows) {
    // The 2 is the position of the argument, counted from one, and serves only the messages.
    Result<FfiScalar> got = ffi_scalar_argument("f", 2, r.type, r.value);
    // Right as it stands for the 64-bit types, which fill the whole u64 member; narrower types are
    // read again below.
    const std::string text = got ? std::to_string(got->u64) : got.error();
    // The bits beyond the type's width are not read by the callee; compare
    // only the type's own bytes by widening them the way a C caller would.
    std::string shown = text;
    if (got) {
      switch (r.type) {
        // Signed types are sign-extended, so -128 becomes 2^64 - 128, which is the
        // 18446744073709551488 of the first row.
        case T::I8: shown = std::to_string(static_cast<uint64_t>(static_cast<int64_t>(got->i8))); break;
        case T::I16: shown = std::to_string(static_cast<uint64_t>(static_cast<int64_t>(got->i16))); break;
        case T::I32: shown = std::to_string(static_cast<uint64_t>(static_cast<int64_t>(got->i32))); break;
        // Unsigned types are widened with zeros, so 255 stays 255.
        case T::U8: shown = std::to_string(got->u8); break;
        case T::U16: shown = std::to_string(got->u16); break;
        case T::U32: shown = std::to_string(got->u32); break;
        // The 64-bit types keep the text made from u64; there is nothing to widen.
        default: break;
      }
    }
    EXPECT_EQ(shown, r.want) << ffi_type_name(r.type) << " " << r.value.to_string();
  }
}

TEST(FfiArguments, FloatsConvertToTheCType) {
  Result<FfiScalar> f = ffi_scalar_argument("f", 1, T::F32, Value::floating(0.1));
  ASSERT_TRUE(f);
  // Compared with 0.1f and not 0.1: the Float is a double, and rounding it to 32 bits gives a
  // value that differs from the double.
  EXPECT_EQ(f->f32, 0.1f);
  Result<FfiScalar> d = ffi_scalar_argument("f", 1, T::F64, Value::integer(3));
  ASSERT_TRUE(d);
  // An Int is accepted where a floating type is declared and is converted by value; its bits are
  // not reinterpreted.
  EXPECT_EQ(d->f64, 3.0);
}

TEST(FfiInference, FixesI32AndPtrAndRefusesEverythingElseWithItsReason) {
  const std::string tail = "; provide a full signature matching the native prototype";
  // Without a declared signature only an Int within the i32 range and a value that can be a
  // pointer, here Null, are accepted. -2147483648 is the lowest Int that passes and 2147483648 the
  // first that is too high. No arguments at all is a success with an empty list, and 17 are
  // refused for their number although each one alone would pass.
  const struct {
    std::vector<Value> args;
    std::string want;
  } rows[] = {
      {{Value::integer(2), Value::integer(-2147483648), Value::null()}, "i32 i32 ptr"},
      {{}, ""},
      {{Value::integer(1), Value::integer(2147483648)},
       "FFI symbol `f` parameter 2 (Int) cannot be inferred safely: Int is outside the i32 range allowed for "
       "signature inference" + tail},
      {{Value::floating(2.5)},
       "FFI symbol `f` parameter 1 (Float) cannot be inferred safely: Float does not distinguish C float from double" +
           tail},
      {{Value::boolean(true)},
       "FFI symbol `f` parameter 1 (Bool) cannot be inferred safely: Bool may map to _Bool, BOOL, or an integer of "
       "another width" + tail},
      {{Value::string("x")},
       "FFI symbol `f` parameter 1 (String) cannot be inferred safely: string encoding cannot be inferred from the "
       "export name; on Windows, only uppercase W/A suffixes provide an encoding hint" + tail},
      {{Value::array({})},
       "FFI symbol `f` parameter 1 (Array) cannot be inferred safely: the current QX type has no single safe C ABI "
       "mapping" + tail},
      {std::vector<Value>(17, Value::integer(1)),
       "The number of parameters of FFI symbol `f` exceeds the fixed upper limit 16"},
  };
  for (const auto& r : rows) {
    // One kind is returned per argument, in order, and a single argument that cannot be inferred
    // fails the whole call.
    Result<std::vector<FfiInferred>> got = infer_ffi_signature("f", r.args);
    std::string text;
    if (got)
      for (FfiInferred k : *got) {
        if (!text.empty()) text += " ";
        // Any kind other than I32 is printed as ptr, so a further kind would need a branch of its
        // own here.
        text += k == FfiInferred::I32 ? "i32" : "ptr";
      }
    else
      text = got.error();
    EXPECT_EQ(text, r.want) << r.args.size();
  }
}

TEST(FfiSymbolNames, EmptyNulAndLongNamesAreRefused) {
  // The result is an optional error message, so false means that the name is accepted.
  EXPECT_FALSE(check_ffi_symbol_name("add"));
  // 255 bytes is the longest accepted name; the last check uses 256, the first that is refused.
  EXPECT_FALSE(check_ffi_symbol_name(std::string(255, 'a')));
  // value_or("") lets a name that was wrongly accepted show up as a text mismatch, without reading
  // an empty optional.
  EXPECT_EQ(check_ffi_symbol_name("").value_or(""), "FFI exported symbol name cannot be empty");
  // The length 3 is given explicitly, because a string built from the literal alone would end at
  // the NUL and be the valid name "a".
  EXPECT_EQ(check_ffi_symbol_name(std::string("a\0b", 3)).value_or(""), "FFI exported symbol name cannot contain NUL");
  EXPECT_EQ(check_ffi_symbol_name(std::string(256, 'a')).value_or(""),
            "FFI exported symbol name `" + std::string(256, 'a') + "` exceeds 255 UTF-8 bytes");
}

}  // namespace
}  // namespace qx
