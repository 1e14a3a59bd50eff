// The ffi module through the dispatcher, on the fixture library: the counts
// that loads, buffers and closes move (and that failures leave alone), the
// cache, and the refusals of a machine serving a web request.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/ffi/ffi_state.h"
#include "libs/library_test.h"
#include "vm/vm.h"
#include "vm/web_response.h"

namespace qx {
namespace {

// The module value is the receiver for `load`, `buffer` and `close`. What the first two return are
// values with methods of their own, so library functions and buffer methods are called on those
// values instead.
const Value kFfi = Value::ffi_module();

Value fixture() { return Value::string(QX_TEST_FFI_LIB); }

// Takes the list by value so that each value can be moved into the map instead of copied; a braced
// list of pairs at the call site is enough.
Value object(std::vector<std::pair<std::string, Value>> fields) {
  ObjectMap map;
  for (auto& [k, v] : fields) map.insert(k, std::move(v));
  return Value::object_from_map(std::move(map));
}

// The check is an EXPECT, so a failed call is reported with its message but the test runs on with
// whatever value the outcome carries.
Value must(libtest::CallOutcome out) {
  EXPECT_TRUE(out.ok) << out.message;
  return out.value;
}

TEST(FfiModule, BufferAccountsRoundedBytesAndCloseReturnsThemOnce) {
  Vm vm;
  // ffi_counts() takes no machine, so the counts are shared beyond this Vm. Every check is
  // therefore made relative to a snapshot and not against absolute numbers.
  const FfiCounts before = ffi_counts();
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(1)}));
  // The length is the one asked for, while the byte counter below moves by the rounded size.
  EXPECT_EQ(libtest::call_text(vm, b, "len"), "1");
  EXPECT_EQ(ffi_counts().buffers, before.buffers + 1);
  // Sizes are accounted in steps of 16: 1 byte counts as 16, and the 17 bytes below count as 32,
  // so both together add 48.
  EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes + 16);
  Value b17 = must(libtest::call(vm, kFfi, "buffer", {Value::integer(17)}));
  EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes + 16 + 32);
  // The block is 16-aligned.
  Value p = must(libtest::call(vm, b17, "ptr"));
  // Looks at the raw address held in the pointer's state, since the alignment of the block shows
  // nowhere in the script-level results.
  EXPECT_EQ(static_cast<const FfiPointerState*>(p.ffi_state())->address % 16, 0u);

  // The first close gives the 16 bytes back at once although `b` still holds the value. The second
  // answers false and must not subtract again: 48 - 16 leaves the 32 checked below.
  EXPECT_EQ(libtest::call_text(vm, kFfi, "close", {b}), "true");
  EXPECT_EQ(libtest::call_text(vm, kFfi, "close", {b}), "false");
  EXPECT_EQ(ffi_counts().buffers, before.buffers + 1);
  EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes + 32);
  // The last drop frees the other, also while a pointer into it was alive.
  b17 = Value();
  // The pointer `p` still keeps the block alive here, so dropping the buffer value alone changes
  // no count.
  EXPECT_EQ(ffi_counts().buffers, before.buffers + 1);
  p = Value();
  EXPECT_EQ(ffi_counts().buffers, before.buffers);
  EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes);
}

TEST(FfiModule, FailedLoadsBuffersAndCallsMoveNoCounter) {
  Vm vm;
  const FfiCounts before = ffi_counts();
  // Each row fails for a different reason: a missing file, an unfinished signature, a schema that
  // is no object, no path at all, a size of zero, a size of 2^24 + 1, and a Float size even though
  // 8.0 is a whole number.
  const std::vector<std::pair<std::string, std::vector<Value>>> failing = {
      {"load", {Value::string("/nonexistent/libnothing.so")}},
      {"load", {fixture(), object({{"f", Value::string("i32(")}})}},
      {"load", {fixture(), Value::integer(1)}},
      {"load", {}},
      {"buffer", {Value::integer(0)}},
      {"buffer", {Value::integer(16777217)}},
      {"buffer", {Value::floating(8)}},
  };
  for (const auto& [method, args] : failing) {
    // The counts are compared after each row and not once at the end, so a row that keeps a slot
    // or some bytes is named in the output.
    EXPECT_FALSE(libtest::call(vm, kFfi, method, args).ok) << method;
    EXPECT_EQ(ffi_counts().open_libraries, before.open_libraries) << method;
    EXPECT_EQ(ffi_counts().buffers, before.buffers) << method;
    EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes) << method;
  }

  Value lib = must(libtest::call(vm, kFfi, "load", {fixture()}));
  EXPECT_EQ(ffi_counts().open_libraries, before.open_libraries + 1);
  libtest::CallOutcome missing = libtest::call(vm, lib, "no_such_symbol", {});
  // A fatal check, because the message examined next means something only for a failed call.
  ASSERT_FALSE(missing.ok);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // text after the colon is left open.
  EXPECT_EQ(missing.message.rfind("The export symbol `no_such_symbol` cannot be found in the dynamic library: ", 0), 0u)
      << missing.message;
  EXPECT_NE(missing.message.find("no_such_symbol"), std::string::npos);
  // A failed symbol lookup leaves the library loaded, so it can still be used for other symbols.
  EXPECT_EQ(ffi_counts().open_libraries, before.open_libraries + 1);
  // Dropping the last value of an open library unloads it.
  lib = Value();
  EXPECT_EQ(ffi_counts().open_libraries, before.open_libraries);
}

TEST(FfiModule, AFailedFirstCallFixesNoSignature) {
  Vm vm;
  Value lib = must(libtest::call(vm, kFfi, "load", {fixture()}));
  // The first call fails at inference, the second at a dead pointer: neither
  // is cached, so the third may still choose its own kinds.
  EXPECT_FALSE(libtest::call(vm, lib, "add", {Value::floating(1.5), Value::integer(1)}).ok);
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(4)}));
  // The pointer is taken while the buffer is open and kept across the close, which is the way to
  // get a pointer value whose memory is gone.
  Value dead = must(libtest::call(vm, b, "ptr"));
  must(libtest::call(vm, kFfi, "close", {b}));
  // A pointer can stand for parameter 1 as far as its kind goes; the call fails only because the
  // pointer is dead, and that must not lock the parameter as ptr.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {dead, Value::integer(1)}),
            "ERROR: FFI symbol `add` parameter 1 refers to an invalid FfiPointer");
  // The first call to succeed fixes both parameters as i32, and the calls that follow are held to
  // that.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(40), Value::integer(2)}), "42");
  // Both arguments fit i32, so the call goes through. The sum 2147483648 does not fit the 32-bit
  // result and comes back as -2147483648.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(1), Value::integer(2147483647)}), "-2147483648");
  // One past the largest i32 is refused, not cut down to 32 bits, and the message speaks of a
  // locked parameter because the kinds are settled by now.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(1), Value::integer(2147483648)}),
            "ERROR: FFI symbol `add` parameter 2 (Int) cannot be inferred safely: The parameter is locked as i32, but "
            "the current Int is out of i32 range; provide a full signature matching the native prototype");
  // The number of arguments is fixed by the first successful call along with their kinds.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(1)}),
            "ERROR: FFI symbol `add` expects 2 arguments, but received 1");
  must(libtest::call(vm, kFfi, "close", {lib}));
}

TEST(FfiModule, ReturnedPointersBelongToTheBufferTheyPointInto) {
  Vm vm;
  // The schema declares `offset` as returning ptr, so its results arrive as pointer values whose
  // owner can be examined.
  Value lib = must(libtest::call(vm, kFfi, "load",
                                 {fixture(), object({{"offset", Value::string("ptr(ptr,i32)")},
                                                     {"read_int", Value::string("i32(ptr)")}})}));
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(8)}));
  // On a little-endian machine these bytes are two 32-bit integers, 7 at offset 0 and 9 at offset
  // 4.
  must(libtest::call(vm, b, "write", {Value::bytes({7, 0, 0, 0, 9, 0, 0, 0})}));
  // For a buffer of 8 bytes the owned range is 0 to 8 inclusive: offset 8 is the one-past-the-end
  // address that C allows, and 9 is the first address that no longer belongs to the buffer.
  const struct {
    int offset;
    bool buffer_owned;
  } rows[] = {{0, true}, {4, true}, {8, true}, {9, false}};
  for (const auto& r : rows) {
    Value p = must(libtest::call(vm, lib, "offset", {b, Value::integer(r.offset)}));
    const auto* state = static_cast<const FfiPointerState*>(p.ffi_state());
    // Compares identities: the owner has to be the very state object behind `b`, not one with
    // equal content.
    EXPECT_EQ(state->owner.get() == b.ffi_state(), r.buffer_owned) << r.offset;
  }
  Value at4 = must(libtest::call(vm, lib, "offset", {b, Value::integer(4)}));
  EXPECT_EQ(libtest::call_text(vm, lib, "read_int", {at4}), "9");
  // A pointer made from a pointer keeps the first one's owner.
  Value again = must(libtest::call(vm, lib, "offset", {at4, Value::integer(0)}));
  // The owner is the buffer and not the intermediate pointer `at4`, so a chain of pointers still
  // depends directly on the one object that can be closed.
  EXPECT_EQ(static_cast<const FfiPointerState*>(again.ffi_state())->owner.get(), b.ffi_state());
  // Closing invalidates pointers derived at any distance, even while `b`, `at4` and `again` are
  // all still held. The call below is refused before the freed address is read.
  must(libtest::call(vm, kFfi, "close", {b}));
  EXPECT_EQ(libtest::call_text(vm, lib, "read_int", {again}),
            "ERROR: FFI symbol `read_int` parameter 1 refers to an invalid FfiPointer");
}

TEST(FfiModule, AWebRequestRefusesLoadingAllocatingAndCallingFirst) {
  Vm vm;
  // The library and the buffer are made before the web context is set, because afterwards both
  // calls would be refused and there would be nothing to test the other refusals on.
  Value lib = must(libtest::call(vm, kFfi, "load", {fixture()}));
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(4)}));
  // Having a web context is what turns this machine into one serving a request; resetting the
  // pointer at the end turns it back.
  vm.web_context = std::make_shared<WebResponseControl>();
  // Arguments that would fail their own checks: the web refusal comes first.
  EXPECT_EQ(libtest::call_text(vm, kFfi, "load", {}),
            "ERROR: ffi.load() cannot load native dynamic libraries in the web request context");
  EXPECT_EQ(libtest::call_text(vm, kFfi, "buffer", {Value::string("x")}),
            "ERROR: ffi.buffer() cannot allocate native memory in the web request context");
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {}),
            "ERROR: FFI dynamic library function `add` cannot be called in the web request context");
  // Buffer methods get the same message as library functions, so even a plain `len` is named as a
  // function of a library.
  EXPECT_EQ(libtest::call_text(vm, b, "len", {}),
            "ERROR: FFI dynamic library function `len` cannot be called in the web request context");
  // Member reads are refused by the machine itself.
  Result<Value> member = Vm::get_member(nullptr, true, lib, Value::string("add"), false);
  // Fatal, since error() is read next and needs a failed result.
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error(), "FFI resource property cannot be accessed in the context of a web request");
  vm.web_context.reset();
  // The refused call of `add` left nothing behind: the first permitted one infers its kinds as
  // usual.
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(1), Value::integer(1)}), "2");
}

TEST(FfiModule, TheWebRefusalComesBeforeTheCapabilityCheck) {
  Vm vm;
  // Both resources are obtained before the capabilities are narrowed, since loading and allocating
  // would be denied from then on.
  Value lib = must(libtest::call(vm, kFfi, "load", {fixture()}));
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(4)}));
  vm.set_extension_capabilities("denied", 0);
  const std::string denied =
      "ERROR: Permission denied: extension `denied` does not declare capability `ffi` in manifest.permissions";
  // The receiver is held as a pointer to the variables above, so `lib` and `b` have to outlive the
  // table.
  const struct {
    const Value* receiver;
    std::string_view method;
    std::vector<Value> args;
    std::string web;
  } cases[] = {
      {&kFfi, "load", {fixture()}, "ERROR: ffi.load() cannot load native dynamic libraries in the web request context"},
      {&kFfi, "buffer", {Value::integer(4)}, "ERROR: ffi.buffer() cannot allocate native memory in the web request context"},
      {&lib, "add", {Value::integer(1), Value::integer(2)},
       "ERROR: FFI dynamic library function `add` cannot be called in the web request context"},
      {&b, "len", {}, "ERROR: FFI dynamic library function `len` cannot be called in the web request context"},
  };
  const FfiCounts before = ffi_counts();
  for (const auto& c : cases) {
    // Each round ends with a web context in place, so it has to be removed before the capability
    // message can be seen again.
    vm.web_context.reset();
    EXPECT_EQ(libtest::call_text(vm, *c.receiver, c.method, c.args), denied) << c.method;
    // Now both reasons for a refusal apply to the same call, and the web message has to win.
    vm.web_context = std::make_shared<WebResponseControl>();
    EXPECT_EQ(libtest::call_text(vm, *c.receiver, c.method, c.args), c.web) << c.method;
  }
  // Neither refusal, in any of the rows, may load a library or take a buffer slot.
  EXPECT_EQ(ffi_counts().open_libraries, before.open_libraries);
  EXPECT_EQ(ffi_counts().buffers, before.buffers);
}

TEST(FfiBuffer, OffsetsNearTheLargestIntNeverWrapAndChangeNothing) {
  Vm vm;
  Value b = must(libtest::call(vm, kFfi, "buffer", {Value::integer(16)}));
  must(libtest::call(vm, b, "write", {Value::bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})}));
  // A full copy of the content as text, compared after each refused call to show that no byte was
  // written.
  const std::string content = libtest::call_text(vm, b, "to_bytes");
  const FfiCounts before = ffi_counts();
  const Value max = Value::integer(INT64_MAX);
  const Value near = Value::integer(INT64_MAX - 1);
  // Two bytes at INT64_MAX end at 9223372036854775809, which only an unsigned 64-bit sum can hold.
  // In signed arithmetic the end would turn negative and look smaller than 16. `near` gives
  // 9223372036854775808, the smallest end that no longer fits a signed Int. The rows with 15, 16
  // and 17 test the same limits without large numbers.
  const struct {
    std::string_view method;
    std::vector<Value> args;
    std::string expected;
  } cases[] = {
      {"ptr", {max}, "ERROR: FfiBuffer.ptr() offset 9223372036854775807 is outside the valid range 0..=16"},
      {"ptr", {Value::integer(17)}, "ERROR: FfiBuffer.ptr() offset 17 is outside the valid range 0..=16"},
      {"write", {Value::bytes({0, 0}), max},
       "ERROR: FfiBuffer.write() range 9223372036854775807..9223372036854775809 exceeds the Buffer length 16"},
      {"write", {Value::bytes({0, 0}), near},
       "ERROR: FfiBuffer.write() range 9223372036854775806..9223372036854775808 exceeds the Buffer length 16"},
      {"write", {Value::bytes({0, 0}), Value::integer(15)}, "ERROR: FfiBuffer.write() range 15..17 exceeds the Buffer length 16"},
      {"to_bytes", {max, Value::integer(2)},
       "ERROR: FfiBuffer.to_bytes() offset 9223372036854775807 exceeds the Buffer length 16"},
      {"to_bytes", {Value::integer(1), max}, "ERROR: FfiBuffer.to_bytes() offset and length exceed the Buffer range"},
      {"to_bytes", {Value::integer(16), Value::integer(1)}, "ERROR: FfiBuffer.to_bytes() offset and length exceed the Buffer range"},
      {"to_string", {max}, "ERROR: FfiBuffer.to_string() offset 9223372036854775807 exceeds Buffer length 16"},
      {"to_string", {Value::integer(17)}, "ERROR: FfiBuffer.to_string() offset 17 exceeds Buffer length 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libtest::call_text(vm, b, c.method, c.args), c.expected) << c.method;
    EXPECT_EQ(libtest::call_text(vm, b, "to_bytes"), content) << c.method;
    EXPECT_EQ(ffi_counts().buffers, before.buffers) << c.method;
    EXPECT_EQ(ffi_counts().buffer_bytes, before.buffer_bytes) << c.method;
  }
  // The edges themselves are inside the range.
  EXPECT_EQ(libtest::call_text(vm, b, "to_bytes", {Value::integer(16)}), "");
  // The text is hexadecimal: bytes 14 and 15 hold 15 and 16, shown as 0f and 10.
  EXPECT_EQ(libtest::call_text(vm, b, "to_bytes", {Value::integer(14), Value::integer(2)}), "0f10");
  // One byte at offset 15 ends exactly at 16, so it is accepted, and the result is the number of
  // bytes written.
  EXPECT_EQ(libtest::call_text(vm, b, "write", {Value::bytes({0xAA}), Value::integer(15)}), "1");
}

// The name is padded to three digits, so 7 becomes id_007. With its terminator that takes 7 of the
// 8 bytes, and snprintf would cut a longer name off instead of overrunning the array.
std::string id_symbol(int n) {
  char name[8];
  std::snprintf(name, sizeof name, "id_%03d", n);
  return name;
}

TEST(FfiModule, TheFunctionCacheHoldsAtMost256SymbolsPerLibrary) {
  Vm vm;
  Value lib = must(libtest::call(vm, kFfi, "load", {fixture()}));
  // Each of these functions returns its own number, which shows that the right symbol was bound.
  // The check is fatal because the rest needs the cache to be exactly full.
  for (int n = 0; n < 256; ++n) ASSERT_EQ(libtest::call_text(vm, lib, id_symbol(n)), std::to_string(n)) << n;
  // A reference into the live state of the library, not a copy, so it follows later changes and is
  // valid only while `lib` is held.
  const auto& cache = static_cast<NativeLibrary*>(lib.ffi_state())->functions;
  EXPECT_EQ(cache.size(), 256u);
  const std::string full = "ERROR: FFI function cache for one dynamic library exceeds the limit of 256 entries";
  // A symbol the library exports, and one it does not: the limit comes first.
  EXPECT_EQ(libtest::call_text(vm, lib, id_symbol(256)), full);
  EXPECT_EQ(libtest::call_text(vm, lib, "add", {Value::integer(1), Value::integer(2)}), full);
  EXPECT_EQ(libtest::call_text(vm, lib, "no_such_symbol"), full);
  EXPECT_EQ(cache.size(), 256u);
  // Cached symbols still run; another library has a cache of its own.
  EXPECT_EQ(libtest::call_text(vm, lib, id_symbol(255)), "255");
  Value other = must(libtest::call(vm, kFfi, "load", {fixture()}));
  // The same symbol that was just refused works through a second load of the same path, so the
  // limit belongs to each loaded library value.
  EXPECT_EQ(libtest::call_text(vm, other, id_symbol(256)), "256");
  must(libtest::call(vm, kFfi, "close", {lib}));
  // Reading the cache after the close is valid because `lib` still holds the state; closing does
  // not destroy it.
  EXPECT_TRUE(cache.empty()) << "closing empties the cache";
}

TEST(FfiCounters, ConcurrentTakersNeverPassTheLimit) {
  // Slots already taken before this test count toward the limit, so the threads can get only the
  // remainder.
  const uint64_t start = ffi_counts().buffers;
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  // Eight threads make 800 attempts in all. That has to be at least the number of free slots, or
  // the limit is never reached and the checks below fail.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (ffi_take_buffer_slot()) taken.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  // An exact match rules out both errors: a race that hands out too many slots and one that loses
  // a slot without giving it to a caller.
  EXPECT_EQ(taken.load(), kFfiBufferLimit - start);
  EXPECT_EQ(ffi_counts().buffers, kFfiBufferLimit);
  // The slots were taken without any buffer behind them, so no destructor returns them. Without
  // this loop, later tests in the same process could allocate no buffer.
  for (uint64_t i = 0; i < taken.load(); ++i) ffi_release_buffer_slot();
  EXPECT_EQ(ffi_counts().buffers, start);
}

}  // namespace
}  // namespace qx
