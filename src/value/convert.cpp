// Number texts, numeric conversions, comparison, equality and bit operators.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "value/path.h"
#include "value/utf8.h"
#include "value/value.h"

namespace qx {

// ---- number texts ----------------------------------------------------------

std::optional<int64_t> parse_integer_text(std::string_view s) noexcept {
  // An empty text, a lone sign, surrounding spaces or a value outside int64_t all give nullopt;
  // nothing is trimmed or clamped.
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i >= s.size()) return std::nullopt;
  // Checking the digits first also rejects "+-5", which from_chars would accept once the plus is
  // skipped.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  const char* e = s.data() + s.size();
  int64_t v;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

namespace {
// Only `a` is folded, and only in ASCII, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<double> parse_float_text(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // The sign is taken off here and applied at the end, since from_chars does not accept a leading
  // plus. A second sign fails the digit check.
  const std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t k = 0;
  const size_t n = rest.size();
  size_t int_digits = 0, frac_digits = 0;
  while (k < n && rest[k] >= '0' && rest[k] <= '9') ++k, ++int_digits;
  // Without a point this equals mantissa_end, so the magnitude loop below skips nothing.
  const size_t point_at = k;
  if (k < n && rest[k] == '.') {
    ++k;
    while (k < n && rest[k] >= '0' && rest[k] <= '9') ++k, ++frac_digits;
  }
  // Accepts "5." and ".5" but refuses a lone ".".
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = k;
  int64_t exp = 0;
  if (k < n && (rest[k] == 'e' || rest[k] == 'E')) {
    ++k;
    bool eneg = false;
    if (k < n && (rest[k] == '+' || rest[k] == '-')) eneg = rest[k++] == '-';
    if (k >= n) return std::nullopt;
    while (k < n && rest[k] >= '0' && rest[k] <= '9') {
      // Stops adding digits once exp reaches a billion, so a very long exponent cannot overflow
      // while its text is still checked to the end.
      if (exp < 1000000000) exp = exp * 10 + (rest[k] - '0');
      ++k;
    }
    // Refuses an exponent in which no digit was read, such as "1ex" or "1e+x"; "1e" and "1e+" have
    // already returned.
    if (rest[k - 1] < '0' || rest[k - 1] > '9') return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (k != n) return std::nullopt;

  double v = 0.0;
  auto r = std::from_chars(rest.data(), rest.data() + n, v, std::chars_format::general);
  // from_chars leaves v unchanged here and does not say on which side the number fell, so the side
  // is worked out from the text.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: round to infinity or to zero. The decimal
    // magnitude is the exponent plus the place of the first non-zero digit.
    int64_t place = static_cast<int64_t>(int_digits);
    for (size_t d = 0; d < mantissa_end; ++d) {
      if (d == point_at) continue;
      if (rest[d] != '0') break;
      --place;
    }
    // "1e400" has place 1 and exponent 400, so it becomes infinity. "0.001e-400" goes from place 1
    // down to -2, and the sum -402 gives zero.
    v = place + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != rest.data() + n) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// ---- conversions -------------------------------------------------------------

std::optional<double> Value::numeric_view() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(p_.i);
    case Kind::Float: return p_.f;
    case Kind::Bool: return p_.u ? 1.0 : 0.0;
    case Kind::String: {
      std::string_view t = trim_unicode_space(as_string());
      if (t.empty()) return 0.0;
      return parse_float_text(t);
    }
    default: return std::nullopt;
  }
}

// Cannot fail: whatever has no number becomes 0.0. Strings are not trimmed here, so " 5 " gives
// 0.0 although numeric_view reads it as 5.
double Value::to_f64() const noexcept {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(p_.i);
    case Kind::Float: return p_.f;
    case Kind::Bool: return p_.u ? 1.0 : 0.0;
    case Kind::String: return parse_float_text(as_string()).value_or(0.0);
    default: return 0.0;
  }
}

namespace {
int64_t float_to_i64(double f) noexcept {
  // NaN must be caught first: it fails both range tests and would reach a cast whose result is
  // undefined.
  if (std::isnan(f)) return 0;
  // The limit is 2^63, because the largest int64_t has no exact double. The lower limit -2^63 has
  // one, hence ">=" here and "<" below.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);  // truncates toward zero
}
}  // namespace

int64_t Value::to_i64() const noexcept {
  switch (kind_) {
    case Kind::Int: return p_.i;
    case Kind::Float: return float_to_i64(p_.f);
    case Kind::Bool: return p_.u ? 1 : 0;
    // Only integer text counts, so "3.7" gives 0, while the Float 3.7 gives 3.
    case Kind::String: return parse_integer_text(as_string()).value_or(0);
    default: return 0;
  }
}

Value Value::to_number() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Float: return *this;
    case Kind::Bool: return integer(p_.u ? 1 : 0);
    case Kind::String: {
      // Integer text is tried first to keep large values exact. "12" becomes an Int and "1e3" a
      // Float, as does "9223372036854775808", which is one too large for int64_t; text that is no
      // number gives null.
      if (auto i = parse_integer_text(as_string())) return integer(*i);
      if (auto f = parse_float_text(as_string())) return floating(*f);
      return null();
    }
    default: return null();
  }
}

namespace {
[[gnu::cold]] std::string not_a_number(const Value& v) {
  return "value `" + v.to_string() + "` cannot be used as a number";
}
[[gnu::cold]] std::string not_an_integer(const Value& v) {
  return "value `" + v.to_string() + "` cannot be used as an integer for this operation";
}
}  // namespace

Result<double> Value::expect_number() const {
  // Strings are refused even when they hold a number; only Int, Float and Bool pass, so the
  // fallback to 0.0 in to_f64 is not reached from here.
  if (kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool) return to_f64();
  return err(not_a_number(*this));
}

Result<int64_t> Value::expect_integer() const {
  // A Float is cut toward zero and clamped by to_i64, so 3.9 gives 3, and a NaN is accepted as 0.
  if (kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool) return to_i64();
  return err(not_an_integer(*this));
}

Result<bool> Value::compare_numeric(const Value& left, const Value& right, CompareOp op) {
  // The left side is read first, so when neither side is a number the error names the left one.
  // With a NaN on either side all four operators give false.
  auto l = left.numeric_view();
  if (!l) return err(not_a_number(left));
  auto r = right.numeric_view();
  if (!r) return err(not_a_number(right));
  switch (op) {
    case CompareOp::Lt: return *l < *r;
    case CompareOp::Le: return *l <= *r;
    case CompareOp::Gt: return *l > *r;
    case CompareOp::Ge: return *l >= *r;
  }
  return false;
}

Result<bool> Value::compare_numeric(const Value& left, const Value& right, std::string_view op) {
  CompareOp o;
  if (op == "<") o = CompareOp::Lt;
  else if (op == "<=") o = CompareOp::Le;
  else if (op == ">") o = CompareOp::Gt;
  else if (op == ">=") o = CompareOp::Ge;
  else {
    // Unknown operators still read both sides, so their errors come first.
    QX_TRY(checked, compare_numeric(left, right, CompareOp::Lt));
    (void)checked;
    return false;
  }
  return compare_numeric(left, right, o);
}

// ---- equality ----------------------------------------------------------------------

bool Value::loose_equals(const Value& left, const Value& right) {
  if (strict_equals(left, right)) return true;
  // strict_equals has already settled pairs of the same kind, so the strings "1" and "1.0" stay
  // unequal, although either of them equals the Int 1.
  if ((left.is_bool() && right.is_bool()) || (left.is_string() && right.is_string())) return false;
  // A side without a numeric view makes the values unequal and is no error: Null does not equal 0,
  // but an empty string does.
  auto l = left.numeric_view();
  if (!l) return false;
  auto r = right.numeric_view();
  return r && *l == *r;
}

namespace {
bool same_pairs(const std::vector<std::pair<std::string, std::string>>& a,
                const std::vector<std::pair<std::string, std::string>>& b) {
  return a == b;
}
}  // namespace

// Loops over a work list: each round decides one pair and may queue the pairs nested in it. The
// first mismatch ends the search, and the values are equal once a round matches with nothing left
// queued. The queued pointers refer into the payloads of left and right, which must stay alive and
// unchanged during the call.
bool Value::strict_equals(const Value& left, const Value& right) {
  // Pairs still to compare: BoundNativeMethod receivers and bound query values
  // nest, and comparing them must not recurse.
  std::vector<std::pair<const Value*, const Value*>> todo;
  const Value* a = &left;
  const Value* b = &right;
  for (;;) {
    bool eq;
    const Kind ka = a->kind_, kb = b->kind_;
    if (ka != kb) {
      // Values of different kinds are unequal, so Int 1 and Float 1.0 differ; script functions are
      // the exception and match by index across their kinds.
      eq = a->is_script_function() && b->is_script_function() && a->function_index() == b->function_index();
    } else {
      switch (ka) {
        case Kind::Null:
        case Kind::Empty:
        case Kind::QX:
        case Kind::Math:
        case Kind::Modbus:
        case Kind::Net: eq = true; break;
        case Kind::Int: eq = a->p_.i == b->p_.i; break;
        // Floating-point rules apply: NaN is unequal even to itself, and 0.0 equals -0.0.
        case Kind::Float: eq = a->p_.f == b->p_.f; break;
        case Kind::Bool: eq = a->p_.u == b->p_.u; break;
        case Kind::String:
        case Kind::NativeFunction:
        case Kind::Base64:
        case Kind::Html:
        case Kind::Crypto:
        case Kind::Url:
        // Sharing the same storage settles the common case without reading the text.
        case Kind::Path: eq = a->p_.rc == b->p_.rc || a->as_string() == b->as_string(); break;
        case Kind::Fs: eq = a->p_.rc == b->p_.rc || paths_equal(a->as_string(), b->as_string()); break;
        case Kind::Bytes: eq = a->p_.rc == b->p_.rc || a->as_bytes() == b->as_bytes(); break;
        case Kind::Array:
        case Kind::Object:
        case Kind::Instance:
        case Kind::Class:
        case Kind::Iterator:
        case Kind::Device:
        // These compare by identity: two arrays with the same elements are unequal unless they
        // share one storage.
        case Kind::Task: eq = a->p_.rc == b->p_.rc; break;
        case Kind::Timer:
          eq = a->p_.arc == b->p_.arc && a->timer_number() == b->timer_number();
          break;
        case Kind::FunctionRef:
        case Kind::ProgramFunction: eq = a->function_index() == b->function_index(); break;
        case Kind::Closure:
          eq = a->function_index() == b->function_index() && a->program() == b->program();
          break;
        case Kind::ExtensionFunction: {
          const auto& x = a->as_extension_function();
          const auto& y = b->as_extension_function();
          eq = x.name == y.name && x.module_index == y.module_index && x.call_id == y.call_id;
          break;
        }
        case Kind::ExtObject: eq = a->as_ext_object() == b->as_ext_object(); break;
        case Kind::Ffi:
          // The sub-kind must match first, since the casts below rely on both payloads having the
          // same type.
          if (a->sub_ != b->sub_) eq = false;
          else if (a->ffi_kind() == FfiKind::Module) eq = true;
          else if (a->ffi_kind() == FfiKind::Pointer) {
            const auto* x = static_cast<const FfiPointerState*>(a->p_.rc);
            const auto* y = static_cast<const FfiPointerState*>(b->p_.rc);
            // Two separate pointer states are equal when address and owner both match; the same
            // address under another owner is different.
            eq = x == y || (x->address == y->address && x->owner == y->owner);
          } else {
            eq = a->p_.rc == b->p_.rc;
          }
          break;
        case Kind::Regex:
          eq = a->p_.rc == b->p_.rc ||
               (a->as_regex().pattern == b->as_regex().pattern && a->as_regex().flags == b->as_regex().flags);
          break;
        case Kind::Date: {
          const auto& x = a->as_date();
          const auto& y = b->as_date();
          eq = x.unix_seconds == y.unix_seconds && x.nanos == y.nanos;
          break;
        }
        // Compares the addresses of the Value objects themselves, so even a copy is unequal to its
        // source.
        case Kind::Md5: eq = a == b; break;  // only the same stored value
        case Kind::Mysql: {
          const auto& x = a->lib_payload_as<MysqlBuilder>();
          const auto& y = b->lib_payload_as<MysqlBuilder>();
          // The shortcut does more than save time: a builder with a bound NaN equals itself here,
          // while a separate builder with the same contents would fail on the queued NaN pair.
          if (&x == &y) {
            eq = true;
            break;
          }
          // The cheap fields and the sizes come first. The loops below index y with the bounds of
          // x, so they may run only after the counts, and in the next line each row's length, have
          // matched.
          eq = x.dsn == y.dsn && x.sql == y.sql && x.batch_size == y.batch_size && x.workers == y.workers &&
               x.bound_values.size() == y.bound_values.size() && x.bound_rows.size() == y.bound_rows.size();
          for (size_t r = 0; eq && r < x.bound_rows.size(); ++r) eq = x.bound_rows[r].size() == y.bound_rows[r].size();
          if (eq) {
            for (size_t i = 0; i < x.bound_values.size(); ++i) todo.emplace_back(&x.bound_values[i], &y.bound_values[i]);
            for (size_t r = 0; r < x.bound_rows.size(); ++r)
              for (size_t i = 0; i < x.bound_rows[r].size(); ++i)
                todo.emplace_back(&x.bound_rows[r][i], &y.bound_rows[r][i]);
          }
          break;
        }
        case Kind::MysqlTransaction: {
          const auto& x = a->lib_payload_as<MysqlTransactionPayload>();
          const auto& y = b->lib_payload_as<MysqlTransactionPayload>();
          eq = x.state == y.state && x.sql == y.sql && x.bound_values.size() == y.bound_values.size();
          // As with the builder, a payload compared with itself queues nothing.
          if (eq && &x != &y)
            for (size_t i = 0; i < x.bound_values.size(); ++i) todo.emplace_back(&x.bound_values[i], &y.bound_values[i]);
          break;
        }
        case Kind::Process: {
          const auto& x = a->lib_payload_as<ProcessPayload>();
          const auto& y = b->lib_payload_as<ProcessPayload>();
          // Two separate payloads match only through a shared, non-null child_slot; two without a
          // child are not equal.
          eq = &x == &y || (x.child_slot && x.child_slot == y.child_slot);
          break;
        }
        case Kind::Reqwest: eq = a->lib_payload().equals(b->lib_payload()); break;
        case Kind::WebServer:
        case Kind::TcpServer:
        case Kind::TcpClient:
        case Kind::UdpSocket:
        case Kind::WsServer:
        case Kind::WsSocket:
          eq = a->as_net_handle().id == b->as_net_handle().id && a->as_net_handle().text == b->as_net_handle().text;
          break;
        case Kind::BoundNativeMethod: {
          const auto& x = a->as_bound_method();
          const auto& y = b->as_bound_method();
          eq = x.name == y.name && x.flag == y.flag;
          // The receiver may itself be a bound method, so it is queued, and a long chain costs
          // list entries instead of stack.
          if (eq) todo.emplace_back(&x.receiver, &y.receiver);
          break;
        }
        default: eq = false;
      }
    }
    if (!eq) return false;
    if (todo.empty()) return true;
    a = todo.back().first;
    b = todo.back().second;
    // Pairs are taken from the end; the order does not affect the result, because every pair has
    // to match.
    todo.pop_back();
  }
}

// Record equality for callers holding the records themselves.
bool MysqlBuilder::equals(const LibPayload& other) const {
  // The cast is unchecked, so the caller must make sure that other is a MysqlBuilder too.
  const auto& y = static_cast<const MysqlBuilder&>(other);
  if (this == &y) return true;
  // Wrapping both records in temporary values sends them through the Mysql case of strict_equals,
  // which keeps the rules for bound values in one place. The const_cast only satisfies the Rc
  // type; the comparison changes nothing.
  return Value::strict_equals(Value::mysql(Rc<MysqlBuilder>(const_cast<MysqlBuilder*>(this))),
                              Value::mysql(Rc<MysqlBuilder>(const_cast<MysqlBuilder*>(&y))));
}

bool MysqlTransactionPayload::equals(const LibPayload& other) const {
  const auto& y = static_cast<const MysqlTransactionPayload&>(other);
  if (this == &y) return true;
  return Value::strict_equals(
      Value::mysql_transaction(Rc<MysqlTransactionPayload>(const_cast<MysqlTransactionPayload*>(this))),
      Value::mysql_transaction(Rc<MysqlTransactionPayload>(const_cast<MysqlTransactionPayload*>(&y))));
}

bool ProcessPayload::equals(const LibPayload& other) const {
  const auto& y = static_cast<const ProcessPayload&>(other);
  // Must stay in step with the Process case of strict_equals, which repeats this rule without
  // calling it.
  return this == &y || (child_slot && child_slot == y.child_slot);
}

bool ReqwestBuilder::equals(const LibPayload& other) const {
  const auto& y = static_cast<const ReqwestBuilder&>(other);
  // Headers, query and form are compared as ordered lists, so the same pairs in another order make
  // two requests unequal.
  return url == y.url && method == y.method && same_pairs(headers, y.headers) && same_pairs(query, y.query) &&
         body_kind == y.body_kind && body_text == y.body_text && same_pairs(form, y.form) &&
         multipart == y.multipart && timeout_ms == y.timeout_ms && redirect == y.redirect &&
         redirect_limit == y.redirect_limit && proxy == y.proxy && cookie_store == y.cookie_store;
}

// ---- bit operators -------------------------------------------------------------------

Result<Value> integer_bit_op(const Value& left, const Value& right, BitOp op) {
  QX_TRY(l, left.expect_integer());
  QX_TRY(r, right.expect_integer());
  // Keeps the count within 0..63, as shifting a 64-bit value by more is undefined. A count of 65
  // shifts by 1 and -1 shifts by 63.
  const unsigned count = static_cast<unsigned>(r) & 63;
  switch (op) {
    case BitOp::And: return Value::integer(l & r);
    case BitOp::Or: return Value::integer(l | r);
    case BitOp::Xor: return Value::integer(l ^ r);
    // Shifting as unsigned lets bits leave at the top without signed overflow; 1 << 63 gives the
    // smallest int64_t.
    case BitOp::Shl: return Value::integer(static_cast<int64_t>(static_cast<uint64_t>(l) << count));
    // The sign is kept, so -8 >> 1 is -4 and -1 stays -1 for any count.
    case BitOp::Shr: return Value::integer(l >> count);  // arithmetic
  }
  return Value::integer(0);
}

Result<Value> integer_bit_op(const Value& left, const Value& right, std::string_view op) {
  BitOp o;
  if (op == "&") o = BitOp::And;
  else if (op == "|") o = BitOp::Or;
  else if (op == "^") o = BitOp::Xor;
  else if (op == "<<") o = BitOp::Shl;
  else if (op == ">>") o = BitOp::Shr;
  else {
    // An unknown operator still checks both operands, left first, and gives 0 only when both are
    // usable as integers.
    QX_TRY(l, left.expect_integer());
    QX_TRY(r, right.expect_integer());
    (void)l;
    (void)r;
    return Value::integer(0);
  }
  return integer_bit_op(left, right, o);
}

}  // namespace qx
