/*
 * Carries one native call from script values to a script result. ffi_call_symbol looks for the
 * symbol in the library's function cache; on a miss, prepare_function settles the parameter types
 * from the strict schema or from the arguments at hand, finds the address and prepares the libffi
 * interface. invoke then converts the arguments into slots, makes the call and passes the raw
 * result to convert_result. Copied strings live as long as invoke runs, while a returned pointer
 * gets an owner that decides later whether it may still be passed as an argument.
 */
#include "libs/ffi/ffi_call.h"

#include <dlfcn.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "value/utf8.h"
#include "vm/bytes_codec.h"
#include "vm/ffi_names.h"

namespace qx {
namespace {

std::string sym(std::string_view symbol) { return "FFI symbol `" + std::string(symbol) + "`"; }

// The descriptors are static objects of libffi, so a cached interface can go on pointing at them.
// Isize and Usize are taken as 64 bits wide, and Cstr travels as a plain pointer.
ffi_type* ffi_type_descriptor(FfiType t) noexcept {
  switch (t) {
    case FfiType::Void: return &ffi_type_void;
    case FfiType::I8: return &ffi_type_sint8;
    case FfiType::I16: return &ffi_type_sint16;
    case FfiType::I32: return &ffi_type_sint32;
    case FfiType::I64:
    case FfiType::Isize: return &ffi_type_sint64;
    case FfiType::U8: return &ffi_type_uint8;
    case FfiType::U16: return &ffi_type_uint16;
    case FfiType::U32: return &ffi_type_uint32;
    case FfiType::U64:
    case FfiType::Usize: return &ffi_type_uint64;
    case FfiType::F32: return &ffi_type_float;
    case FfiType::F64: return &ffi_type_double;
    case FfiType::Ptr:
    case FfiType::Cstr: return &ffi_type_pointer;
  }
  return &ffi_type_void;
}

std::string count_error(std::string_view symbol, size_t expected, size_t received) {
  return sym(symbol) + " expects " + std::to_string(expected) + " arguments, but received " +
         std::to_string(received);
}

// The cstr copies of one call; they live until the call has returned. Room
// for every argument is reserved at the first, so none moves.
class CallTemporaries {
 public:
  explicit CallTemporaries(size_t capacity) : capacity_(capacity) {}
  const char* keep(std::string_view text) {
    // A growing vector would move its strings, and short text stored inside the std::string object
    // itself would change address, leaving earlier slots dangling. The capacity is the argument
    // count, and an argument is kept at most once.
    if (strings_.empty()) strings_.reserve(capacity_);
    strings_.emplace_back(text);
    return strings_.back().c_str();
  }
  // Whether `address` lies inside a copy, its NUL included.
  bool holds(uintptr_t address) const noexcept {
    for (const std::string& s : strings_) {
      const auto start = reinterpret_cast<uintptr_t>(s.data());
      if (address >= start && address <= start + s.size()) return true;
    }
    return false;
  }

 private:
  size_t capacity_;
  std::vector<std::string> strings_;
};

Result<const char*> encode_ffi_string(std::string_view symbol, size_t index, const Value& arg,
                                      CallTemporaries& temps) {
  if (arg.is_null()) return static_cast<const char*>(nullptr);
  if (!arg.is_string()) return err(ffi_param_type_error(symbol, index, FfiType::Cstr, arg));
  const std::string_view text = arg.as_string();
  // C code would stop reading at an inner NUL and see a shortened string, so such text is refused.
  if (text.find('\0') != std::string_view::npos)
    return err(sym(symbol) + " cstr parameter " + std::to_string(index) + " cannot contain an internal NUL");
  QX_TRY(limit, bytes_limit());
  if (text.size() > limit)
    return err(sym(symbol) + " parameter " + std::to_string(index) + " (cstr) encodes to " +
               std::to_string(text.size()) + " bytes, exceeding QX_BYTES_LIMIT " + std::to_string(limit));
  return temps.keep(text);
}

// One argument of a cached or just prepared function.
Result<FfiScalar> convert_argument(const FfiFunction& f, std::string_view symbol, size_t i, const Value& arg,
                                   CallTemporaries& temps) {
  const size_t index = i + 1;
  const FfiType type = f.params[i];
  FfiScalar out{};
  // Inferred parameters are only I32 or Ptr, and they are checked here so that a mismatch is
  // reported as a conflict with the first call.
  if (f.inferred) {
    if (type == FfiType::I32) {
      if (!arg.is_int()) return err(ffi_inference_error(symbol, index, arg, "the parameter was locked as i32 by the first call"));
      // Without this test 2147483648 would be narrowed to -2147483648 and passed on without an
      // error.
      if (arg.as_int() < INT32_MIN || arg.as_int() > INT32_MAX)
        return err(ffi_inference_error(symbol, index, arg,
                                       "The parameter is locked as i32, but the current Int is out of i32 range"));
      out.i32 = static_cast<int32_t>(arg.as_int());
      return out;
    }
    // resolve_ffi_pointer would refuse other kinds as well, but its message could not mention the
    // lock.
    if (!arg.is_null() && !(arg.is(Kind::Ffi) && (arg.ffi_kind() == FfiKind::Pointer || arg.ffi_kind() == FfiKind::Buffer)))
      return err(ffi_inference_error(
          symbol, index, arg,
          "the parameter was locked as ptr by the first call; only null, FfiPointer, or FfiBuffer is allowed"));
    QX_TRY(p, resolve_ffi_pointer(symbol, index, arg));
    out.ptr = p;
    return out;
  }
  if (type == FfiType::Ptr) {
    QX_TRY(p, resolve_ffi_pointer(symbol, index, arg));
    out.ptr = p;
    return out;
  }
  if (type == FfiType::Cstr) {
    QX_TRY(s, encode_ffi_string(symbol, index, arg, temps));
    out.ptr = const_cast<char*>(s);
    return out;
  }
  return ffi_scalar_argument(symbol, index, type, arg);
}

// The owner of a returned address: a buffer argument holding it, else the
// owner of a pointer argument with exactly that address, else the library.
Result<Value> pointer_result(std::string_view symbol, uintptr_t address, std::span<const Value> args,
                             const CallTemporaries& temps, const Value& library) {
  if (address == 0) return Value::null();
  auto state = Rc<FfiPointerState>(new FfiPointerState());
  state->address = address;
  for (const Value& a : args) {
    if (!a.is(Kind::Ffi) || a.ffi_kind() != FfiKind::Buffer) continue;
    const auto* b = static_cast<const NativeBuffer*>(a.ffi_state());
    const auto start = reinterpret_cast<uintptr_t>(b->block());
    // The end is inclusive: a 16-byte block at 0x1000 owns 0x1000 to 0x1010, because C functions
    // often return a one-past-the-end pointer and FfiBuffer.ptr() accepts that offset too. A
    // closed buffer has no block and is passed over.
    if (b->block() && address >= start && address <= start + b->length()) {
      state->owner = Rc<RcObject>(a.ffi_state());
      return Value::ffi_pointer(std::move(state));
    }
  }
  for (const Value& a : args) {
    if (!a.is(Kind::Ffi) || a.ffi_kind() != FfiKind::Pointer) continue;
    const auto* p = static_cast<const FfiPointerState*>(a.ffi_state());
    if (p->address == address) {
      // The new pointer shares the owner of the argument instead of owning through the argument,
      // so chains of pointers do not build up.
      state->owner = p->owner;
      return Value::ffi_pointer(std::move(state));
    }
  }
  if (temps.holds(address))
    return err("ptr return value of " + sym(symbol) +
               " points into a temporary string owned by this call; the address is invalid once the call completes");
  // An address of unknown origin, such as memory the function allocated itself, is tied to the
  // library: once that is closed, resolve_ffi_pointer refuses the pointer.
  state->owner = Rc<RcObject>(library.ffi_state());
  return Value::ffi_pointer(std::move(state));
}

Result<Value> convert_result(const FfiFunction& f, std::string_view symbol, const FfiScalar& r,
                             std::span<const Value> args, const CallTemporaries& temps, const Value& library) {
  switch (f.ret) {
    case FfiType::Void: return Value();
    case FfiType::I8: return Value::integer(r.i8);
    case FfiType::I16: return Value::integer(r.i16);
    case FfiType::I32: return Value::integer(r.i32);
    case FfiType::U8: return Value::integer(r.u8);
    case FfiType::U16: return Value::integer(r.u16);
    case FfiType::U32: return Value::integer(r.u32);
    case FfiType::I64:
    case FfiType::Isize: return Value::integer(r.i64);
    case FfiType::U64:
    case FfiType::Usize:
      // The native function has already run when this check fails, so its side effects stand. A
      // u64 of 18446744073709551615 is refused instead of turning into the Int -1.
      if (r.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return err(std::string(f.ret == FfiType::U64 ? "u64" : "usize") + " return value of " + sym(symbol) +
                   " cannot be represented as a QX Int");
      return Value::integer(static_cast<int64_t>(r.u64));
    case FfiType::F32: return Value::floating(r.f32);
    case FfiType::F64: return Value::floating(r.f64);
    case FfiType::Ptr: return pointer_result(symbol, reinterpret_cast<uintptr_t>(r.ptr), args, temps, library);
    case FfiType::Cstr: {
      if (!r.ptr) return Value::null();
      QX_TRY(limit, bytes_limit());
      const auto* text = static_cast<const char*>(r.ptr);
      // The scan reads at most `limit` bytes, and the NUL must be among them: with a limit of 8,
      // seven characters pass and eight fail. A cstr argument of exactly `limit` bytes is
      // accepted, since its NUL is not counted.
      const size_t n = ::strnlen(text, limit);
      if (n == limit)
        return err(sym(symbol) + " returned a cstr with no NUL terminator within QX_BYTES_LIMIT " +
                   std::to_string(limit));
      const std::string_view s(text, n);
      return utf8_valid(s) ? Value::string(s) : Value::null();
    }
  }
  return Value();
}

Result<Value> invoke(const FfiFunction& f, std::string_view symbol, std::span<const Value> args,
                     const Value& library) {
  // libffi reads the arguments through `values`, whose entries point into `slots`, so both arrays
  // must last until the call returns. The loop finishes before native code starts, so an argument
  // that fails to convert means no call is made. The caller has made sure that args.size() equals
  // f.count.
  FfiScalar slots[kFfiMaxParams];
  void* values[kFfiMaxParams];
  CallTemporaries temps(args.size());
  for (size_t i = 0; i < f.count; ++i) {
    QX_TRY(s, convert_argument(f, symbol, i, args[i], temps));
    slots[i] = s;
    values[i] = &slots[i];
  }
  FfiScalar r{};
  r.u64 = 0;
  ::ffi_call(const_cast<ffi_cif*>(&f.cif), FFI_FN(f.address), &r, values);
  return convert_result(f, symbol, r, args, temps, library);
}

// libffi stores the pointer to arg_types instead of copying the list. The prepared interface
// therefore holds only while `f` stays at its address, and a copied FfiFunction must be prepared
// again.
Result<void> prepare_interface(FfiFunction& f, std::string_view symbol) {
  for (size_t i = 0; i < f.count; ++i) f.arg_types[i] = ffi_type_descriptor(f.params[i]);
  if (::ffi_prep_cif(&f.cif, FFI_DEFAULT_ABI, f.count, ffi_type_descriptor(f.ret), f.arg_types.data()) != FFI_OK)
    return err("The call interface of " + sym(symbol) + " cannot be prepared");
  return {};
}

// Steps 4 to 6 of a symbol not yet cached: signature, address, interface.
Result<void> prepare_function(NativeLibrary& lib, std::string_view symbol, std::span<const Value> args,
                              FfiFunction& f) {
  const FfiSignature* declared = nullptr;
  if (lib.signatures) {
    const auto it = lib.signatures->find(std::string(symbol));
    // An engaged but empty schema ends up here for any symbol, unlike a library loaded without
    // one.
    if (it == lib.signatures->end())
      return err("Strict schema does not declare the export symbol `" + std::string(symbol) +
                 "`, the current mode will not fall back to declaration-free calling");
    declared = &it->second;
  }
  if (declared && declared->params) {
    if (declared->params->size() != args.size()) return err(count_error(symbol, declared->params->size(), args.size()));
    for (size_t i = 0; i < args.size(); ++i) f.params[i] = (*declared->params)[i];
  } else {
    // Reached without a schema, and also for an entry that declares no params; such an entry still
    // supplies the return type below.
    QX_TRY(kinds, infer_ffi_signature(symbol, args));
    for (size_t i = 0; i < kinds.size(); ++i) f.params[i] = kinds[i] == FfiInferred::I32 ? FfiType::I32 : FfiType::Ptr;
    f.inferred = true;
  }
  f.count = static_cast<uint8_t>(args.size());
  // Without a declaration the result is read as a 32-bit integer, so a function returning a
  // pointer or a double needs a schema entry.
  f.ret = declared ? declared->ret : FfiType::I32;
  // Tested before the native function runs, so a full cache refuses a new symbol outright. Nothing
  // is evicted: 256 cached symbols keep working and the 257th fails until the library is closed
  // and loaded again.
  if (lib.functions.size() >= kFfiFunctionCacheLimit)
    return err("FFI function cache for one dynamic library exceeds the limit of " +
               std::to_string(kFfiFunctionCacheLimit) + " entries");
  // dlsym needs a terminated name, which a string_view does not promise. The dlerror() call before
  // the lookup drops any older message, so the text read after a null result belongs to this
  // symbol.
  const std::string name(symbol);
  ::dlerror();
  f.address = ::dlsym(lib.handle(), name.c_str());
  if (!f.address) {
    const char* e = ::dlerror();
    return err("The export symbol `" + name + "` cannot be found in the dynamic library: " +
               (e ? e : "the symbol's address is null"));
  }
  return prepare_interface(f, symbol);
}

}  // namespace

Result<void*> resolve_ffi_pointer(std::string_view symbol, size_t index, const Value& arg) {
  if (arg.is_null()) return static_cast<void*>(nullptr);
  if (arg.is(Kind::Ffi) && arg.ffi_kind() == FfiKind::Pointer) {
    const auto* p = static_cast<const FfiPointerState*>(arg.ffi_state());
    // An FfiPointer can outlive the memory it names; closing its buffer or library makes it fail
    // here before native code sees the address.
    if (!ffi_owner_open(*p))
      return err(sym(symbol) + " parameter " + std::to_string(index) + " refers to an invalid FfiPointer");
    return reinterpret_cast<void*>(static_cast<uintptr_t>(p->address));
  }
  if (arg.is(Kind::Ffi) && arg.ffi_kind() == FfiKind::Buffer) {
    const auto* b = static_cast<const NativeBuffer*>(arg.ffi_state());
    if (b->closed || !b->block()) return err(std::string("FFI Buffer has been closed"));
    return static_cast<void*>(b->block());
  }
  return err(ffi_param_type_error(symbol, index, FfiType::Ptr, arg));
}

Result<Value> ffi_call_symbol(NativeLibrary& lib, const Value& library, std::string_view symbol,
                              std::span<const Value> args) {
  if (std::optional<std::string> problem = check_ffi_symbol_name(symbol)) return err(std::move(*problem));
  if (lib.closed) return err(std::string("FFI dynamic library has been closed"));
  // The cache has a transparent hash, so a hit is found by string_view without building a
  // std::string.
  if (const auto it = lib.functions.find(symbol); it != lib.functions.end()) [[likely]] {
    const FfiFunction& f = it->second;
    // The argument count is fixed by the first successful call, even when it was inferred: after
    // lib.f(1, 2), a call with three arguments is an error.
    if (f.count != args.size()) return err(count_error(symbol, f.count, args.size()));
    return invoke(f, symbol, args, library);
  }
  FfiFunction f;
  QX_TRY_VOID(prepare_function(lib, symbol, args, f));
  // An error from converting the result also returns here, so the symbol stays uncached although
  // its function has run, and the next call infers the types afresh.
  QX_TRY(result, invoke(f, symbol, args, library));
  // Cached only now, so a failed first call fixes nothing; the copy gets a
  // call interface over its own argument list.
  FfiFunction& kept = lib.functions.emplace(std::string(symbol), f).first->second;
  QX_TRY_VOID(prepare_interface(kept, symbol));
  return result;
}

}  // namespace qx
