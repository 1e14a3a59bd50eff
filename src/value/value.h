#pragma once
// Value: the one dynamic value of QX.
//
// Layout: 16 bytes, a header word (kind, a sub-kind byte, a 32-bit aux field)
// and an 8-byte payload (integer, double, flag, or a pointer to a counted heap
// object). Copying a Value copies the 16 bytes and, for a heap kind, adds one
// reference; containers are shared by every copy. `clone()` is that copy.
//
// Payloads that the value layer only carries (the program Chunk, compiled
// regex matcher, Task state, library records) are reached through the
// payload records below; upper libraries derive from them and downcast.
// Library records with copy semantics (Md5, Mysql, Reqwest, Process,
// MysqlTransaction) are copy-on-write: copies share the record until one
// writer calls `Value::lib_payload_mut()`, which detaches, so each copy
// behaves as an independent field-by-field copy.
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "value/ordered_map.h"
#include "value/rc.h"
#include "value/result.h"

namespace qx {

enum class Kind : uint8_t {
  Null = 0,
  Empty = 1,
  Int = 2,
  Float = 3,
  Bool = 4,
  String = 5,
  Bytes = 6,
  Array = 7,
  Object = 8,
  Instance = 9,
  FunctionRef = 10,
  ProgramFunction = 11,
  Closure = 12,
  NativeFunction = 13,
  ExtensionFunction = 14,
  ExtObject = 15,
  Ffi = 16,
  Class = 17,
  Regex = 18,
  Date = 19,
  Base64 = 20,
  Fs = 21,
  Html = 22,
  Crypto = 23,
  Url = 24,
  Path = 25,
  QX = 26,
  Math = 27,
  Md5 = 28,
  Modbus = 29,
  Mysql = 30,
  MysqlTransaction = 31,
  Net = 32,
  WebServer = 33,
  TcpServer = 34,
  TcpClient = 35,
  UdpSocket = 36,
  WsServer = 37,
  WsSocket = 38,
  Process = 39,
  Reqwest = 40,
  Device = 41,
  Task = 42,
  Timer = 43,
  Iterator = 44,
  BoundNativeMethod = 45,
};
inline constexpr int kKindCount = 46;

// Sub-kinds of an Ffi value (also the index of `ffi_kind_name`).
enum class FfiKind : uint8_t { Module = 0, Library = 1, Pointer = 2, Buffer = 3 };

enum class CompareOp : uint8_t { Lt, Le, Gt, Ge };
enum class BitOp : uint8_t { And, Or, Xor, Shl, Shr };

class Value;
class BytesCell;
class ArrayCell;
class ObjectCell;
class InstanceCell;
class ClassDef;
class IteratorCell;
class LibPayload;
class Md5State;
class MysqlBuilder;
class MysqlTransactionPayload;
class ProcessPayload;
class ReqwestBuilder;
struct VarCell;
struct ClosureCell;
struct ExtensionFunctionCell;
struct ExtensionObjectHandle;
struct FfiLibraryState;
struct FfiPointerState;
struct FfiBufferState;
struct RegexCell;
struct DateCell;
struct NetHandleCell;
struct TimerState;
struct BoundMethodCell;
struct VisitedSets;

using ObjectMap = OrderedMap<Value>;

// Immutable shared text: String, Base64, Fs, Html, Crypto, Url, Path and
// NativeFunction payloads. One allocation holds the header and the bytes
// (followed by a NUL for C interfaces).
class StrCell final : public RcObject {
 public:
  static Rc<StrCell> make(std::string_view s);
  // A text written in place: `fill` gets room for `capacity` bytes and returns
  // how many it wrote (at most `capacity`), which must be valid UTF-8 for a
  // String. Spares a reader the copy from a buffer of its own.
  template <class Fill>
  static Rc<StrCell> make_filled(size_t capacity, Fill&& fill) {
    void* mem = ::operator new(sizeof(StrCell) + capacity + 1);
    StrCell* c = new (mem) StrCell(capacity);
    char* d = reinterpret_cast<char*>(c + 1);
    Rc<StrCell> cell(c);
    const size_t n = fill(d);
    c->size_ = n < capacity ? n : capacity;
    d[c->size_] = '\0';
    return cell;
  }
  std::string_view view() const noexcept { return {data(), size_}; }
  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  size_t size() const noexcept { return size_; }
  static void operator delete(void* p) { ::operator delete(p); }

  // Where a member access keyed by this text found its field last time (see
  // InstanceCell::field_hinted); only a guess, checked before use. It sits in
  // the padding after the count, so a text costs no more memory.
  uint32_t field_hint() const noexcept { return field_hint_; }
  void set_field_hint(uint32_t i) const noexcept { field_hint_ = i; }

 private:
  friend class Value;
  explicit StrCell(size_t n) : size_(n) {}
  mutable uint32_t field_hint_ = 0;
  size_t size_;
};
static_assert(sizeof(StrCell) == 24, "the field hint lives in the padding of the counted header");

// Guards a container against a write while a read of it is in progress on the
// same thread: any number of readers, or one writer.
class BorrowFlag {
 public:
  bool try_borrow() noexcept {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  void release() noexcept { --state_; }
  bool try_borrow_mut() noexcept {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_mut() noexcept { state_ = 0; }
  bool is_borrowed() const noexcept { return state_ != 0; }
  bool is_borrowed_mut() const noexcept { return state_ < 0; }

 private:
  int32_t state_ = 0;
};

namespace kind_mask {
constexpr uint64_t bit(Kind k) { return uint64_t{1} << static_cast<unsigned>(k); }
inline constexpr uint64_t kText = bit(Kind::String) | bit(Kind::NativeFunction) | bit(Kind::Base64) |
                                  bit(Kind::Fs) | bit(Kind::Html) | bit(Kind::Crypto) | bit(Kind::Url) |
                                  bit(Kind::Path);
inline constexpr uint64_t kArc = bit(Kind::Task) | bit(Kind::Timer);
inline constexpr uint64_t kScalar = bit(Kind::Null) | bit(Kind::Empty) | bit(Kind::Int) | bit(Kind::Float) |
                                    bit(Kind::Bool) | bit(Kind::FunctionRef) | bit(Kind::QX) | bit(Kind::Math) |
                                    bit(Kind::Modbus) | bit(Kind::Net);
inline constexpr uint64_t kHeap = ((uint64_t{1} << kKindCount) - 1) & ~kScalar;
// The containers a write may close a cycle through, and the kinds whose
// payload can lead to one.
inline constexpr uint64_t kContainer =
    bit(Kind::Array) | bit(Kind::Object) | bit(Kind::Instance) | bit(Kind::Class) | bit(Kind::Iterator);
inline constexpr uint64_t kHoldsCells = kContainer | bit(Kind::Closure) | bit(Kind::BoundNativeMethod);
}  // namespace kind_mask

class Value {
 public:
  Value() noexcept : kind_(Kind::Empty), sub_(0), pad_(0), aux_(0) { p_.u = 0; }
  // Every constructor zeroes pad_, so a value's 16 bytes are copied in one
  // go rather than field by field.
  Value(const Value& o) noexcept {
    copy_words(o);
    retain();
  }
  Value(Value&& o) noexcept {
    copy_words(o);
    o.kind_ = Kind::Empty;
    o.p_.u = 0;
  }
  ~Value() { release(); }
  // Both assignments read the source before releasing the old payload: the
  // source may live inside the container that release frees (v = v[0]).
  Value& operator=(const Value& o) noexcept {
    Value t(o);
    return *this = std::move(t);
  }
  Value& operator=(Value&& o) noexcept {
    const Kind k = o.kind_;
    const uint8_t sub = o.sub_;
    const uint32_t aux = o.aux_;
    const Payload p = o.p_;
    o.kind_ = Kind::Empty;
    o.p_.u = 0;
    release();
    kind_ = k;
    sub_ = sub;
    aux_ = aux;
    p_ = p;
    return *this;
  }
  // `*this = o` where most writes find a scalar or the same payload (the
  // instruction loop's registers and locals): the count of a new payload goes
  // up inline, the old payload is released inline only when it is a heap one,
  // and the same payload of the same kind again changes no count at all.
  [[gnu::always_inline]] void assign_from(const Value& o) noexcept {
    if (!has_heap_payload(kind_)) {
      o.retain_inline();
      std::memmove(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));  // o may be *this
      return;
    }
    if (o.kind_ == kind_ && o.p_.u == p_.u) {
      sub_ = o.sub_;
      aux_ = o.aux_;
      return;
    }
    assign_slow(o);
  }
  void swap(Value& o) noexcept {
    Value t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
  }

  // ---- factories -------------------------------------------------------
  static Value null() noexcept { return Value(Kind::Null); }
  static Value empty() noexcept { return Value(); }
  static Value integer(int64_t i) noexcept {
    Value v(Kind::Int);
    v.p_.i = i;
    return v;
  }
  static Value floating(double f) noexcept {
    Value v(Kind::Float);
    v.p_.f = f;
    return v;
  }
  static Value boolean(bool b) noexcept {
    Value v(Kind::Bool);
    v.p_.u = b ? 1 : 0;
    return v;
  }
  // Int when x is finite, integral and in [-2^63, 2^63); else Float.
  static Value from_number(double x) noexcept;

  static Value string(std::string_view s) { return text(Kind::String, s); }
  static Value string(const char* s) { return text(Kind::String, std::string_view(s)); }
  static Value string(const std::string& s) { return text(Kind::String, std::string_view(s)); }
  static Value string(Rc<StrCell> s) { return text(Kind::String, std::move(s)); }
  // One allocation for the joined text.
  static Value string_concat(std::string_view a, std::string_view b);
  // A value of one of the text kinds: String, NativeFunction, Base64, Fs,
  // Html, Crypto, Url, Path.
  static Value text(Kind k, std::string_view s);
  static Value text(Kind k, Rc<StrCell> s);

  static Value bytes(std::vector<uint8_t> data);
  static Value bytes(std::initializer_list<uint8_t> data) { return bytes(std::vector<uint8_t>(data)); }
  static Value bytes(Rc<BytesCell> cell);
  static Value array(std::vector<Value> items);
  // Also makes `Value::array({})` unambiguous.
  static Value array(std::initializer_list<Value> items) { return array(std::vector<Value>(items)); }
  static Value array(Rc<ArrayCell> cell);
  static Value object_from_map(ObjectMap map);
  static Value object(Rc<ObjectCell> cell);
  static Value instance(Rc<InstanceCell> cell);
  static Value function_ref(uint64_t index) noexcept {
    Value v(Kind::FunctionRef);
    v.p_.u = index;
    return v;
  }
  // `program` is the program's Chunk (defined by the bytecode library).
  static Value program_function(Rc<RcObject> program, uint32_t function_index) {
    Value v = adopt_heap(Kind::ProgramFunction, program.leak());
    v.aux_ = function_index;
    return v;
  }
  static Value closure(Rc<ClosureCell> cell);
  static Value native_function(std::string_view name) { return text(Kind::NativeFunction, name); }
  static Value extension_function(std::string name, uint64_t module_index, uint32_t call_id);
  static Value ext_object(ExtensionObjectHandle handle);
  static Value ffi_module() noexcept {
    Value v(Kind::Ffi);
    v.sub_ = static_cast<uint8_t>(FfiKind::Module);
    return v;
  }
  static Value ffi_library(Rc<FfiLibraryState> state);
  static Value ffi_pointer(Rc<FfiPointerState> state);
  static Value ffi_buffer(Rc<FfiBufferState> state);
  static Value class_value(Rc<ClassDef> def);
  static Value regex(std::string pattern, std::string flags, Rc<RcObject> matcher);
  static Value date(int64_t unix_seconds, uint32_t nanos, int32_t utc_offset_seconds);
  static Value base64(std::string_view s) { return text(Kind::Base64, s); }
  static Value fs(std::string_view path) { return text(Kind::Fs, path); }
  static Value html(std::string_view s) { return text(Kind::Html, s); }
  static Value crypto(std::string_view s) { return text(Kind::Crypto, s); }
  static Value url(std::string_view s) { return text(Kind::Url, s); }
  static Value path(std::string_view s) { return text(Kind::Path, s); }
  // Payload-free module objects: QX, Math, Modbus, Net (and Device with no handle).
  static Value module(Kind k) noexcept { return Value(k); }
  static Value md5(Rc<Md5State> state);
  static Value mysql(Rc<MysqlBuilder> builder);
  static Value mysql_transaction(Rc<MysqlTransactionPayload> payload);
  static Value process(Rc<ProcessPayload> payload);
  static Value reqwest(Rc<ReqwestBuilder> builder);
  // Null handle: the device module object.
  static Value device(Rc<RcObject> handle);
  // WebServer, TcpServer, TcpClient, UdpSocket, WsServer, WsSocket; with
  // `release`, the entry closes when the last copy of the value goes.
  static Value net_handle(Kind k, std::string text, uint64_t id, void (*release)(uint64_t) noexcept = nullptr);
  // `state` is the task library's TaskState (derived from ArcObject).
  static Value task(Arc<ArcObject> state);
  static Value timer(Arc<TimerState> state);
  static Value iterator(Rc<IteratorCell> cell);
  // `name_id`: the method dispatcher's number for the name, 0 when not looked up.
  static Value bound_method(std::string name, Value receiver, uint8_t flag, uint32_t name_id = 0);

  // ---- inspection ------------------------------------------------------
  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_empty() const noexcept { return kind_ == Kind::Empty; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_bytes() const noexcept { return kind_ == Kind::Bytes; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  bool is_instance() const noexcept { return kind_ == Kind::Instance; }
  // FunctionRef, ProgramFunction, Closure: the script-function kinds.
  bool is_script_function() const noexcept {
    return kind_ == Kind::FunctionRef || kind_ == Kind::ProgramFunction || kind_ == Kind::Closure;
  }
  // A kind whose payload is one StrCell (see `text`).
  bool is_text_kind() const noexcept { return is_text_kind(kind_); }
  static constexpr bool is_text_kind(Kind k) noexcept {
    return (kind_mask::kText >> static_cast<unsigned>(k)) & 1;
  }

  // ---- payload access (the caller has checked the kind) ----------------
  int64_t as_int() const noexcept { return p_.i; }
  double as_float() const noexcept { return p_.f; }
  bool as_bool() const noexcept { return p_.u != 0; }
  // The text of any text kind.
  std::string_view as_string() const noexcept { return static_cast<const StrCell*>(p_.rc)->view(); }
  const StrCell& text_cell() const noexcept { return *static_cast<const StrCell*>(p_.rc); }
  Rc<StrCell> string_cell() const noexcept { return Rc<StrCell>(static_cast<StrCell*>(p_.rc)); }
  const std::vector<uint8_t>& as_bytes() const noexcept;
  Rc<BytesCell> bytes_cell() const noexcept;
  ArrayCell& as_array() const noexcept;
  Rc<ArrayCell> array_cell() const noexcept;
  ObjectMap& as_object() const noexcept;
  ObjectCell& as_object_cell() const noexcept;
  Rc<ObjectCell> object_cell() const noexcept;
  InstanceCell& as_instance() const noexcept;
  Rc<InstanceCell> instance_cell() const noexcept;
  uint64_t as_function_ref() const noexcept { return p_.u; }
  // Function index of FunctionRef, ProgramFunction and Closure values.
  uint64_t function_index() const noexcept;
  // The program Chunk of ProgramFunction and Closure values.
  RcObject* program() const noexcept;
  Rc<RcObject> program_rc() const noexcept { return Rc<RcObject>(program()); }
  ClosureCell& as_closure() const noexcept;
  ExtensionFunctionCell& as_extension_function() const noexcept;
  const ExtensionObjectHandle& as_ext_object() const noexcept;
  FfiKind ffi_kind() const noexcept { return static_cast<FfiKind>(sub_); }
  // The shared state of an Ffi library, pointer or buffer; null for the module object.
  RcObject* ffi_state() const noexcept { return p_.rc; }
  ClassDef& as_class() const noexcept;
  Rc<ClassDef> class_def() const noexcept;
  RegexCell& as_regex() const noexcept;
  DateCell& as_date() const noexcept;
  // The record of Md5, Mysql, MysqlTransaction, Process and Reqwest values.
  LibPayload& lib_payload() const noexcept;
  // Same, detached from every other copy first (copy-on-write).
  LibPayload& lib_payload_mut();
  template <class T>
  T& lib_payload_as() const noexcept {
    return static_cast<T&>(lib_payload());
  }
  // The device handle; null for the device module object.
  RcObject* device_handle() const noexcept { return p_.rc; }
  NetHandleCell& as_net_handle() const noexcept;
  ArcObject& task_state() const noexcept { return *p_.arc; }
  Arc<ArcObject> task_state_rc() const noexcept { return Arc<ArcObject>(p_.arc); }
  TimerState& timer_state() const noexcept;
  uint64_t timer_number() const noexcept;
  IteratorCell& as_iterator() const noexcept;
  Rc<IteratorCell> iterator_cell() const noexcept;
  BoundMethodCell& as_bound_method() const noexcept;
  // Identity of the heap payload (null for scalar kinds): what "the same
  // shared cell" means in equality and in the visited sets of the walks.
  const void* identity() const noexcept { return has_heap_payload(kind_) ? static_cast<const void*>(p_.rc) : nullptr; }

  // ---- display and truth --------------------------------------------------
  Value clone() const noexcept { return *this; }
  std::string_view type_name() const noexcept;
  // A Bool, the common condition, is answered without the call.
  bool is_truthy() const noexcept { return kind_ == Kind::Bool ? p_.u != 0 : is_truthy_other(); }
  std::string to_string() const;
  // Appends the display text (what to_string returns) to `out`.
  void append_display(std::string& out) const;
  std::string to_display_or_empty() const;

  // ---- conversions, comparison, equality ---------------------------------
  std::optional<double> numeric_view() const;
  double to_f64() const noexcept;
  int64_t to_i64() const noexcept;
  Value to_number() const;
  Result<double> expect_number() const;
  Result<int64_t> expect_integer() const;
  // "<", "<=", ">", ">="; any other operator text gives false.
  static Result<bool> compare_numeric(const Value& left, const Value& right, std::string_view op);
  static Result<bool> compare_numeric(const Value& left, const Value& right, CompareOp op);
  static bool loose_equals(const Value& left, const Value& right);
  static bool strict_equals(const Value& left, const Value& right);

  // ---- JSON text -----------------------------------------------------------
  std::string to_json() const;
  void append_json(std::string& out) const;
  std::string to_json_pretty() const;

  // ---- graph walks ---------------------------------------------------------
  // A copy made of fresh cells; a container met again on its own path (a
  // cycle) is copied as null.
  Value deep_clone() const;
  // True when `container` (Array, Object, Instance, Class, Iterator) can be
  // reached from this value, this value being it included. Every container
  // write asks this, so the kinds that hold no cell answer inline.
  bool reaches(const Value& container) const {
    if (!((kind_mask::kContainer >> static_cast<unsigned>(container.kind_)) & 1)) return false;
    if (!((kind_mask::kHoldsCells >> static_cast<unsigned>(kind_)) & 1)) return false;
    return reaches_walk(container);
  }
  // Byte estimate; saturates at UINT64_MAX.
  uint64_t estimated_size_rec(VisitedSets& visited) const;

  // Scalar payload bits, for hashing and raw access by the VM.
  uint64_t raw_bits() const noexcept { return p_.u; }

 private:
  explicit Value(Kind k) noexcept : kind_(k), sub_(0), pad_(0), aux_(0) { p_.u = 0; }
  // GCC 12 misjudges the size of a vector's fresh storage when a copy is
  // inlined into its growth path, and warns of an overflow that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  [[gnu::always_inline]] void copy_words(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  bool reaches_walk(const Value& container) const;
  bool is_truthy_other() const noexcept;


 public:
  static constexpr bool has_heap_payload(Kind k) noexcept { return (kind_mask::kHeap >> static_cast<unsigned>(k)) & 1; }
  // A register's release when another holder keeps the object: the count
  // goes down and the value becomes Empty, with no call. False (nothing
  // done) for Arc kinds, a last holder and a bound method, which go out of line.
  [[gnu::always_inline]] bool drop_shared() noexcept {
    if (((kind_mask::kArc | kind_mask::bit(Kind::BoundNativeMethod)) >> static_cast<unsigned>(kind_)) & 1)
      return false;
    if (!p_.rc || p_.rc->ref_count() < 2) return false;
    p_.rc->rc_dec();
    kind_ = Kind::Empty;
    sub_ = 0;
    pad_ = 0;
    aux_ = 0;
    p_.u = 0;
    return true;
  }

 private:
  void retain() const noexcept { retain_inline(); }
  [[gnu::always_inline]] void retain_inline() const noexcept {
    if (has_heap_payload(kind_)) {
      if ((kind_mask::kArc >> static_cast<unsigned>(kind_)) & 1) p_.arc->rc_inc();
      else if (p_.rc) p_.rc->rc_inc();
    }
  }
  // The rest of assign_from: a heap payload is replaced by another value.
  [[gnu::noinline]] void assign_slow(const Value& o) noexcept;
  void release() noexcept {
    if (has_heap_payload(kind_)) {
      if ((kind_mask::kArc >> static_cast<unsigned>(kind_)) & 1) p_.arc->rc_dec();
      else if (p_.rc) p_.rc->rc_dec();
    }
  }
  // Takes over one reference of `obj`.
  static Value adopt_heap(Kind k, RcObject* obj) noexcept {
    Value v(k);
    v.p_.rc = obj;
    return v;
  }

  Kind kind_;
  uint8_t sub_;   // Ffi sub-kind
  uint16_t pad_;
  uint32_t aux_;  // ProgramFunction function index
  union Payload {
    int64_t i;
    uint64_t u;
    double f;
    RcObject* rc;
    ArcObject* arc;
  } p_;
};
static_assert(sizeof(Value) == 16, "Value must stay a 16-byte tagged record");

// ---- cells and payload records ---------------------------------------------

class BytesCell final : public RcObject {
 public:
  explicit BytesCell(std::vector<uint8_t> d) : data(std::move(d)) {}
  const std::vector<uint8_t> data;  // immutable: copies of a Bytes value share it
};

class ArrayCell final : public RcObject {
 public:
  ArrayCell() = default;
  explicit ArrayCell(std::vector<Value> v) : items(std::move(v)) {}
  // A copy has the elements only: the watchers belong to the original.
  ArrayCell(const ArrayCell& other) : RcObject(other), items(other.items) {}
  ArrayCell& operator=(const ArrayCell&) = delete;
  size_t size() const noexcept { return items.size(); }
  Value& operator[](size_t i) noexcept { return items[i]; }
  const Value& operator[](size_t i) const noexcept { return items[i]; }
  std::vector<Value> items;
  BorrowFlag borrow;

  // A reader that works on the elements where they are while script code
  // runs (a comparator sort orders positions; a `for` loop, see IterValues)
  // needs the elements as they were if that code writes to the array. Every
  // write to an existing array calls before_write() first; the first write
  // while a watch is registered saves a copy of the elements into it, so
  // the usual case costs no copy at all.
  struct Watch {
    std::vector<Value> saved;
    bool has_saved = false;
    Watch* next = nullptr;
  };
  void before_write() {
    if (watches_) [[unlikely]]
      save_for_watches();
  }
  void add_watch(Watch& w) noexcept {
    w.next = watches_;
    watches_ = &w;
  }
  // Unlinks `w` if it is still waiting (a watch that got its copy is gone already).
  void remove_watch(Watch& w) noexcept {
    for (Watch** p = &watches_; *p; p = &(*p)->next)
      if (*p == &w) {
        *p = w.next;
        return;
      }
  }

 private:
  void save_for_watches() {
    for (Watch* w = watches_; w; w = w->next) {
      w->saved = items;
      w->has_saved = true;
    }
    watches_ = nullptr;
  }
  Watch* watches_ = nullptr;
};

class ObjectCell final : public RcObject {
 public:
  ObjectCell() = default;
  explicit ObjectCell(ObjectMap m) : map(std::move(m)) {}
  ObjectMap map;
  BorrowFlag borrow;
};

// Equality of two byte ranges of length n, for the short names of members:
// up to 16 bytes it is two overlapping word compares, no call.
[[gnu::always_inline]] inline bool same_short_bytes(const char* a, const char* b, size_t n) noexcept {
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load(a, uint64_t{}) == load(b, uint64_t{}) && load(a + n - 8, uint64_t{}) == load(b + n - 8, uint64_t{});
  }
  if (n >= 4)
    return load(a, uint32_t{}) == load(b, uint32_t{}) && load(a + n - 4, uint32_t{}) == load(b + n - 4, uint32_t{});
  if (n >= 2)
    return load(a, uint16_t{}) == load(b, uint16_t{}) && load(a + n - 2, uint16_t{}) == load(b + n - 2, uint16_t{});
  return n == 0 || a[0] == b[0];
}

// A field of an instance or a member of a class definition.
struct Member {
  Value value;
  bool is_public = true;
};
using FieldMap = OrderedMap<Member>;

class InstanceCell final : public RcObject {
 public:
  InstanceCell() = default;
  InstanceCell(std::string name, FieldMap f) : class_name(std::move(name)), fields(std::move(f)) {}
  std::string class_name;
  FieldMap fields;
  BorrowFlag borrow;
  // The program (Chunk) its class was made in: a method held as a bare
  // function number runs there. Null: the caller's program.
  Rc<RcObject> program;

  // The field named `name`, or null. Every member read and write of an
  // instance asks this; instances have few fields, so the scan compares
  // lengths and bytes inline rather than calling memcmp for each. The
  // indexed search of a large instance is out of line, which keeps the scan
  // small enough to inline into the instruction loop.
  [[gnu::always_inline]] const Member* field(std::string_view name) const noexcept {
    if (fields.size() > FieldMap::kLinearMax) [[unlikely]]
      return indexed_field(name);
    for (const FieldMap::Entry& e : fields)
      if (e.key.size() == name.size() && same_short_bytes(e.key.data(), name.data(), name.size())) return &e.value;
    return nullptr;
  }
  [[gnu::always_inline]] Member* field(std::string_view name) noexcept {
    return const_cast<Member*>(static_cast<const InstanceCell*>(this)->field(name));
  }
  // The same, for a key that is kept from one access to the next (a member
  // instruction's String constant, a bound method's name): the position that
  // `hint` remembers is tried first, so a site that sees instances of one
  // layout compares one key instead of scanning; a miss scans and remembers.
  [[gnu::always_inline]] const Member* field_hinted(std::string_view name, uint32_t& hint) const noexcept {
    if (const Member* m = field_at_hint(name, hint)) [[likely]]
      return m;
    return field_and_hint(name, hint);
  }
  [[gnu::always_inline]] Member* field_hinted(std::string_view name, uint32_t& hint) noexcept {
    return const_cast<Member*>(static_cast<const InstanceCell*>(this)->field_hinted(name, hint));
  }
  // The miss takes the key alone: the text and the hint are read again out
  // of line, so the inline hit keeps nothing alive for it.
  [[gnu::always_inline]] Member* field_hinted(const StrCell& key) noexcept {
    if (const Member* m = field_at_hint(key.view(), key.field_hint())) [[likely]]
      return const_cast<Member*>(m);
    return const_cast<Member*>(field_and_hint(key));
  }

 private:
  // The field at position `hint` when its name is `name`, else null. The
  // position is checked against the entries' extent in bytes: the count
  // itself would be a division by the entry size.
  [[gnu::always_inline]] const Member* field_at_hint(std::string_view name, uint32_t hint) const noexcept {
    const std::vector<FieldMap::Entry>& es = fields.entries();
    const char* const first = reinterpret_cast<const char*>(es.data());
    const size_t extent = static_cast<size_t>(reinterpret_cast<const char*>(es.data() + es.size()) - first);
    const size_t at = size_t{hint} * sizeof(FieldMap::Entry);
    if (at >= extent) return nullptr;
    const FieldMap::Entry& e = *reinterpret_cast<const FieldMap::Entry*>(first + at);
    if (e.key.size() == name.size() && same_short_bytes(e.key.data(), name.data(), name.size())) return &e.value;
    return nullptr;
  }
  [[gnu::noinline]] const Member* field_and_hint(const StrCell& key) const noexcept;

  [[gnu::noinline]] const Member* indexed_field(std::string_view name) const noexcept;
  [[gnu::noinline]] const Member* field_and_hint(std::string_view name, uint32_t& hint) const noexcept;
};

// Class definition: the class name and its member map. The VM may derive to
// keep more (parent, constructor) and downcast.
class ClassDef : public RcObject {
 public:
  ClassDef() = default;
  ClassDef(std::string n, FieldMap m) : name(std::move(n)), members(std::move(m)) {}
  std::string name;
  FieldMap members;
  BorrowFlag borrow;
  // The program (Chunk) that made the class; null when unknown.
  Rc<RcObject> program;
};

// A captured variable: shared between a frame and the closures made in it.
// Absent while the variable has not been assigned.
struct VarCell : RcObject {
  VarCell() = default;
  explicit VarCell(Value v) : value(std::move(v)) {}
  std::optional<Value> value;
};

struct ClosureCell : RcObject {
  Rc<RcObject> program;               // the program's Chunk
  std::vector<Rc<VarCell>> captures;  // one optional cell per symbol of the inner function
  uint32_t function_index = 0;
};

struct ExtensionFunctionCell final : RcObject {
  ExtensionFunctionCell(std::string n, uint64_t m, uint32_t c) : name(std::move(n)), module_index(m), call_id(c) {}
  std::string name;
  uint64_t module_index;
  uint32_t call_id;
};

struct ExtensionObjectHandle {
  std::string type_name;
  uint64_t module_index = 0;
  uint64_t handle = 0;
  uint32_t type_id = 0;
  friend bool operator==(const ExtensionObjectHandle&, const ExtensionObjectHandle&) = default;
};
struct ExtensionObjectHandleHash {
  size_t operator()(const ExtensionObjectHandle& h) const noexcept;
};

struct ExtObjectCell final : RcObject {
  explicit ExtObjectCell(ExtensionObjectHandle h) : handle(std::move(h)) {}
  ExtensionObjectHandle handle;
};

// Ffi states. The library that loads native code derives to keep its handles.
struct FfiLibraryState : RcObject {
  bool closed = false;
  // Declared exported symbols; when present only those names may be read.
  std::optional<std::set<std::string>> schema;
};
struct FfiBufferState : RcObject {
  bool closed = false;
};
struct FfiPointerState : RcObject {
  uint64_t address = 0;
  Rc<RcObject> owner;  // the FfiLibraryState or FfiBufferState it belongs to
};

struct RegexCell final : RcObject {
  RegexCell(std::string p, std::string f, Rc<RcObject> m)
      : pattern(std::move(p)), flags(std::move(f)), matcher(std::move(m)) {}
  std::string pattern;
  std::string flags;
  Rc<RcObject> matcher;  // compiled matcher, owned by the regex code of the VM
};

// A date-time with a fixed UTC offset.
struct DateCell final : RcObject {
  DateCell(int64_t s, uint32_t n, int32_t off) : unix_seconds(s), nanos(n), utc_offset_seconds(off) {}
  int64_t unix_seconds;
  uint32_t nanos;
  int32_t utc_offset_seconds;
  // "Y-m-d H:i:s" in the date's own offset.
  std::string format_ymd_his() const;
};

// Base of the library records that have copy semantics. The library module
// that owns a kind may derive further; a class that adds fields must override
// clone_payload().
class LibPayload : public RcObject {
 public:
  // Display text where the kind's display depends on its contents (Md5: the
  // hexadecimal digest of the data so far). Empty when unknown.
  virtual std::string display() const { return {}; }
  // Kind-specific equality, called with a record of the same kind.
  virtual bool equals(const LibPayload& other) const { return this == &other; }
  // A copy of the record, for copy-on-write.
  virtual Rc<LibPayload> clone_payload() const = 0;
};

// Running MD5 state (RFC 1321).
class Md5State : public LibPayload {
 public:
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint64_t byte_count = 0;
  uint8_t buffer[64] = {};
  void update(const uint8_t* data, size_t n);
  void update(std::string_view s) { update(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // Feeds the display text of `v` (a String's text without a copy).
  void update_display(const Value& v);
  // Digest of the data so far; the state is left as it was.
  std::array<uint8_t, 16> digest() const;
  std::string hex_digest() const;
  std::string display() const override { return hex_digest(); }
  Rc<LibPayload> clone_payload() const override { return make_rc<Md5State>(*this); }
};

class MysqlBuilder : public LibPayload {
 public:
  std::string dsn;
  std::string sql;
  std::vector<Value> bound_values;
  std::vector<std::vector<Value>> bound_rows;
  uint64_t batch_size = 0;  // 0: the module's default
  uint64_t workers = 0;     // 0: the module's default
  bool equals(const LibPayload& other) const override;
  Rc<LibPayload> clone_payload() const override { return make_rc<MysqlBuilder>(*this); }
};

class MysqlTransactionPayload : public LibPayload {
 public:
  std::string sql;
  std::vector<Value> bound_values;
  Rc<RcObject> state;  // shared transaction state, owned by the mysql module
  bool equals(const LibPayload& other) const override;
  Rc<LibPayload> clone_payload() const override { return make_rc<MysqlTransactionPayload>(*this); }
};

// The child and the output readers of a Process value: one record shared by
// every copy of the value, filled in by the process module.
struct ProcessSlot final : RcObject {
  Rc<RcObject> state;  // the module's record; null until a child was started
};

class ProcessPayload : public LibPayload {
 public:
  std::optional<uint64_t> pipe_limit;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // this value's own variables, in order
  std::optional<std::string> current_dir;
  std::optional<std::string> stdin_text;
  Rc<ProcessSlot> child_slot = make_rc<ProcessSlot>();  // shared by every copy
  bool env_clear = false;
  bool inherit_stdio = false;
  bool null_stdio = false;
  bool window_hidden = true;
  bool equals(const LibPayload& other) const override;
  Rc<LibPayload> clone_payload() const override { return make_rc<ProcessPayload>(*this); }
};

// One part of a multipart body: a text, or a file read when the request is sent.
struct ReqwestPart {
  bool is_file = false;
  std::string text;  // the text, or the file's path
  std::optional<std::string> file_name;
  std::optional<std::string> mime;
  bool operator==(const ReqwestPart&) const = default;
};

enum class ReqwestBodyKind : uint8_t { None, Text, Json, Form, Multipart };
enum class ReqwestRedirect : uint8_t { Default, None, Limited };

class ReqwestBuilder : public LibPayload {
 public:
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;  // exact names; a set replaces in place
  std::vector<std::pair<std::string, std::string>> query;
  ReqwestBodyKind body_kind = ReqwestBodyKind::None;
  std::string body_text;  // Text, or Json as its compact JSON text
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<std::pair<std::string, ReqwestPart>> multipart;
  std::optional<uint64_t> timeout_ms;
  ReqwestRedirect redirect = ReqwestRedirect::Default;
  uint64_t redirect_limit = 0;
  std::optional<std::string> proxy;
  bool cookie_store = false;
  bool equals(const LibPayload& other) const override;
  Rc<LibPayload> clone_payload() const override { return make_rc<ReqwestBuilder>(*this); }
};

// WebServer, TcpServer, TcpClient, UdpSocket, WsServer, WsSocket: a text and
// the number of the network registry entry. Every copy of a value shares the
// cell, so a connection the script opened itself carries `release`, which
// closes the entry when the last copy goes (a no-op once closed; it must not
// throw). Handles the event loop or a listen made have none: what they name
// belongs to its server or service.
struct NetHandleCell final : RcObject {
  using Release = void (*)(uint64_t id) noexcept;
  NetHandleCell(std::string t, uint64_t i, Release r = nullptr) : text(std::move(t)), id(i), release(r) {}
  NetHandleCell(const NetHandleCell&) = delete;
  NetHandleCell& operator=(const NetHandleCell&) = delete;
  ~NetHandleCell() override {
    if (release) release(id);
  }
  std::string text;
  uint64_t id;
  Release release;
};

// Shared timer state: 0 active, 1 cancelled, 2 finished; held by the
// scheduler, the TimerEntry and every Timer value of the timer.
struct TimerState : ArcObject {
  explicit TimerState(uint64_t n) : number(n) {}
  std::atomic<uint8_t> status{0};
  const uint64_t number;
};

// Iterator states.
struct IterPairs {
  std::vector<std::pair<Value, Value>> items;
  size_t next = 0;
};
struct IterCount {
  int64_t taken = 0;
  int64_t count = 0;
  int64_t current = 0;
  int64_t step = 1;
};
struct IterRange {
  bool has_end = false;
  int64_t end = 0;
  int64_t current = 0;
  int64_t step = 1;
  int64_t index = 0;
  bool finished = false;
  bool descending = false;
};
struct IterBytes {
  Rc<BytesCell> bytes;
  size_t next = 0;
};
// The elements of an array as they were when a loop over it started; the
// key is the position. The loop reads the array where it is and registers a
// watch, which the array's first write fills with a copy of the elements as
// they were (see ArrayCell::Watch): a loop whose body leaves the array alone
// costs no copy. A deep copy of the iterator holds its own elements.
class IterValues {
 public:
  IterValues() noexcept { watch_.has_saved = true; }
  explicit IterValues(Rc<ArrayCell> array) noexcept : array_(std::move(array)), size_(array_->size()) {
    array_->add_watch(watch_);
  }
  // A copy reads the same elements and keeps its own watch on the array.
  IterValues(const IterValues& o) : array_(o.array_), size_(o.size_), next(o.next) {
    watch_.saved = o.watch_.saved;
    watch_.has_saved = o.watch_.has_saved;
    if (watching()) array_->add_watch(watch_);
  }
  IterValues(IterValues&& o) noexcept : array_(o.array_), size_(o.size_), next(o.next) {
    o.stop_watching();
    watch_.saved = std::move(o.watch_.saved);
    watch_.has_saved = o.watch_.has_saved;
    if (watching()) array_->add_watch(watch_);
  }
  IterValues& operator=(const IterValues&) = delete;
  IterValues& operator=(IterValues&&) = delete;
  ~IterValues() { stop_watching(); }

  size_t size() const noexcept { return size_; }
  // Position `i` below size(). Every write to an array announces itself
  // first, so while nothing saved a copy the array still holds at least
  // size() elements; the guard only keeps an unannounced shrink from
  // reading past the storage.
  const Value& at(size_t i) const noexcept {
    if (watch_.has_saved) return watch_.saved[i];
    if (i < array_->items.size()) [[likely]]
      return array_->items[i];
    return missing_element();
  }
  // An element held by the iterator itself (a deep copy fills one this way).
  void push_own(Value v) {
    watch_.saved.push_back(std::move(v));
    size_ = watch_.saved.size();
  }
  void reserve_own(size_t n) { watch_.saved.reserve(n); }
  // At the end of the loop: a later write to the array has nothing to save.
  [[gnu::cold, gnu::noinline]] void finish() noexcept;

 private:
  bool watching() const noexcept { return array_ && !watch_.has_saved; }
  // A watch that got its copy has left the array's list already.
  void stop_watching() noexcept {
    if (watching()) array_->remove_watch(watch_);
  }
  [[gnu::cold]] static const Value& missing_element() noexcept;

  Rc<ArrayCell> array_;
  ArrayCell::Watch watch_;
  size_t size_ = 0;

 public:
  size_t next = 0;
};
using IteratorState = std::variant<IterPairs, IterCount, IterRange, IterBytes, IterValues>;

class IteratorCell final : public RcObject {
 public:
  IteratorCell() = default;
  explicit IteratorCell(IteratorState s) : state(std::move(s)) {}
  template <class State, class... Args>
  explicit IteratorCell(std::in_place_type_t<State> t, Args&&... args) : state(t, std::forward<Args>(args)...) {}
  IteratorState state;
  BorrowFlag borrow;
};

struct BoundMethodCell final : RcObject {
  BoundMethodCell(std::string n, Value r, uint8_t f, uint32_t id = 0)
      : name(std::move(n)), receiver(std::move(r)), flag(f), name_id(id) {}
  std::string name;
  Value receiver;
  uint8_t flag;  // called through `this`
  // The receiver's kind when a finished statement let the receiver go and
  // kept the cell for the next read of the same member (Empty otherwise).
  Kind released_from = Kind::Empty;
  // The field position of `name` in the receiver last time it was called
  // (see InstanceCell::field_hinted).
  mutable uint32_t field_hint = 0;
  // The dispatcher's number for `name`, found when the member was read, so
  // the call switches on it instead of looking the name up again; 0: none.
  uint32_t name_id;
};

// Visited sets of the size estimate, by cell kind.
struct VisitedSets {
  std::unordered_set<const void*> arrays, objects, instances, classes, iterators, var_cells, captures;
};

// ---- hooks filled by upper libraries ---------------------------------------
// Set once at start-up, before any thread other than main runs.
struct ValueHooks {
  // Size estimate of a compiled program (the Chunk behind ProgramFunction and
  // Closure values). Unset: 0.
  uint64_t (*chunk_estimated_size)(const RcObject& chunk) = nullptr;
  // Display of Html, Url and Path values (their `to_string` method); return
  // nullopt when that method fails (the display is then empty). Unset: the
  // value's text.
  std::optional<std::string> (*text_display)(Kind kind, std::string_view text) = nullptr;
};
ValueHooks& value_hooks() noexcept;

// ---- free operations ---------------------------------------------------------
// "&", "|", "^", "<<", ">>"; any other operator text gives Int 0.
Result<Value> integer_bit_op(const Value& left, const Value& right, std::string_view op);
Result<Value> integer_bit_op(const Value& left, const Value& right, BitOp op);

// Display text of a double (shortest round-trip digits, positional).
std::string format_float(double x);
void append_float(std::string& out, double x);

// The type name of an Ffi sub-kind: "Ffi", "FfiLibrary", "FfiPointer", "FfiBuffer".
std::string_view ffi_kind_name(FfiKind k) noexcept;

// Number texts (see the conversion rules): the whole text must match.
std::optional<int64_t> parse_integer_text(std::string_view s) noexcept;
std::optional<double> parse_float_text(std::string_view s) noexcept;

// ---- inline accessors needing complete types ----------------------------------
inline const std::vector<uint8_t>& Value::as_bytes() const noexcept {
  return static_cast<const BytesCell*>(p_.rc)->data;
}
inline Rc<BytesCell> Value::bytes_cell() const noexcept { return Rc<BytesCell>(static_cast<BytesCell*>(p_.rc)); }
inline ArrayCell& Value::as_array() const noexcept { return *static_cast<ArrayCell*>(p_.rc); }
inline Rc<ArrayCell> Value::array_cell() const noexcept { return Rc<ArrayCell>(&as_array()); }
inline ObjectCell& Value::as_object_cell() const noexcept { return *static_cast<ObjectCell*>(p_.rc); }
inline Rc<ObjectCell> Value::object_cell() const noexcept { return Rc<ObjectCell>(&as_object_cell()); }
inline ObjectMap& Value::as_object() const noexcept { return as_object_cell().map; }
inline InstanceCell& Value::as_instance() const noexcept { return *static_cast<InstanceCell*>(p_.rc); }
inline Rc<InstanceCell> Value::instance_cell() const noexcept { return Rc<InstanceCell>(&as_instance()); }
inline ClosureCell& Value::as_closure() const noexcept { return *static_cast<ClosureCell*>(p_.rc); }
inline ClassDef& Value::as_class() const noexcept { return *static_cast<ClassDef*>(p_.rc); }
inline Rc<ClassDef> Value::class_def() const noexcept { return Rc<ClassDef>(&as_class()); }
inline LibPayload& Value::lib_payload() const noexcept { return *static_cast<LibPayload*>(p_.rc); }
inline IteratorCell& Value::as_iterator() const noexcept { return *static_cast<IteratorCell*>(p_.rc); }
inline Rc<IteratorCell> Value::iterator_cell() const noexcept { return Rc<IteratorCell>(&as_iterator()); }
inline uint64_t Value::function_index() const noexcept {
  if (kind_ == Kind::FunctionRef) return p_.u;
  if (kind_ == Kind::ProgramFunction) return aux_;
  return as_closure().function_index;
}
inline RcObject* Value::program() const noexcept {
  if (kind_ == Kind::ProgramFunction) return p_.rc;
  return as_closure().program.get();
}
inline ExtensionFunctionCell& Value::as_extension_function() const noexcept {
  return *static_cast<ExtensionFunctionCell*>(p_.rc);
}
inline const ExtensionObjectHandle& Value::as_ext_object() const noexcept {
  return static_cast<ExtObjectCell*>(p_.rc)->handle;
}
inline RegexCell& Value::as_regex() const noexcept { return *static_cast<RegexCell*>(p_.rc); }
inline DateCell& Value::as_date() const noexcept { return *static_cast<DateCell*>(p_.rc); }
inline NetHandleCell& Value::as_net_handle() const noexcept { return *static_cast<NetHandleCell*>(p_.rc); }
inline TimerState& Value::timer_state() const noexcept { return *static_cast<TimerState*>(p_.arc); }
inline uint64_t Value::timer_number() const noexcept { return timer_state().number; }
inline BoundMethodCell& Value::as_bound_method() const noexcept { return *static_cast<BoundMethodCell*>(p_.rc); }

}  // namespace qx
