// The ffi module object (load, buffer, close), the methods of FfiBuffer
// values, and the entry that hands a method name on a library to its symbol.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "libs/ffi/ffi_call.h"
#include "libs/ffi/ffi_state.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/bytes_codec.h"
#include "vm/ffi_names.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {
namespace {

std::string num(uint64_t n) { return std::to_string(n); }

// Asks on behalf of the calling instruction, so a refusal is reported at the script's call site.
Result<void, VmError> require_ffi(const LibraryCall& call) {
  return call.vm.require_capability(Capability::Ffi, call.instruction);
}

// ---- the module ---------------------------------------------------------------

Result<std::optional<std::unordered_map<std::string, FfiSignature>>> read_schema(std::span<const Value> args) {
  // Success has two forms: an empty optional means that calls go by inference, while an engaged
  // map, even one with no entries, makes the library strict. A second argument that is present but
  // not an Object is an error.
  if (args.size() < 2) return std::optional<std::unordered_map<std::string, FfiSignature>>();
  const Value& schema = args[1];
  if (!schema.is_object())
    return err("ffi.load() schema must be Object, currently it is " + std::string(schema.type_name()));
  const ObjectMap& map = schema.as_object();
  // Checked before reserve(), so an oversized schema does not cause a large allocation first.
  if (map.size() > kFfiSchemaLimit)
    return err("ffi.load() schema exceeds the limit of " + num(kFfiSchemaLimit) + " entries");
  std::unordered_map<std::string, FfiSignature> out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) {
    // ffi_call_symbol applies the same name check, so a key that could not be called is reported
    // at load time.
    if (std::optional<std::string> problem = check_ffi_symbol_name(name)) return err(std::move(*problem));
    Result<FfiSignature> parsed = parse_ffi_schema_entry(name, value);
    if (!parsed) return err(std::move(parsed).error());
    out.emplace(std::string(name), std::move(parsed).value());
  }
  return std::optional(std::move(out));
}

Result<Value, VmError> module_load(const LibraryCall& call) {
  if (call.vm.web_context)
    return err(call.error("ffi.load() cannot load native dynamic libraries in the web request context"));
  // The path may be replaced below, so the work is done on a copy and the caller's arguments stay
  // as they were.
  std::vector<Value> args(call.args.begin(), call.args.end());
  // A bare file name is left to the loader's own search.
  if (!args.empty() && args[0].is_string() && is_path_like(args[0].as_string()))
    args[0] = Value::string(display_path(call.vm.resolve_script_path(args[0].as_string())));
  QX_TRY_VOID(require_ffi(call));
  if (args.empty() || args.size() > 2) return err(call.error("ffi.load() requires path, optional schema"));
  if (!args[0].is_string())
    return err(call.error("ffi.load() path must be String, currently " + std::string(args[0].type_name())));
  const std::string path(args[0].as_string());
  if (path.empty()) return err(call.error("ffi.load() dynamic library path cannot be empty"));
  // dlopen takes a C string and would cut the path at the NUL, opening a different file from the
  // one named.
  if (path.find('\0') != std::string::npos) return err(call.error("ffi.load() dynamic library path cannot contain NUL"));
  // Parsed before dlopen because loading a library runs its initialisers; a malformed schema fails
  // while no native code has run and no slot is held.
  auto schema = read_schema(args);
  if (!schema) return err(call.error(std::move(schema).error()));
  // From here to the NativeLibrary constructor the slot belongs to this function, so a failure in
  // between has to give it back. Loading the same path twice takes two slots.
  if (!ffi_take_library_slot())
    return err(call.error("FFI can open at most " + num(kFfiLibraryLimit) + " dynamic libraries at once"));
  // With RTLD_LAZY a missing function dependency may surface at its first use instead of here.
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    ffi_release_library_slot();
    const char* e = ::dlerror();
    return err(call.error("Failed to load dynamic library `" + path + "` (linux/x86_64): " +
                          (e ? e : "unknown loader error")));
  }
  // The NativeLibrary now owns both the handle and the slot, and gives them back on close() or
  // destruction.
  return Value::ffi_library(Rc<FfiLibraryState>(new NativeLibrary(handle, std::move(schema).value())));
}

Result<Value, VmError> module_buffer(const LibraryCall& call) {
  if (call.vm.web_context)
    return err(call.error("ffi.buffer() cannot allocate native memory in the web request context"));
  QX_TRY_VOID(require_ffi(call));
  if (call.args.size() != 1) return err(call.error("ffi.buffer() requires a size parameter"));
  const Value& size = call.args[0];
  if (!size.is_int())
    return err(call.error("ffi.buffer() size must be Int, currently " + std::string(size.type_name())));
  // Zero and negative sizes stop here, ahead of the cast: -1 would become 18446744073709551615,
  // and ffi_allocate_buffer expects a size above zero.
  if (size.as_int() <= 0) return err(call.error("ffi.buffer() size must be greater than 0"));
  auto limit = bytes_limit();
  if (!limit) return err(call.error(std::move(limit).error()));
  const auto n = static_cast<uint64_t>(size.as_int());
  // This bounds a single buffer; the limits on the number of live buffers and their total bytes
  // are applied in ffi_allocate_buffer.
  if (n > *limit) return err(call.error("ffi.buffer() size " + num(n) + " exceeds QX_BYTES_LIMIT " + num(*limit)));
  auto buffer = ffi_allocate_buffer(n);
  if (!buffer) return err(call.error(std::move(buffer).error()));
  return Value::ffi_buffer(std::move(buffer).value());
}

// True means that this call closed the target, false that it was closed before. No capability is
// requested here.
Result<Value, VmError> module_close(const LibraryCall& call) {
  if (call.args.size() != 1) return err(call.error("ffi.close() requires a FfiLibrary or FfiBuffer argument"));
  const Value& target = call.args[0];
  const bool library = target.is(Kind::Ffi) && target.ffi_kind() == FfiKind::Library;
  const bool buffer = target.is(Kind::Ffi) && target.ffi_kind() == FfiKind::Buffer;
  if (!library && !buffer)
    return err(call.error("ffi.close() only supports FfiLibrary or FfiBuffer, currently " +
                          std::string(target.type_name())));
  if (buffer) return Value::boolean(static_cast<NativeBuffer*>(target.ffi_state())->release());
  auto* lib = static_cast<NativeLibrary*>(target.ffi_state());
  // NativeLibrary::close() has no such test itself, and a second run would release another slot
  // and unload a null handle. After a failed unload the library still counts as closed, so a retry
  // returns false.
  if (lib->closed) return Value::boolean(false);
  if (std::optional<std::string> problem = lib->close()) return err(call.error(std::move(*problem)));
  return Value::boolean(true);
}

// ---- buffers --------------------------------------------------------------------

struct BufferCall {
  // Holds references only, so a BufferCall must not outlive the method call it was made for.
  const LibraryCall& call;
  NativeBuffer& buffer;
  const Value& receiver;

  std::string method() const { return "FfiBuffer." + std::string(call.name) + "()"; }
  // Both bounds are inclusive.
  Result<void, VmError> arity(size_t min, size_t max) const {
    const size_t n = call.args.size();
    if (n >= min && n <= max) return {};
    return err(call.error(method() + " expects " + num(min) + "..=" + num(max) + " arguments, but received " + num(n)));
  }
  // Optional integer argument `i`: absent gives `fallback`.
  Result<uint64_t, VmError> int_arg(size_t i, uint64_t fallback) const {
    // Only a missing trailing argument takes the fallback; a Null passed explicitly fails the Int
    // check.
    if (i >= call.args.size()) return fallback;
    const Value& v = call.args[i];
    if (!v.is_int()) return err(call.error(method() + " parameter must be Int, currently " + std::string(v.type_name())));
    // The result is therefore at most 2^63 - 1, which the range checks of the callers rely on.
    if (v.as_int() < 0) return err(call.error(method() + " parameter must be non-negative Int"));
    return static_cast<uint64_t>(v.as_int());
  }
};

// Offsets are compared with the length before anything is added to them, so
// no range check can wrap around.
Result<Value, VmError> buffer_len(const BufferCall& b) {
  QX_TRY_VOID(b.arity(0, 0));
  // This is the size the script asked for, not the rounded allocation: a buffer of 20 bytes
  // reports 20, although 32 are accounted.
  return Value::integer(static_cast<int64_t>(b.buffer.length()));
}

Result<Value, VmError> buffer_ptr(const BufferCall& b) {
  QX_TRY_VOID(b.arity(0, 1));
  QX_TRY(offset, b.int_arg(0, 0));
  const uint64_t len = b.buffer.length();
  // An offset equal to the length is allowed and gives the one-past-the-end address, which
  // pointer_result also counts as part of the buffer.
  if (offset > len)
    return err(b.call.error("FfiBuffer.ptr() offset " + num(offset) + " is outside the valid range 0..=" + num(len)));
  auto state = Rc<FfiPointerState>(new FfiPointerState());
  state->address = reinterpret_cast<uintptr_t>(b.buffer.block()) + offset;
  // Owning the buffer's state keeps that object alive, but not its block: after ffi.close() the
  // pointer still exists and is refused when passed to a function. It carries no length, so native
  // code is not told where the buffer ends.
  state->owner = Rc<RcObject>(b.receiver.ffi_state());
  return Value::ffi_pointer(std::move(state));
}

Result<Value, VmError> buffer_write(const BufferCall& b) {
  QX_TRY_VOID(b.arity(1, 2));
  const Value& data = b.call.args[0];
  if (!data.is_bytes())
    return err(b.call.error("FfiBuffer.write() data must be Bytes, currently " + std::string(data.type_name())));
  QX_TRY(offset, b.int_arg(1, 0));
  const std::vector<uint8_t>& bytes = data.as_bytes();
  const uint64_t len = b.buffer.length();
  // The first test guards the subtraction in the second. With length 16, offset 12 leaves 4 bytes,
  // so 5 are refused; offset 17 stops at the first test, before 16 - 17 could wrap. Nothing is
  // written on failure.
  if (offset > len || bytes.size() > len - offset) {
    // offset < 2^63 and a Bytes value is far below 2^63: the end cannot wrap.
    return err(b.call.error("FfiBuffer.write() range " + num(offset) + ".." + num(offset + bytes.size()) +
                            " exceeds the Buffer length " + num(len)));
  }
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(b.buffer.block() + offset, bytes.data(), bytes.size());
  return Value::integer(static_cast<int64_t>(bytes.size()));
}

Result<Value, VmError> buffer_to_bytes(const BufferCall& b) {
  QX_TRY_VOID(b.arity(0, 2));
  QX_TRY(offset, b.int_arg(0, 0));
  const uint64_t len = b.buffer.length();
  if (offset > len)
    return err(b.call.error("FfiBuffer.to_bytes() offset " + num(offset) + " exceeds the Buffer length " + num(len)));
  // The default is everything after the offset, so the offset must have been checked first or len
  // - offset could wrap.
  QX_TRY(count, b.int_arg(1, len - offset));
  if (count > len - offset) return err(b.call.error("FfiBuffer.to_bytes() offset and length exceed the Buffer range"));
  const uint8_t* start = b.buffer.block() + offset;
  // The bytes are copied, so later writes to the buffer do not show in the returned value.
  return Value::bytes(std::vector<uint8_t>(start, start + count));
}

Result<Value, VmError> buffer_to_string(const BufferCall& b) {
  QX_TRY_VOID(b.arity(0, 1));
  QX_TRY(offset, b.int_arg(0, 0));
  const uint64_t len = b.buffer.length();
  if (offset > len)
    return err(b.call.error("FfiBuffer.to_string() offset " + num(offset) + " exceeds Buffer length " + num(len)));
  const auto* start = reinterpret_cast<const char*>(b.buffer.block() + offset);
  // The search is bounded by the length, so text that fills the buffer without a NUL is an error,
  // as is an offset equal to the length. A fresh buffer is zeroed and gives an empty string.
  const void* nul = std::memchr(start, 0, len - offset);
  if (!nul)
    return err(b.call.error("FfiBuffer.to_string(): no NUL terminator was found within the visible buffer range"));
  const std::string_view text(start, static_cast<size_t>(static_cast<const char*>(nul) - start));
  // Text that is not valid UTF-8 gives Null instead of an error, just as a cstr result does in
  // convert_result.
  return utf8_valid(text) ? Value::string(text) : Value::null();
}

using BufferMethod = Result<Value, VmError> (*)(const BufferCall&);

Result<Value, VmError> buffer_method(const LibraryCall& call) {
  auto& buffer = *static_cast<NativeBuffer*>(call.receiver.ffi_state());
  // release() clears the block and sets `closed` together, so past this test the methods can use
  // block() without checking for null.
  if (buffer.closed) return err(call.error("FFI Buffer has been closed"));
  static constexpr std::pair<std::string_view, BufferMethod> kMethods[] = {
      {"len", buffer_len},           {"ptr", buffer_ptr},
      {"write", buffer_write},       {"to_bytes", buffer_to_bytes},
      {"to_string", buffer_to_string},
  };
  // The table is searched in order; a new method needs an entry here and a function taking a
  // BufferCall.
  for (const auto& [name, fn] : kMethods)
    if (name == call.name) return fn(BufferCall{call, buffer, call.receiver});
  if (call.name == "to_wstring") return err(call.error("FfiBuffer.to_wstring() only supports Windows targets"));
  return err(call.no_method("FfiBuffer"));
}

// ---- the entry ----------------------------------------------------------------

Result<Value, VmError> ffi_entry(const LibraryCall& call) {
  const FfiKind kind = call.receiver.ffi_kind();
  if (kind == FfiKind::Module) {
    if (call.name == "load") return module_load(call);
    if (call.name == "buffer") return module_buffer(call);
    if (call.name == "close") return module_close(call);
    return Value();
  }
  // Pointers are opaque to scripts: they can be passed as arguments but have no methods.
  if (kind == FfiKind::Pointer)
    return err(call.error("FfiPointer does not support calling `" + std::string(call.name) + "`"));
  if (call.vm.web_context)
    return err(call.error("FFI dynamic library function `" + std::string(call.name) +
                          "` cannot be called in the web request context"));
  // Requested on each buffer method and library call, not just at load, so holding a library value
  // is not enough to call into it.
  QX_TRY_VOID(require_ffi(call));
  if (kind == FfiKind::Buffer) return buffer_method(call);
  // The kind left over is taken to be Library and the cast is unchecked, so a new FfiKind needs
  // its own branch above.
  auto& lib = *static_cast<NativeLibrary*>(call.receiver.ffi_state());
  // The method name is the symbol name, with nothing reserved: lib.close() looks for an export
  // called `close`, while ffi.close(lib) unloads the library.
  Result<Value> r = ffi_call_symbol(lib, call.receiver, call.name, call.args);
  if (r) [[likely]] return std::move(r).value();
  return err(call.error(std::move(r).error()));
}

}  // namespace

// One handler serves the whole Kind::Ffi, which is why ffi_entry has to tell the module, pointers,
// buffers and libraries apart itself.
void register_ffi_module() { register_library_method(Kind::Ffi, &ffi_entry); }

}  // namespace qx
