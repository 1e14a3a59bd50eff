// Methods of the Math object: libm in double precision. Arguments are read
// as floats whatever their kind; only a missing one is an error. Results
// other than `random` are Ints when whole and in range (Value::from_number).
// `random` reseeds from the clock on every call and is not for security.
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <math.h>  // the C functions whose addresses the table takes
#include <string>
#include <tuple>

#include "vm/builtins_internal.h"  // splitmix64_mix
#include "vm/library.h"

namespace qx {

namespace {

using Method = LibraryMethod;
using Unary = double (*)(double);

// Argument i read as a float, or the missing-argument message.
Result<double> math_number_arg(std::span<const Value> args, size_t i, std::string_view method) {
  if (i >= args.size())
    return err("Math." + std::string(method) + "() is missing numeric argument " + std::to_string(i + 1));
  return args[i].to_f64();
}

// Reads `count` arguments in order, stopping at the first missing one.
template <size_t N>
Result<std::array<double, N>> math_number_args(const LibraryCall& call) {
  std::array<double, N> out{};
  for (size_t i = 0; i < N; ++i) {
    Result<double> x = math_number_arg(call.args, i, call.name);
    if (!x) return err(std::move(x).error());
    out[i] = x.value();
  }
  return out;
}

// A method of N numeric arguments, read in order.
template <size_t N, auto F>
Result<Value, VmError> numeric(const LibraryCall& call) {
  Result<std::array<double, N>> x = math_number_args<N>(call);
  if (!x) return err(call.error(std::move(x).error()));
  return Value::from_number(std::apply(F, x.value()));
}

// The C library's own functions (math.h) where the result is theirs as it is;
// `round` rounds halves away from zero.
template <Unary F>
constexpr Method unary = &numeric<1, F>;
template <double (*F)(double, double)>
constexpr Method binary = &numeric<2, F>;

double log_base(double x, double base) { return std::log(x) / std::log(base); }
double atanh_of(double x) { return 0.5 * std::log1p(2 * x / (1 - x)); }
double rad(double x) { return x * 0.017453292519943295; }
double deg(double x) { return x * 57.29577951308232; }
double sign(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

Result<Value, VmError> random(const LibraryCall&) {
  constexpr uint64_t kIncrement = 0x9E3779B97F4A7C15ull;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t seed = kIncrement;
  if (since.count() >= 0) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    seed = static_cast<uint64_t>(secs.count()) * 1000000000ull + static_cast<uint64_t>(nanos) + kIncrement;
  }
  return Value::floating(static_cast<double>(splitmix64_mix(seed) >> 11) * 0x1p-53);
}

Result<Value, VmError> clamp(const LibraryCall& call) {
  Result<std::array<double, 3>> a = math_number_args<3>(call);
  if (!a) return err(call.error(std::move(a).error()));
  const auto [x, lo, hi] = a.value();
  if (hi < lo) return err(call.error("Math.clamp(): minimum cannot be greater than maximum"));
  return Value::from_number(lo > x ? lo : hi < x ? hi : x);
}

template <bool Min>
Result<Value, VmError> extreme(const LibraryCall& call) {
  if (call.args.empty())
    return err(call.error(std::string("Math.") + (Min ? "min" : "max") + "() requires at least 1 numeric argument"));
  double acc = Min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  for (const Value& arg : call.args) {
    const double x = arg.to_f64();
    if (Min ? x < acc : x > acc) acc = x;  // false for NaN: skipped
  }
  return Value::from_number(acc);
}

constexpr std::pair<std::string_view, Method> kMathMethods[] = {
    {"random", &random},          {"abs", unary<::fabs>},       {"pow", binary<::pow>},
    {"sqrt", unary<::sqrt>},     {"cbrt", unary<::cbrt>},     {"hypot", binary<::hypot>},
    {"exp", unary<::exp>},       {"exp2", unary<::exp2>},     {"expm1", unary<::expm1>},
    {"ln", unary<::log>},         {"log", binary<log_base>},   {"log10", unary<::log10>},
    {"log2", unary<::log2>},     {"log1p", unary<::log1p>},   {"sin", unary<::sin>},
    {"cos", unary<::cos>},       {"tan", unary<::tan>},       {"asin", unary<::asin>},
    {"acos", unary<::acos>},     {"atan", unary<::atan>},     {"atan2", binary<::atan2>},
    {"sinh", unary<::sinh>},     {"cosh", unary<::cosh>},     {"tanh", unary<::tanh>},
    {"asinh", unary<::asinh>},   {"acosh", unary<::acosh>},   {"atanh", unary<atanh_of>},
    {"round", unary<::round>},   {"ceil", unary<::ceil>},     {"floor", unary<::floor>},
    {"trunc", unary<::trunc>},   {"rad", unary<rad>},         {"deg", unary<deg>},
    {"sign", unary<sign>},       {"clamp", &clamp},            {"min", &extreme<true>},
    {"max", &extreme<false>},
};

Result<Value, VmError> math_call_method(const LibraryCall& call) {
  static const LibraryMethodTable<Method> table(kMathMethods);
  return table.answer(call, "Math");
}

}  // namespace

void register_math_module() { register_library_method(Kind::Math, &math_call_method); }

}  // namespace qx
