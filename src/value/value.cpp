// Value construction, type names, truth and display text.
#include "value/value.h"

#include "value/civil.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "value/path.h"

namespace qx {

// ---- hashing -------------------------------------------------------------------

namespace {
// Multiplies to 128 bits and XORs the two halves, so high product bits also affect the result. A
// zero factor gives zero, which is why callers XOR constants into their inputs.
inline uint64_t fold_mul(uint64_t a, uint64_t b) noexcept {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
}  // namespace

// Mixes the length and seed first, then whole 8-byte words, then a zero-padded tail. Words are
// read in native byte order, so the hash depends on the machine's endianness and must not be
// stored or sent elsewhere.
uint64_t hash_bytes(std::string_view s, uint64_t seed) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = seed ^ fold_mul(n ^ kP0, kP1);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold_mul(h ^ w ^ kP0, kP1 ^ w);
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  // Between 0 and 7 bytes remain here; the rest of `w` stays zero. The guard also avoids handing
  // memcpy a null pointer for an empty view.
  if (n) std::memcpy(&w, p, n);
  // The tail length goes into the top byte, so a short tail and the same tail with explicit zero
  // bytes are mixed differently.
  h = fold_mul(h ^ w ^ kP2, kP1 ^ (static_cast<uint64_t>(n) << 56));
  return fold_mul(h ^ kP0, kP2);
}

// Each thread keeps its own generator state, so no locking is needed. The first call seeds it and
// every call advances it.
uint64_t next_hash_seed() noexcept {
  thread_local uint64_t state = [] {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    int local = 0;
    // The stack address helps to separate threads whose first calls read the same clock value.
    return t ^ (reinterpret_cast<uintptr_t>(&local) << 17) ^ 0x9e3779b97f4a7c15ull;
  }();
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z | 1;  // 0 means "not seeded yet"
}

// Each step feeds the previous result into the next, so all four fields count, and swapping the
// values of module_index and handle normally changes the hash.
size_t ExtensionObjectHandleHash::operator()(const ExtensionObjectHandle& h) const noexcept {
  uint64_t x = hash_bytes(h.type_name, 0x51ed270b27f0d2b1ull);
  x = fold_mul(x ^ h.module_index ^ kP0, kP1);
  x = fold_mul(x ^ h.handle ^ kP2, kP0);
  return static_cast<size_t>(fold_mul(x ^ h.type_id, kP1));
}

// A function-local static is built on first use, so it can be reached during the start-up of other
// statics. The reference is mutable: hooks are installed through it, and append_display reads
// text_display from it.
ValueHooks& value_hooks() noexcept {
  static ValueHooks hooks;
  return hooks;
}

// ---- cells and factories ----------------------------------------------------------

Rc<StrCell> StrCell::make(std::string_view s) {
  // One block holds the cell, its characters and a closing NUL. The text begins right behind the
  // cell at c + 1, so the allocation size and that offset must change together.
  void* mem = ::operator new(sizeof(StrCell) + s.size() + 1);
  StrCell* c = new (mem) StrCell(s.size());
  char* d = reinterpret_cast<char*>(c + 1);
  if (!s.empty()) std::memcpy(d, s.data(), s.size());
  d[s.size()] = '\0';
  // The new cell starts with a count of zero; this Rc raises it to one.
  return Rc<StrCell>(c);
}

// Whole numbers become Int and everything else stays Float: 3.0 gives Int 3, while 2.5, NaN and
// the infinities stay floating. Negative zero passes the test and becomes Int 0, losing its sign.
// The upper bound is exclusive because 2^63 does not fit in int64_t.
Value Value::from_number(double x) noexcept {
  // [-2^63, 2^63): both bounds are exact doubles.
  if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x)
    return integer(static_cast<int64_t>(x));
  return floating(x);
}

// The factories share one ownership rule: leak() gives up the Rc's reference without lowering the
// count and adopt_heap takes it over. Passing a pointer that does not own a reference would lead
// to one release too many.
Value Value::text(Kind k, std::string_view s) { return adopt_heap(k, StrCell::make(s).leak()); }
Value Value::text(Kind k, Rc<StrCell> s) { return adopt_heap(k, s.leak()); }

// Builds the joined text directly in its final cell, with the same layout as StrCell::make, which
// saves a temporary string and a second copy.
Value Value::string_concat(std::string_view a, std::string_view b) {
  void* mem = ::operator new(sizeof(StrCell) + a.size() + b.size() + 1);
  StrCell* c = new (mem) StrCell(a.size() + b.size());
  char* d = reinterpret_cast<char*>(c + 1);
  if (!a.empty()) std::memcpy(d, a.data(), a.size());
  if (!b.empty()) std::memcpy(d + a.size(), b.data(), b.size());
  d[a.size() + b.size()] = '\0';
  // No Rc is involved here, so the reference that adopt_heap takes over is counted by hand.
  c->rc_inc();
  return adopt_heap(Kind::String, c);
}

Value Value::bytes(std::vector<uint8_t> data) { return adopt_heap(Kind::Bytes, make_rc<BytesCell>(std::move(data)).leak()); }
Value Value::bytes(Rc<BytesCell> cell) { return adopt_heap(Kind::Bytes, cell.leak()); }
Value Value::array(std::vector<Value> items) {
  return adopt_heap(Kind::Array, make_rc<ArrayCell>(std::move(items)).leak());
}
Value Value::array(Rc<ArrayCell> cell) { return adopt_heap(Kind::Array, cell.leak()); }
Value Value::object_from_map(ObjectMap map) {
  return adopt_heap(Kind::Object, make_rc<ObjectCell>(std::move(map)).leak());
}
Value Value::object(Rc<ObjectCell> cell) { return adopt_heap(Kind::Object, cell.leak()); }
Value Value::instance(Rc<InstanceCell> cell) { return adopt_heap(Kind::Instance, cell.leak()); }

const Member* InstanceCell::indexed_field(std::string_view name) const noexcept { return fields.find(name); }
// The hint is an output only: the lookup goes by name, then records the position found. A miss, or
// an index too large for 32 bits, leaves `hint` as it was.
const Member* InstanceCell::field_and_hint(std::string_view name, uint32_t& hint) const noexcept {
  const size_t i = fields.index_of(name);
  if (i == FieldMap::npos) return nullptr;
  if (i <= UINT32_MAX) hint = static_cast<uint32_t>(i);
  return &fields.entry_at(i).value;
}
const Member* InstanceCell::field_and_hint(const StrCell& key) const noexcept {
  // Starting from the stored hint matters on a miss, since the value written back below is then
  // the old one.
  uint32_t hint = key.field_hint();
  const Member* m = field_and_hint(key.view(), hint);
  key.set_field_hint(hint);
  return m;
}
Value Value::closure(Rc<ClosureCell> cell) { return adopt_heap(Kind::Closure, cell.leak()); }
Value Value::extension_function(std::string name, uint64_t module_index, uint32_t call_id) {
  return adopt_heap(Kind::ExtensionFunction,
                    make_rc<ExtensionFunctionCell>(std::move(name), module_index, call_id).leak());
}
Value Value::ext_object(ExtensionObjectHandle handle) {
  return adopt_heap(Kind::ExtObject, make_rc<ExtObjectCell>(std::move(handle)).leak());
}
// The three FFI factories share Kind::Ffi, and sub_ tells them apart. It must match the payload
// type, because the type name and display text are chosen from it.
Value Value::ffi_library(Rc<FfiLibraryState> state) {
  Value v = adopt_heap(Kind::Ffi, state.leak());
  v.sub_ = static_cast<uint8_t>(FfiKind::Library);
  return v;
}
Value Value::ffi_pointer(Rc<FfiPointerState> state) {
  Value v = adopt_heap(Kind::Ffi, state.leak());
  v.sub_ = static_cast<uint8_t>(FfiKind::Pointer);
  return v;
}
Value Value::ffi_buffer(Rc<FfiBufferState> state) {
  Value v = adopt_heap(Kind::Ffi, state.leak());
  v.sub_ = static_cast<uint8_t>(FfiKind::Buffer);
  return v;
}
Value Value::class_value(Rc<ClassDef> def) { return adopt_heap(Kind::Class, def.leak()); }
Value Value::regex(std::string pattern, std::string flags, Rc<RcObject> matcher) {
  return adopt_heap(Kind::Regex, make_rc<RegexCell>(std::move(pattern), std::move(flags), std::move(matcher)).leak());
}
Value Value::date(int64_t unix_seconds, uint32_t nanos, int32_t utc_offset_seconds) {
  return adopt_heap(Kind::Date, make_rc<DateCell>(unix_seconds, nanos, utc_offset_seconds).leak());
}
Value Value::md5(Rc<Md5State> state) { return adopt_heap(Kind::Md5, state.leak()); }
Value Value::mysql(Rc<MysqlBuilder> builder) { return adopt_heap(Kind::Mysql, builder.leak()); }
Value Value::mysql_transaction(Rc<MysqlTransactionPayload> payload) {
  return adopt_heap(Kind::MysqlTransaction, payload.leak());
}
Value Value::process(Rc<ProcessPayload> payload) { return adopt_heap(Kind::Process, payload.leak()); }
Value Value::reqwest(Rc<ReqwestBuilder> builder) { return adopt_heap(Kind::Reqwest, builder.leak()); }
Value Value::device(Rc<RcObject> handle) { return adopt_heap(Kind::Device, handle.leak()); }
// Several network kinds share this cell type. `k` alone decides which one the value is, and it is
// not checked here.
Value Value::net_handle(Kind k, std::string text, uint64_t id, void (*release)(uint64_t) noexcept) {
  return adopt_heap(k, make_rc<NetHandleCell>(std::move(text), id, release).leak());
}
// Task and timer states carry atomic counts, so their pointer goes into the `arc` member instead
// of passing through adopt_heap. The leaked reference is still handed over without a count change.
Value Value::task(Arc<ArcObject> state) {
  Value v(Kind::Task);
  v.p_.arc = state.leak();
  return v;
}
Value Value::timer(Arc<TimerState> state) {
  Value v(Kind::Timer);
  v.p_.arc = state.leak();
  return v;
}
Value Value::iterator(Rc<IteratorCell> cell) { return adopt_heap(Kind::Iterator, cell.leak()); }

void IterValues::finish() noexcept {
  // Runs first, while array_ still holds its reference to the array.
  stop_watching();
  array_ = Rc<ArrayCell>();
  // Assigning a fresh vector lets go of the saved values and their storage; clear() would keep the
  // capacity.
  watch_.saved = std::vector<Value>();
  watch_.has_saved = true;
  // With both at zero there are no elements left to visit.
  size_ = next = 0;
}

// Gives callers something to return by reference when no element exists. The value is shared and
// lives until program exit, so the reference does not dangle during a run.
const Value& IterValues::missing_element() noexcept {
  static const Value kEmpty;
  return kEmpty;
}
Value Value::bound_method(std::string name, Value receiver, uint8_t flag, uint32_t name_id) {
  return adopt_heap(Kind::BoundNativeMethod,
                    make_rc<BoundMethodCell>(std::move(name), std::move(receiver), flag, name_id).leak());
}

void Value::assign_slow(const Value& o) noexcept { *this = o; }

// Copy on write: a payload with other holders is cloned before it is changed, so they keep the old
// state. With a count of one it is changed in place. Code that writes to a payload should get it
// from here, not from lib_payload().
LibPayload& Value::lib_payload_mut() {
  if (p_.rc->ref_count() > 1) {
    Rc<LibPayload> copy = lib_payload().clone_payload();
    // Must follow the clone, which reads the shared payload through this value's own reference.
    release();
    p_.rc = copy.leak();
  }
  return lib_payload();
}

// ---- type names and truth -----------------------------------------------------------

namespace {
// Indexed by the numeric value of Kind, so the order must follow the enum. A missing entry would
// not stop compilation: the array would be filled up with empty names. The blank slots belong to
// kinds that type_name() answers before it reaches the table.
constexpr std::string_view kTypeNames[kKindCount] = {
    "Null",     "Empty",  "Int",       "Float",     "Bool",     "String",   "Bytes",  "Array",
    "Object",   "Object", "Fn",        "Fn",        "Fn",       "Fn",       "Fn",     "",
    "",         "Class",  "Regex",     "Date",      "Base64",   "Fs",       "Html",   "Crypto",
    "Url",      "Path",   "QX",        "Math",      "Md5",      "Modbus",   "Mysql",  "MysqlTransaction",
    "Net",      "WebServer", "TcpServer", "TcpClient", "UdpSocket", "WsServer", "WsSocket", "Process",
    "Reqwest",  "Device", "Task",      "Timer",     "Iterator", "Fn",
};
}  // namespace

std::string_view ffi_kind_name(FfiKind k) noexcept {
  switch (k) {
    case FfiKind::Module: return "Ffi";
    case FfiKind::Library: return "FfiLibrary";
    case FfiKind::Pointer: return "FfiPointer";
    case FfiKind::Buffer: return "FfiBuffer";
  }
  // Reached only when `k` holds a number outside the enumerators.
  return "Ffi";
}

std::string_view Value::type_name() const noexcept {
  if (kind_ == Kind::ExtObject) return as_ext_object().type_name;
  if (kind_ == Kind::Ffi) return ffi_kind_name(ffi_kind());
  return kTypeNames[static_cast<unsigned>(kind_)];
}

// Numbers are tested against zero, strings and containers for emptiness. Kinds under `default` are
// true whatever they hold, so a Path or Url with empty text is still true.
bool Value::is_truthy_other() const noexcept {
  switch (kind_) {
    case Kind::Null:
    case Kind::Empty: return false;
    case Kind::Int: return p_.i != 0;
    case Kind::Float: return p_.f != 0.0;  // NaN is true, -0.0 false
    case Kind::Bool: return p_.u != 0;
    case Kind::String: return !as_string().empty();
    case Kind::Bytes: return !as_bytes().empty();
    case Kind::Array: return !as_array().items.empty();
    case Kind::Object: return !as_object().empty();
    case Kind::Instance: return !as_instance().fields.empty();
    default: return true;
  }
}

// ---- display ----------------------------------------------------------------------------

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits from to_chars, laid out without an exponent.
  char buf[64];
  // Scientific form always has one digit before the point, so the digits and the exponent can be
  // picked apart simply. For 150 it is "1.5e+02", which yields digits "15" and exp 2.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    // The sign is written at once and the rest works on the magnitude; negative zero therefore
    // prints as "-0".
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  const int point = exp + 1;  // digits before the decimal point
  // Small values need zeros after the point: 0.00125 has digits "125" and exp -3, so point is -2
  // and two zeros go in before the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    // Whole values get zeros up to the point and no ".0": 150 has point 3 and two digits, so one
    // zero is added. A value such as 1e300 is written out in full, with 301 characters.
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12", ".", "5".
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<size_t>(n - point));
  }
}

std::string format_float(double x) {
  std::string s;
  append_float(s, x);
  return s;
}

namespace {

void append_padded(std::string& out, int64_t v, int width) {
  char buf[24];
  bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, as its magnitude does not
  // fit in a signed value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  int len = static_cast<int>(r.ptr - buf);
  if (neg) out += '-';
  // `width` counts digits only, without the sign, so -5 at width 4 becomes "-0005". Longer numbers
  // are never cut.
  for (int i = len; i < width; ++i) out += '0';
  out.append(buf, static_cast<size_t>(len));
}

constexpr std::string_view kHex = "0123456789abcdef";
}  // namespace

std::string DateCell::format_ymd_his() const {
  // Seconds in the date's own offset, split into a civil date (proleptic
  // Gregorian, days from 1970-01-01).
  const int64_t local = unix_seconds + utc_offset_seconds;
  // Division must round down for times before 1970, so that secs stays in 0..86399. A local time
  // of -1 gives day -1 and second 86399, which prints as 1969-12-31 23:59:59.
  const int64_t days = date::floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  const date::CivilDate civil = date::civil_from_days(days);
  const int64_t y = civil.year, m = civil.month, d = civil.day;
  std::string out;
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  out += ' ';
  append_padded(out, secs / 3600, 2);
  out += ':';
  // Whole minutes since midnight, reduced to the minute within the hour: 3661 seconds give 61
  // minutes, so 1 after the hour. Nanoseconds do not appear in the text.
  append_padded(out, secs / 60 % 60, 2);
  out += ':';
  append_padded(out, secs % 60, 2);
  return out;
}

// Appends to `out` without clearing it, so callers can build longer text in one buffer. The switch
// has no default, which lets the compiler warn about a Kind without a case; at run time such a
// kind would append nothing.
void Value::append_display(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; return;
    case Kind::Empty: return;
    case Kind::Int: {
      // The longest int64_t text has 20 characters, so the conversion cannot run out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, p_.i);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: append_float(out, p_.f); return;
    case Kind::Bool: out += p_.u ? "true" : "false"; return;
    case Kind::String: out += as_string(); return;
    case Kind::Bytes:
      for (uint8_t b : as_bytes()) {
        // High half first, so each byte always takes two lower-case digits: 0x0F becomes "0f".
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return;
    case Kind::Array:
    case Kind::Object:
    // Containers are shown as JSON, so nested values follow the JSON rules and not the cases here.
    case Kind::Instance: append_json(out); return;
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure: out += "fn"; return;
    case Kind::NativeFunction:
      out += "native:";
      out += as_string();
      return;
    case Kind::BoundNativeMethod:
      out += "native:";
      out += as_bound_method().name;
      return;
    case Kind::ExtensionFunction:
      out += "extension:";
      out += as_extension_function().name;
      return;
    case Kind::ExtObject:
      out += "ext_object:";
      out += as_ext_object().type_name;
      return;
    case Kind::Ffi: {
      static constexpr std::string_view names[] = {"ffi", "ffi_library", "ffi_pointer", "ffi_buffer"};
      // The mask keeps the index within the four names, whose order must follow the numbering of
      // FfiKind.
      out += names[sub_ & 3];
      return;
    }
    case Kind::Class:
      out += "class ";
      out += as_class().name;
      return;
    case Kind::Regex:
      out += '/';
      out += as_regex().pattern;
      out += '/';
      out += as_regex().flags;
      return;
    case Kind::Date: out += as_date().format_ymd_his(); return;
    case Kind::Fs: out += display_path(as_string()); return;
    case Kind::Html:
    case Kind::Url:
    case Kind::Path:
      if (auto hook = value_hooks().text_display) {
        // Once a hook is installed its answer is final: an empty result appends nothing and does
        // not fall back to the raw text.
        if (auto s = hook(kind_, as_string())) out += *s;
      } else {
        out += as_string();
      }
      return;
    case Kind::Md5: out += lib_payload().display(); return;
    case Kind::Base64: out += "base64"; return;
    case Kind::Crypto: out += "crypto"; return;
    case Kind::QX: out += "QX"; return;
    case Kind::Math: out += "Math"; return;
    case Kind::Modbus: out += "modbus"; return;
    case Kind::Mysql: out += "mysql"; return;
    case Kind::MysqlTransaction: out += "mysql transaction"; return;
    case Kind::Net: out += "net"; return;
    case Kind::WebServer: out += "web server"; return;
    case Kind::TcpServer: out += "tcp server"; return;
    case Kind::TcpClient: out += "tcp client"; return;
    case Kind::UdpSocket: out += "udp socket"; return;
    case Kind::WsServer: out += "ws server"; return;
    case Kind::WsSocket: out += "ws socket"; return;
    case Kind::Process: out += "process"; return;
    case Kind::Reqwest: out += "reqwest"; return;
    case Kind::Device: out += "device"; return;
    case Kind::Task: out += "task"; return;
    case Kind::Timer: out += "timer"; return;
    case Kind::Iterator: out += "iterator"; return;
  }
}

std::string Value::to_string() const {
  // Strings are copied directly, without going through the switch and an appended buffer.
  if (kind_ == Kind::String) return std::string(as_string());
  std::string s;
  append_display(s);
  return s;
}

std::string Value::to_display_or_empty() const {
  // Only here does Empty become visible as a word; to_string() gives an empty string for it.
  if (kind_ == Kind::Empty) return "empty";
  return to_string();
}

}  // namespace qx
