// The binary operators beyond the Int/Int fast path of the loop, increment and
// decrement, bitwise not, and the error that names the variable a failing
// operand was read from.
#include <cmath>
#include <string>
#include <utility>

#include "lexer/token.h"
#include "vm/interp.h"

namespace qx {

namespace {

// Decides which operand binary_error blames. Bool passes along with Int and Float, so for a Bool
// minus a null the right operand is the culprit.
bool number_like(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

// Works in uint64_t because signed overflow is undefined in C++, while unsigned arithmetic wraps
// modulo 2^64: the largest Int plus 1 gives the smallest Int. Every operator other than Plus and
// Minus multiplies, so a caller must pass one of the three.
int64_t wrapping(int64_t a, int64_t b, TokenKind op) {
  const uint64_t x = static_cast<uint64_t>(a);
  const uint64_t y = static_cast<uint64_t>(b);
  switch (op) {
    case TokenKind::Plus:
      return static_cast<int64_t>(x + y);
    case TokenKind::Minus:
      return static_cast<int64_t>(x - y);
    default:
      return static_cast<int64_t>(x * y);
  }
}

double floating(double a, double b, TokenKind op) {
  switch (op) {
    case TokenKind::Plus:
      return a + b;
    case TokenKind::Minus:
      return a - b;
    default:
      return a * b;
  }
}

// The failure of a Binary, with the culprit named when the operand that
// failed was read from a variable.
[[gnu::cold]] VmError binary_error(const Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc,
                                   const Instr& in, std::string message) {
  const Value& a = frame.registers[in.b];
  const Value& b = frame.registers[in.c];
  const bool plus_string = static_cast<TokenKind>(in.x) == TokenKind::Plus && (a.is_string() || b.is_string());
  if (plus_string) return VmError::runtime(vm, pc, std::move(message));

  // The left operand is looked at first and takes the blame even when the right one is unusable
  // too. When both are number-like, as in `3 / 0`, there is no culprit and the message goes out
  // unchanged.
  std::optional<RegisterOrigin> culprit;
  const Value* culprit_value = nullptr;
  if (number_like(a)) {
    if (!number_like(b)) {
      culprit = frame.origin(chunk, in.c);
      culprit_value = &b;
    }
  } else {
    culprit = frame.origin(chunk, in.b);
    culprit_value = &a;
  }
  if (!culprit) return VmError::runtime(vm, pc, std::move(message));
  // An origin without a variable name still tells where the operand came from, so the message is
  // kept and only the span is added.
  if (!culprit->name) return VmError::with_span(vm, pc, std::move(message), std::move(culprit->span));

  // The wanted type is read off the message text, so rewording a conversion error to add or drop
  // "integer" also changes what is reported here.
  const std::string word = message.find("integer") != std::string::npos ? "integer" : "Number";
  std::string text;
  if (culprit->undefined) {
    text = "variable `" + *culprit->name + "` is undefined and reads as `empty`, which cannot be used as " + word +
           "; define and assign the variable first";
  } else {
    // culprit_value is not null here, since it is set together with culprit in both branches
    // above.
    text = "variable `" + *culprit->name + "` is `" + culprit_value->to_string() + "` and cannot be used as " + word +
           "; ensure it contains a " + word + " value";
  }
  return VmError::with_span(vm, pc, std::move(text), std::move(culprit->span));
}

}  // namespace

namespace {

// Computes the result from the two operand registers without writing to the frame. Conversions
// report plain text, which the lambda `fail` turns into a VmError with position and, where known,
// the variable.
Result<Value, VmError> binary_value(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in) {
  const Value& a = frame.registers[in.b];
  const Value& b = frame.registers[in.c];
  const TokenKind op = static_cast<TokenKind>(in.x);
  auto fail = [&](std::string message) -> Result<Value, VmError> {
    return err(binary_error(vm, chunk, frame, pc, in, std::move(message)));
  };
  // One Float is enough to move Plus, Minus, Multiply and Modulo to doubles; without one they need
  // integers on both sides.
  const bool has_float = a.is_float() || b.is_float();

  switch (op) {
    case TokenKind::Plus:
      // Has to come before the numeric path: one string on either side makes Plus a join of both
      // display texts, and only other operands fall through to arithmetic.
      if (a.is_string() || b.is_string()) {
        std::string s;
        a.append_display(s);
        b.append_display(s);
        return Value::string(s);
      }
      [[fallthrough]];
    case TokenKind::Minus:
    case TokenKind::Multiply: {
      if (has_float) {
        // The left operand is converted first, so its message is the one reported when neither
        // converts.
        Result<double> x = a.expect_number();
        if (!x) return fail(std::move(x).error());
        Result<double> y = b.expect_number();
        if (!y) return fail(std::move(y).error());
        return Value::floating(floating(*x, *y, op));
      }
      Result<int64_t> x = a.expect_integer();
      if (!x) return fail(std::move(x).error());
      Result<int64_t> y = b.expect_integer();
      if (!y) return fail(std::move(y).error());
      return Value::integer(wrapping(*x, *y, op));
    }
    // The result is a Float even for two Ints: `6 / 2` gives 3.0. The divisor is converted and
    // tested before the dividend, and the test against 0.0 also catches -0.0.
    case TokenKind::Divide: {
      Result<double> y = b.expect_number();
      if (!y) return fail(std::move(y).error());
      if (*y == 0.0) return fail("division by zero");
      Result<double> x = a.expect_number();
      if (!x) return fail(std::move(x).error());
      return Value::floating(*x / *y);
    }
    case TokenKind::Modulo: {
      if (has_float) {
        Result<double> y = b.expect_number();
        if (!y) return fail(std::move(y).error());
        if (*y == 0.0) return fail("modulo by zero");
        Result<double> x = a.expect_number();
        if (!x) return fail(std::move(x).error());
        // fmod takes the sign of the dividend, as % does on the Int path: -5.5 by 2.0 gives -1.5,
        // and -7 by 3 gives -1.
        return Value::floating(std::fmod(*x, *y));
      }
      Result<int64_t> y = b.expect_integer();
      if (!y) return fail(std::move(y).error());
      // Must precede the % below, which is undefined for a zero divisor.
      if (*y == 0) return fail("modulo by zero");
      Result<int64_t> x = a.expect_integer();
      if (!x) return fail(std::move(x).error());
      // The smallest Int by -1 has no Int quotient; its remainder is 0.
      return Value::integer(*y == -1 ? 0 : *x % *y);
    }
    case TokenKind::Less:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::GreaterEqual: {
      // The last arm needs no test, because the case labels let only GreaterEqual reach it.
      const CompareOp cmp = op == TokenKind::Less        ? CompareOp::Lt
                            : op == TokenKind::LessEqual ? CompareOp::Le
                            : op == TokenKind::Greater   ? CompareOp::Gt
                                                         : CompareOp::Ge;
      Result<bool> r = Value::compare_numeric(a, b, cmp);
      if (!r) return fail(std::move(r).error());
      return Value::boolean(*r);
    }
    case TokenKind::Equal:
      return Value::boolean(Value::loose_equals(a, b));
    case TokenKind::NotEqual:
      return Value::boolean(!Value::loose_equals(a, b));
    case TokenKind::StrictEqual:
      return Value::boolean(Value::strict_equals(a, b));
    case TokenKind::StrictNotEqual:
      return Value::boolean(!Value::strict_equals(a, b));
    case TokenKind::BitAnd:
    case TokenKind::BitOr:
    case TokenKind::Xor:
    case TokenKind::ShiftLeft:
    case TokenKind::ShiftRight: {
      const BitOp bop = op == TokenKind::BitAnd      ? BitOp::And
                        : op == TokenKind::BitOr     ? BitOp::Or
                        : op == TokenKind::Xor       ? BitOp::Xor
                        : op == TokenKind::ShiftLeft ? BitOp::Shl
                                                     : BitOp::Shr;
      Result<Value> r = integer_bit_op(a, b, bop);
      if (!r) return fail(std::move(r).error());
      return std::move(*r);
    }
    // And and Or yield one of the operands itself, not a Bool made from it. Both were already
    // evaluated into registers, so nothing is skipped here.
    case TokenKind::And:
      return a.is_truthy() ? b : a;
    case TokenKind::Or:
      return a.is_truthy() ? a : b;
    case TokenKind::Coalesce:
      // Only null and empty give way to the right operand; a left `false` is kept, where Or would
      // replace it.
      return (a.is_null() || a.is_empty()) ? b : a;
    default:
      break;
  }
  // Not a type problem of an operand, so no variable is blamed for it.
  return err(
      VmError::runtime(vm, pc, "The VM does not support the binary operator " + std::string(token_kind_name(op))));
}

}  // namespace

// Out of the loop's frame: the Result temporaries of the general case live
// here, not on the recursive call path.
bool Vm::Interp::binary(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in, Value& out) {
  const Value& a = frame.registers[in.b];
  const Value& b = frame.registers[in.c];
  if (static_cast<TokenKind>(in.x) == TokenKind::Plus && (a.is_string() || b.is_string())) {
    std::string s;
    a.append_display(s);
    b.append_display(s);
    // The text is complete before `out` is assigned, so `out` may be the register of either
    // operand.
    out = Value::string(s);
    return true;
  }
  Result<Value, VmError> r = binary_value(vm, chunk, frame, pc, in);
  // A failure leaves `out` as it was.
  if (!r) return fail(vm, std::move(r).error());
  out = std::move(*r);
  return true;
}

// The sign of `delta` selects increment or decrement. Unlike Plus in a Binary, which wraps, an Int
// step out of range is an error, so the largest Int plus 1 wraps there but fails here.
bool Vm::Interp::inc_dec(Vm& vm, uint64_t pc, const Value& v, int8_t delta, Value& out) {
  if (v.is_int()) {
    int64_t sum;
    if (__builtin_add_overflow(v.as_int(), static_cast<int64_t>(delta), &sum))
      return fail(vm, VmError::runtime(vm, pc, "increment or decrement causing integer overflow"));
    out = Value::integer(sum);
    return true;
  }
  if (v.is_float()) {
    // There is no range check for Floats: at 2^53 the spacing of doubles is 2, so adding 1 to
    // 9007199254740992.0 leaves it unchanged.
    out = Value::floating(v.as_float() + static_cast<double>(delta));
    return true;
  }
  return fail(vm, VmError::runtime(
                      vm, pc,
                      "auto-increment or auto-decrement only supports Int or Float, and the current value type is " +
                          std::string(v.type_name())));
}

// Flips all 64 bits of whatever expect_integer accepts, so 5 becomes -6. No frame is passed in, so
// an error carries the position but names no variable.
bool Vm::Interp::bit_not(Vm& vm, uint64_t pc, const Value& v, Value& out) {
  Result<int64_t> x = v.expect_integer();
  if (!x) return fail(vm, VmError::runtime(vm, pc, std::move(x).error()));
  out = Value::integer(~*x);
  return true;
}

}  // namespace qx
