// Method calls: the receiver's kind picks the method family. The families of
// numbers, Bytes, Base64 values, servers and timers are small and live here;
// strings, regular expressions, arrays and objects have files of their own;
// the library kinds answer through their modules.
//
// Method names are interned (vm/dispatch.h), so a call looks its name up once
// and then switches on the family's id.
#include "vm/dispatch.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "value/utf8.h"
#include "vm/bytes_codec.h"
#include "vm/global_names.h"
#include "vm/interp.h"
#include "vm/library.h"
#include "vm/members_inline.h"
#include "vm/permissions.h"  // capability numbers
#include "vm/regex.h"

namespace qx {

// ---- interning -------------------------------------------------------------------

namespace {

// A name may stand in several of these tables, as `len` and `to_string` do. The intern table then
// merges them into one record with one field per family.
constexpr std::pair<std::string_view, NumberMethod> kNumberMethods[] = {
    {"len", NumberMethod::Len},           {"to_number", NumberMethod::ToNumber},
    {"to_string", NumberMethod::ToString}, {"to_fixed", NumberMethod::ToFixed},
    {"to_exponential", NumberMethod::ToExponential}, {"to_radix", NumberMethod::ToRadix},
    {"to_char", NumberMethod::ToChar},     {"is_int", NumberMethod::IsInt},
    {"is_float", NumberMethod::IsFloat},   {"is_finite", NumberMethod::IsFinite},
};
constexpr std::pair<std::string_view, BytesMethod> kBytesMethods[] = {
    {"len", BytesMethod::Len},         {"is_empty", BytesMethod::IsEmpty},   {"get", BytesMethod::Get},
    {"slice", BytesMethod::Slice},     {"to_array", BytesMethod::ToArray},   {"to_hex", BytesMethod::ToHex},
    {"to_string", BytesMethod::ToString}, {"to_base64", BytesMethod::ToBase64}, {"to_text", BytesMethod::ToText},
    {"append", BytesMethod::Append},   {"clone", BytesMethod::Clone},
};
constexpr std::pair<std::string_view, Base64Method> kBase64Methods[] = {
    {"encode", Base64Method::Encode}, {"decode", Base64Method::Decode}, {"to_string", Base64Method::ToString}};

using InternTable = std::unordered_map<std::string_view, MethodIds>;

// Built once, on first use, and not changed afterwards, which is what lets other code keep
// references into it. The keys are views, so the name texts must outlive the table.
const InternTable& intern_table() {
  static const InternTable table = [] {
    InternTable t;
    for (int i = 0; i < kStringMethodCount; ++i) {
      const auto m = static_cast<StringMethod>(i);
      t[string_method_name(m)].string = m;
    }
    for (int i = 0; i < kArrayMethodCount; ++i) {
      const auto m = static_cast<ArrayMethod>(i);
      t[array_method_name(m)].array = m;
    }
    for (int i = 0; i < kObjectMethodCount; ++i) {
      const auto m = static_cast<ObjectMethod>(i);
      t[object_method_name(m)].object = m;
    }
    // Indexing by name creates the record on first sight and reuses it later, so `to_string` ends
    // with its number, bytes and base64 fields all set in one record.
    for (const auto& [n, m] : kNumberMethods) t[n].number = m;
    for (const auto& [n, m] : kBytesMethods) t[n].bytes = m;
    for (const auto& [n, m] : kBase64Methods) t[n].base64 = m;
    // `close` has no enum of its own; the server kinds test this flag instead.
    t["close"].close = true;
    uint32_t next = 1;
    // Numbering starts at 1 so that 0 can mean "no number". It follows the hash map's iteration
    // order, so a number has meaning only within the running process and must not be saved or
    // written into code by hand.
    for (auto& [n, ids] : t) ids.id = next++;
    return t;
  }();
  return table;
}

// Index: the name's number.
const std::vector<const MethodIds*>& ids_by_number() {
  static const std::vector<const MethodIds*> list = [] {
    const InternTable& t = intern_table();
    std::vector<const MethodIds*> v(t.size() + 1, nullptr);
    for (const auto& [n, ids] : t) v[ids.id] = &ids;
    return v;
  }();
  return list;
}

const MethodIds kUnknownMethod{};

}  // namespace

// Looks up without inserting, so an unknown name leaves the table as it is and shares one record
// with all other unknown names. The reference stays valid until static objects are destroyed.
const MethodIds& intern_method_name(std::string_view name) {
  const InternTable& t = intern_table();
  const auto it = t.find(name);
  return it == t.end() ? kUnknownMethod : it->second;
}

// Zero is refused before indexing because slot 0 is a null pointer; a number past the end gives
// the unknown record as well.
const MethodIds& method_ids_by_number(uint32_t id) {
  const std::vector<const MethodIds*>& v = ids_by_number();
  return id != 0 && id < v.size() ? *v[id] : kUnknownMethod;
}

// ---- number methods ------------------------------------------------------------

namespace {

std::string digit_limit_message(std::string_view method, int64_t count) {
  return std::string(method) + "() digit count " + std::to_string(count) + " exceeds the limit of " +
         std::to_string(kMaxFormatDigits);
}

// `to_fixed` and `to_exponential` share these spellings, which are chosen before any digits are
// formatted. NaN is tested first because it is not less than 0 and would otherwise come out as
// "inf".
const char* non_finite_text(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

// Fixed notation, correctly rounded from the exact binary value (ties to even).
std::string format_fixed(double x, int digits) {
  if (!std::isfinite(x)) return non_finite_text(x);
  char buf[1400];  // 309 integer digits + point + kMaxFormatDigits + sign
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
  return std::string(buf, r.ptr);
}

// One digit, a point and `digits` digits, then "e" and the plain exponent.
std::string format_exponential(double x, int digits) {
  if (!std::isfinite(x)) return non_finite_text(x);
  char buf[1100];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, digits);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  std::string out(text.substr(0, e));
  std::string_view exp = text.substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negative = exp.front() == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += 'e';
  if (negative) out += '-';
  out += exp;
  return out;
}

// Bases other than 2, 8 and 16 fall back to signed decimal. In those three, -1 in base 16 gives
// sixteen times "f".
std::string format_radix(int64_t n, int64_t radix) {
  if (radix != 2 && radix != 8 && radix != 16) return std::to_string(n);
  // In the power-of-two bases a negative number shows its two's-complement bits.
  uint64_t u = static_cast<uint64_t>(n);
  // Base 2 needs the most room, one character for each of the 64 bits. There is no terminator, as
  // the string is built from the two pointers.
  char buf[64];
  char* end = buf + sizeof buf;
  char* p = end;
  const unsigned shift = radix == 2 ? 1 : radix == 8 ? 3 : 4;
  const uint64_t mask = static_cast<uint64_t>(radix - 1);
  // Digits are written backwards from the end of the buffer, lowest first: 10 in base 2 stores 0,
  // 1, 0, 1 and reads "1010". The body runs before the test so that zero still yields one "0".
  do {
    *--p = "0123456789abcdef"[u & mask];
    u >>= shift;
  } while (u != 0);
  return std::string(p, end);
}

}  // namespace

// The receiver must be an Int or a Float; the cases that read `as_float` first rule out an
// integer. Errors are plain texts here, and `call_method` attaches the instruction to them.
Result<Value> number_call_method(const Value& number, NumberMethod method, std::span<const Value> args) {
  switch (method) {
    case NumberMethod::Len:
      return Value::integer(static_cast<int64_t>(number.to_string().size()));
    case NumberMethod::ToNumber:
      return number.to_number();
    case NumberMethod::ToString:
      return Value::string(number.to_string());
    case NumberMethod::ToFixed: {
      int64_t digits = args.empty() ? 0 : args[0].to_i64();
      // Negative counts act as zero. The upper limit is tested while the count is still 64 bits
      // wide, so the cast to int further on cannot lose anything.
      if (digits < 1) digits = 0;
      if (digits > kMaxFormatDigits) return err(digit_limit_message("to_fixed", digits));
      return Value::string(format_fixed(number.to_f64(), static_cast<int>(digits)));
    }
    case NumberMethod::ToExponential: {
      // Without an argument six digits follow the point, whereas `to_fixed` defaults to none.
      int64_t digits = args.empty() ? 6 : args[0].to_i64();
      if (digits < 1) digits = 0;
      if (digits > kMaxFormatDigits) return err(digit_limit_message("to_exponential", digits));
      return Value::string(format_exponential(number.to_f64(), static_cast<int>(digits)));
    }
    case NumberMethod::ToRadix:
      return Value::string(format_radix(number.to_i64(), args.empty() ? 10 : args[0].to_i64()));
    case NumberMethod::ToChar: {
      // Only the low 32 bits are kept, so -1 becomes 4294967295 and gives null. Surrogates, 0xD800
      // to 0xDFFF, give null as well because UTF-8 has no encoding for them.
      const uint32_t cp = static_cast<uint32_t>(static_cast<uint64_t>(number.to_i64()));
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Value::null();
      std::string out;
      append_utf8(out, cp);
      return Value::string(out);
    }
    case NumberMethod::IsInt:
      if (number.is_int()) return Value::boolean(true);
      // A float counts as an integer when it has no fraction, so 3.0 gives true and 3.5 false. The
      // finite test is needed because truncating an infinity gives the same infinity.
      return Value::boolean(std::isfinite(number.as_float()) && std::trunc(number.as_float()) == number.as_float());
    case NumberMethod::IsFloat:
      return Value::boolean(number.is_float());
    case NumberMethod::IsFinite:
      return Value::boolean(number.is_int() || std::isfinite(number.as_float()));
  }
  return Value();
}

// ---- Bytes and Base64 ----------------------------------------------------------------

namespace {

Result<Value> bytes_call_method(const Value& receiver, std::string_view name, const MethodIds& ids,
                                std::span<const Value> args) {
  // An unknown method is an error for Bytes, unlike numbers, strings, arrays and objects, where
  // `call_method` answers with Empty.
  if (!ids.bytes) return err("bytes value has no method `" + std::string(name) + "`");
  const std::vector<uint8_t>& data = receiver.as_bytes();
  const int64_t len = static_cast<int64_t>(data.size());
  switch (*ids.bytes) {
    case BytesMethod::Len:
      return Value::integer(len);
    case BytesMethod::IsEmpty:
      return Value::boolean(data.empty());
    case BytesMethod::Get: {
      // A negative index counts from the end. With 4 bytes, -1 reads index 3, while -5 becomes -1
      // and gives Empty, as does index 4.
      int64_t i = args.empty() ? 0 : args[0].to_i64();
      if (i < 0) i += len;
      if (i < 0 || i >= len) return Value();
      return Value::integer(data[static_cast<size_t>(i)]);
    }
    case BytesMethod::Slice: {
      // Turns an argument into an offset between 0 and `len`, so the iterators built from it stay
      // inside the data. With 5 bytes, slice(-3, -1) becomes 2 to 4 and yields the bytes at 2 and
      // 3; slice(-9, 99) yields all five.
      auto position = [len](int64_t p) {
        if (p < 0) return p + len < 0 ? int64_t{0} : p + len;
        return p > len ? len : p;
      };
      const int64_t start = position(args.empty() ? 0 : args[0].to_i64());
      const int64_t end = position(args.size() < 2 ? len : args[1].to_i64());
      // Crossed or equal bounds give empty bytes, not an error. Without this test, crossed bounds
      // would form an invalid iterator range.
      if (start >= end) return bytes_to_value({});
      return bytes_to_value(std::vector<uint8_t>(data.begin() + start, data.begin() + end));
    }
    case BytesMethod::ToArray: {
      std::vector<Value> items;
      items.reserve(data.size());
      for (uint8_t b : data) items.push_back(Value::integer(b));
      return Value::array(std::move(items));
    }
    // Both names share the conversion and differ only in the name passed to the size check. The
    // check runs before the text is built and takes the separator's length into account.
    case BytesMethod::ToHex:
    case BytesMethod::ToString: {
      const text::ArgText sep(args, 0);
      QX_TRY_VOID(check_hex_size(*ids.bytes == BytesMethod::ToHex ? "bytes.to_hex" : "bytes.to_string", data.size(),
                                 sep.view().size()));
      return Value::string(bytes_to_hex(data, sep.view()));
    }
    case BytesMethod::ToBase64:
      return Value::string(base64_encode_with(data, args.empty() ? nullptr : &args[0]));
    case BytesMethod::ToText: {
      const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
      // The bytes must be valid UTF-8 as a whole; otherwise the answer is null and no partial or
      // repaired text.
      return utf8_valid(s) ? Value::string(s) : Value::null();
    }
    case BytesMethod::Append: {
      if (args.empty()) return err("bytes.append: missing data");
      Result<ByteView> extra = value_to_bytes(args[0], "bytes.append");
      if (!extra) return err(std::move(extra).error());
      uint64_t total = 0;
      // A sum that does not fit is replaced by the largest value, so the limit check sees a huge
      // size rather than a small wrapped one. That check comes before the reservation, so a
      // refused append does not allocate the joined buffer.
      if (__builtin_add_overflow(uint64_t(data.size()), uint64_t(extra.value().size()), &total)) total = UINT64_MAX;
      QX_TRY_VOID(check_bytes_limit("bytes.append", total));
      // The result gets a buffer of its own and the receiver stays unchanged, so appending a value
      // to itself works too.
      std::vector<uint8_t> joined;
      joined.reserve(total);
      joined.insert(joined.end(), data.begin(), data.end());
      joined.insert(joined.end(), extra.value().bytes().begin(), extra.value().bytes().end());
      return Value::bytes(std::move(joined));
    }
    case BytesMethod::Clone:
      return receiver;
  }
  return Value();
}

Result<Value> base64_call_method(const Value& receiver, std::string_view name, const MethodIds& ids,
                                 std::span<const Value> args) {
  if (!ids.base64) return err("base64 has no method `" + std::string(name) + "`");
  const std::string_view text = receiver.as_string();
  // The optional first argument picks the engine, and encoding and decoding read it alike, so a
  // text has to be decoded with the engine that encoded it.
  const Base64Engine engine = base64_engine_for_number(args.empty() ? nullptr : &args[0]);
  switch (*ids.base64) {
    case Base64Method::Encode:
      return Value::string(
          base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), engine));
    case Base64Method::Decode: {
      Result<std::vector<uint8_t>> decoded = base64_decode(text, engine);
      if (!decoded) return err("base64 decoding failed: " + decoded.error());
      const std::string_view s(reinterpret_cast<const char*>(decoded.value().data()), decoded.value().size());
      // Decoded bytes become a script string, so they must be valid UTF-8; binary content ends in
      // an error here.
      if (!utf8_valid(s)) return err("base64 decoding result is not a legal UTF-8 string");
      return Value::string(s);
    }
    case Base64Method::ToString:
      return Value::string(text);
  }
  return Value();
}

// The message of a library kind whose module registered no methods.
std::string no_method(std::string_view subject, std::string_view name) {
  return std::string(subject) + " has no method `" + std::string(name) + "`";
}

// Gives the word used in the "has no method" message. A library kind added to `call_method` needs
// a case here, or its errors speak of a plain "value".
std::string_view library_subject(Kind k) {
  switch (k) {
    case Kind::Date: return "date";
    case Kind::Fs: return "fs";
    case Kind::Html: return "html";
    case Kind::Crypto: return "crypto";
    case Kind::Url: return "url";
    case Kind::Path: return "path";
    case Kind::QX: return "QX";
    case Kind::Math: return "Math";
    case Kind::Md5: return "md5";
    case Kind::Modbus: return "modbus";
    case Kind::Mysql: return "mysql";
    case Kind::MysqlTransaction: return "mysql transaction";
    case Kind::Net: return "net";
    case Kind::TcpClient: return "tcp client";
    case Kind::UdpSocket: return "udp socket";
    case Kind::WsSocket: return "ws socket";
    case Kind::Process: return "process";
    case Kind::Reqwest: return "reqwest";
    case Kind::Device: return "device";
    default: return "value";
  }
}

// Stands in when `call_method` gets a null program, so the code behind it can hold a reference.
// One chunk is shared by all such calls.
const Chunk& empty_program() {
  static const Rc<Chunk> chunk = Chunk::create();
  return *chunk;
}

}  // namespace


// ---- the dispatcher -----------------------------------------------------------------

namespace {

// Returns the result of `fail`, so that `instance_method` can pass it straight on as its own.
[[gnu::cold, gnu::noinline]] bool private_method_call(Vm& vm, uint64_t instruction, std::string_view name,
                                                     std::string_view class_name) {
  const std::string n(name);
  return Vm::Interp::fail(vm, VmError::runtime(vm, instruction,
                                               "method `" + n + "` is a private method of class `" +
                                                   std::string(class_name) + "` and can only be called through `this." +
                                                   n + "` within the class"));
}

}  // namespace

// Returns false only with a fault left in the machine, which `call_method` fetches with
// `take_fault`; otherwise `out` holds the answer. `field_hint` may be null, in which case the
// field is searched by name alone.
bool Vm::Interp::instance_method(Vm& vm, const Chunk& program, const Value& receiver, std::string_view name,
                                 const Args& args, bool through_this, uint64_t instruction, Value& out,
                                 uint32_t* field_hint) {
  const InstanceCell& inst = receiver.as_instance();
  const Member* field = field_hint ? inst.field_hinted(name, *field_hint) : inst.field(name);
  // A missing field and a field that is not a script function both give null, not an error. This
  // precedes the privacy test, so calling a private field that holds plain data also gives null.
  if (!field || !field->value.is_script_function()) {
    out = Value::null();
    return true;
  }
  // Privacy depends on how the call was written, not on which class the caller belongs to:
  // `through_this` has to be set by the calling side.
  if (!field->is_public && !through_this) [[unlikely]]
    return private_method_call(vm, instruction, name, inst.class_name);
  const Value& fn = field->value;
  // A bare function number runs in the program of the instance's class; a
  // function bound to its program (made when the class was) runs there, and
  // a closure's captures are not used. The call may replace the field, so
  // only the program is held, which is all the call needs of the function.
  const bool bare = fn.is(Kind::FunctionRef);
  const Rc<RcObject> keep(bare ? inst.program.get() : fn.program());
  // Without a program of its own, the function number is looked up in the caller's program.
  const Chunk& in = keep ? *static_cast<const Chunk*>(keep.get()) : program;
  return invoke(vm, in, bare ? fn.as_function_ref() : fn.function_index(), args, &receiver, nullptr, instruction,
                out);
}

// Tries the direct target first and calls it without going through the field lookup in
// `instance_method`. The held method's flag takes the place of `through_this`, so the privacy rule
// applies as in a written call.
bool Vm::Interp::held_instance_method(Vm& vm, const Chunk& program, const BoundMethodCell& m, const Args& args,
                                      uint64_t instruction, Value& out) {
  if (members_inline::HeldMethodTarget t; members_inline::held_method_target(m, t))
    return invoke(vm, t.program ? *static_cast<const Chunk*>(t.program) : program, t.function, args, &m.receiver,
                  nullptr, instruction, out);
  // No field, not a function, private, or bound to another program (which
  // the call may replace, so it is held there).
  return instance_method(vm, program, m.receiver, m.name, args, m.flag != 0, instruction, out, &m.field_hint);
}

// Picks the family by the receiver's kind. A nonzero `name_id` must be a number from the intern
// table for this same `name`: families with ids use the number, while messages, fields and library
// modules use the text, and nothing compares the two.
Result<Value, VmError> Vm::call_method(const Chunk* program, const Value& receiver, std::string_view name,
                                       std::span<const Value> args, bool through_this, uint64_t instruction,
                                       uint32_t name_id) {
  const Chunk& prog = program ? *program : empty_program();
  // Left as a function so that the name is looked up only in the branches that need ids. Calls on
  // instances, classes, timers and library modules skip the hashing altogether.
  auto method_ids = [&]() -> const MethodIds& {
    return name_id != 0 ? method_ids_by_number(name_id) : intern_method_name(name);
  };
  // The message of a family becomes a runtime error at the calling instruction.
  auto lift = [&](Result<Value> r) -> Result<Value, VmError> {
    if (r) return std::move(r).value();
    return err(VmError::runtime(*this, instruction, std::move(r).error()));
  };
  // Method callbacks take script functions and extension entries only; anything else gives Empty.
  struct CallbackCaller {
    Vm& vm;
    const Chunk& prog;
    uint64_t instruction;
    Result<Value, VmError> operator()(const Value& fn, std::span<const Value> a) const {
      Value out;
      if (!call_into(fn, a, out)) return err(vm.take_fault());
      return out;
    }
    // The same without a Result per call: a failure stays parked in the
    // machine until take_failure, as on the interpreter's own call path.
    // A method calls one callback many times: the first call prepares it,
    // the later calls of the same value reuse that.
    bool call_into(const Value& fn, std::span<const Value> a, Value& out) const {
      // Compares against the first callback only. A method that is given another value later still
      // works, through the general path below.
      if (prepared && same_value(fn, prepared->fn)) [[likely]]
        return Interp::call_prepared(vm, *prepared, a, instruction, out);
      // Preparation is tried once. If it fails, `prepared` stays engaged, so later calls do not
      // try again and go straight to the general path.
      if (!prepared) {
        prepared.emplace();
        if (Interp::prepare_callback(vm, prog, fn, *prepared)) return Interp::call_prepared(vm, *prepared, a, instruction, out);
      }
      Interp::Args list;
      list.values = a.data();
      list.count = a.size();
      return Interp::call_callback(vm, prog, fn, list, instruction, out);
    }
    VmError take_failure() const { return vm.take_fault(); }
    // Compares the raw bytes of the two values. Equal values stored differently count as
    // different, which costs only the slower path and gives no wrong match.
    static bool same_value(const Value& a, const Value& b) {
      return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(Value)) == 0;
    }
    // Empty `fn` when the first callback could not be prepared.
    mutable std::optional<Interp::PreparedCallback> prepared;
    // Releases the preparation on every way out of `call_method`, early error returns included. A
    // copy of this object made after the first call would release it a second time.
    ~CallbackCaller() {
      if (prepared) Interp::release_prepared(vm, *prepared);
    }
  } call_value{*this, prog, instruction, std::nullopt};
  auto runtime_error = [&](std::string message) { return VmError::runtime(*this, instruction, std::move(message)); };
  // A script function called with `this`: captures only for a closure of an object key.
  auto call_with_this = [&](const Chunk& in, const Value& fn, const Value& self,
                            const CellTable* captures) -> Result<Value, VmError> {
    Interp::Args list;
    list.values = args.data();
    list.count = args.size();
    Value out;
    if (!Interp::invoke(*this, in, fn.function_index(), list, &self, captures, instruction, out))
      return err(take_fault());
    return out;
  };
  // The machine's check: an extension's machine adds its manifest's capabilities.
  auto capability = [&](unsigned cap) -> Result<void, VmError> { return require_capability(cap, instruction); };
  // The module of the kind answers, when one registered (vm/library.h).
  auto library = [&](Kind k) -> Result<Value, VmError> {
    if (const LibraryMethod method = library_method(k))
      return method(LibraryCall{*this, &prog, receiver, name, args, instruction});
    return err(runtime_error(no_method(library_subject(k), name)));
  };

  switch (receiver.kind()) {
    case Kind::Int:
    case Kind::Float: {
      const MethodIds& ids = method_ids();
      if (!ids.number) return Value();
      return lift(number_call_method(receiver, *ids.number, args));
    }
    case Kind::String: {
      const MethodIds& ids = method_ids();
      if (!ids.string) return Value();
      // `replace` is singled out because its replacement may be a callback. It therefore gets the
      // callback caller and produces runtime errors itself, instead of going through `lift`.
      if (*ids.string == StringMethod::Replace)
        return string_replace_with_callback(receiver.as_string(), args, call_value, runtime_error, &receiver);
      return lift(string_call_method(receiver, *ids.string, args));
    }
    case Kind::Bytes:
      return lift(bytes_call_method(receiver, name, method_ids(), args));
    case Kind::Array: {
      const MethodIds& ids = method_ids();
      if (!ids.array) return Value();
      // No `lift` here: a callback can fail with a full runtime error, so the array family returns
      // errors in that form already.
      return array_call_method(receiver, *ids.array, args, call_value, runtime_error);
    }
    case Kind::Object: {
      // A key holding a script function overrides the object method of that name.
      if (const Value* held = receiver.as_object().find(name); held && held->is_script_function()) {
        const Value fn = *held;  // the call may change the map
        switch (fn.kind()) {
          case Kind::FunctionRef:
            return call_with_this(prog, fn, receiver, nullptr);
          case Kind::ProgramFunction:
            return call_with_this(*static_cast<const Chunk*>(fn.program()), fn, receiver, nullptr);
          // A closure differs from the case above only in its captures. The pointer to them stays
          // valid during the call because the local copy `fn` holds the closure, even if the
          // script removes the key.
          default:
            return call_with_this(*static_cast<const Chunk*>(fn.program()), fn, receiver, &fn.as_closure().captures);
        }
      }
      const MethodIds& ids = method_ids();
      if (!ids.object) return Value();
      return object_call_method(receiver, *ids.object, args, call_value, runtime_error);
    }
    case Kind::Instance: {
      Interp::Args list;
      list.values = args.data();
      list.count = args.size();
      Value out;
      if (!Interp::instance_method(*this, prog, receiver, name, list, through_this, instruction, out))
        return err(take_fault());
      return out;
    }
    case Kind::Class: {
      const ClassDef& def = receiver.as_class();
      // Passes the class's own program along with the caller's, because the member belongs to the
      // program that defined the class.
      return call_module_member(prog, static_cast<const Chunk*>(def.program.get()), def.name, def, name, args,
                                instruction);
    }
    case Kind::NativeFunction: {
      const std::string_view builtin = receiver.as_string();
      // A method called on the bare name of a builtin module first makes the module value and then
      // calls the method on that. `QX` and `Math` are excluded and give Empty, as does a native
      // function that names no module.
      if (!is_builtin_module_name(builtin) || builtin == "QX" || builtin == "Math") return Value();
      // The constructor is called without arguments; the script's arguments go to the method only.
      // If it fails, its error is returned and the method is not called.
      Result<Value, VmError> module = call_builtin(&prog, builtin, {}, instruction);
      if (!module) return module;
      const Value made = std::move(module).value();
      // A constructor that answers with another NativeFunction must not loop.
      if (made.is(Kind::NativeFunction)) return Value();
      // Goes at most one level deep, since the test above has ruled out another NativeFunction.
      return call_method(&prog, made, name, args, through_this, instruction, name_id);
    }
    case Kind::Regex: {
      const CompiledRegex* re = regex_matcher(receiver);
      const RegexCell& cell = receiver.as_regex();
      if (!re) {
        // Without a ready matcher, the pattern is compiled again just to obtain the reason. Should
        // that attempt succeed, a general message is used and the call still fails.
        Result<Rc<CompiledRegex>> compiled = compile_regex(cell.pattern, cell.flags);
        return err(runtime_error(compiled ? std::string("Regular expression compilation failed")
                                          : std::move(compiled).error()));
      }
      return lift(regex_call_method(*re, cell.pattern, cell.flags, name, args));
    }
    case Kind::Base64:
      return lift(base64_call_method(receiver, name, method_ids(), args));
    case Kind::WebServer:
    case Kind::TcpServer:
    case Kind::WsServer: {
      // The name is tested before the capability, so a misspelled method is reported as unknown
      // even on a machine without net. `close` is the only method that gets past this point.
      if (!method_ids().close) {
        const char* subject = receiver.is(Kind::WebServer)   ? "web server"
                              : receiver.is(Kind::TcpServer) ? "tcp server"
                                                             : "ws server";
        return err(runtime_error(no_method(subject, name)));
      }
      // Like a socket, a server handed to a machine without net stays untouched there.
      if (auto c = capability(Capability::Net); !c) return err(std::move(c).error());
      // The network library closes the servers it registered for; the others
      // are not built yet, and closing them changes nothing, as for a server
      // that is already gone.
      if (const LibraryMethod method = library_method(receiver.kind()))
        return method(LibraryCall{*this, &prog, receiver, name, args, instruction});
      return Value::boolean(true);
    }
    case Kind::Timer:
      return timer_call_method(receiver, name, args, instruction);
    case Kind::Task:
      return task_call_method(&prog, receiver, name, args, instruction);
    case Kind::Mysql:
    case Kind::MysqlTransaction:
      // The capability is asked for before the module is reached, so a refused call does not run
      // any library code and reports the refusal even when the method name is unknown.
      if (auto c = capability(Capability::Mysql); !c) return err(std::move(c).error());
      return library(receiver.kind());
    case Kind::Reqwest:
      if (auto c = capability(Capability::Http); !c) return err(std::move(c).error());
      return library(receiver.kind());
    case Kind::Device:
      if (auto c = capability(Capability::Device); !c) return err(std::move(c).error());
      return library(receiver.kind());
    case Kind::Ffi:
      // The native-call library checks the web context and the capability itself.
      if (const LibraryMethod method = library_method(Kind::Ffi))
        return method(LibraryCall{*this, &prog, receiver, name, args, instruction});
      // The ffi module object answers an unknown method with Empty.
      if (receiver.ffi_kind() == FfiKind::Module) return Value();
      if (receiver.ffi_kind() == FfiKind::Buffer) return err(runtime_error(no_method("FfiBuffer", name)));
      return err(runtime_error(std::string(ffi_kind_name(receiver.ffi_kind())) + " does not support calling `" +
                               std::string(name) + "`"));
    case Kind::Date:
    case Kind::Fs:
    case Kind::Html:
    case Kind::Crypto:
    case Kind::Url:
    case Kind::Path:
    case Kind::QX:
    case Kind::Math:
    case Kind::Md5:
    case Kind::Modbus:
      return library(receiver.kind());
    case Kind::TcpClient:
    case Kind::UdpSocket:
    case Kind::WsSocket:
      // A socket handed to a machine without net (an extension's) stays unusable there.
      if (auto c = capability(Capability::Net); !c) return err(std::move(c).error());
      return library(receiver.kind());
    case Kind::Net:
    case Kind::Process:
      return library(receiver.kind());
    // Values without methods answer any name with Empty instead of an error, so a call on null
    // does not stop the script. A new kind that has methods needs a case of its own above.
    case Kind::Null:
    case Kind::Empty:
    case Kind::Bool:
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::ExtensionFunction:
    case Kind::ExtObject:
    case Kind::Iterator:
    case Kind::BoundNativeMethod:
      return Value();
  }
  return Value();
}

}  // namespace qx
