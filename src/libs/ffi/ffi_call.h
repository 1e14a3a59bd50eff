#pragma once
// Calling an exported symbol of a loaded library: choosing and caching its
// signature, converting the arguments, the call through libffi, and the
// conversion of its result.
#include <span>
#include <string_view>

#include "libs/ffi/ffi_state.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

// `library` is the FfiLibrary value whose state `lib` is.
Result<Value> ffi_call_symbol(NativeLibrary& lib, const Value& library, std::string_view symbol,
                              std::span<const Value> args);

// The address a ptr parameter `index` (1-based) of `symbol` passes: Null is
// 0, an FfiBuffer its block, an FfiPointer its address while its owner is open.
Result<void*> resolve_ffi_pointer(std::string_view symbol, size_t index, const Value& arg);

}  // namespace qx
