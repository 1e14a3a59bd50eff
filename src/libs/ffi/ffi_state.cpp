/*
 * Keeps three process-wide atomic counters within their limits and manages the native resources
 * they stand for. An amount is taken before the library is opened or the block allocated, and then
 * passes with it to a NativeLibrary or NativeBuffer, which gives it back on close or destruction.
 */
#include "libs/ffi/ffi_state.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace qx {
namespace {

std::atomic<uint64_t> g_libraries{0};
std::atomic<uint64_t> g_buffers{0};
std::atomic<uint64_t> g_buffer_bytes{0};

bool take(std::atomic<uint64_t>& counter, uint64_t amount, uint64_t limit) noexcept {
  uint64_t now = counter.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids a sum that could wrap: at 256 of 256, taking 1 fails
    // because 256 > 255. A failed exchange reloads `now`, so the test runs again on the current
    // value.
    if (amount > limit || now > limit - amount) return false;
  } while (!counter.compare_exchange_weak(now, now + amount, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

void give_back(std::atomic<uint64_t>& counter, uint64_t amount) noexcept {
  counter.fetch_sub(amount, std::memory_order_acq_rel);
}

}  // namespace

FfiCounts ffi_counts() noexcept {
  return {g_libraries.load(std::memory_order_relaxed), g_buffers.load(std::memory_order_relaxed),
          g_buffer_bytes.load(std::memory_order_relaxed)};
}

bool ffi_take_library_slot() noexcept { return take(g_libraries, 1, kFfiLibraryLimit); }
void ffi_release_library_slot() noexcept { give_back(g_libraries, 1); }
bool ffi_take_buffer_slot() noexcept { return take(g_buffers, 1, kFfiBufferLimit); }
void ffi_release_buffer_slot() noexcept { give_back(g_buffers, 1); }
bool ffi_take_buffer_bytes(uint64_t bytes) noexcept { return take(g_buffer_bytes, bytes, kFfiBufferBytesLimit); }
void ffi_release_buffer_bytes(uint64_t bytes) noexcept { give_back(g_buffer_bytes, bytes); }

NativeLibrary::NativeLibrary(void* handle, std::optional<std::unordered_map<std::string, FfiSignature>> sigs)
    : signatures(std::move(sigs)), handle_(handle) {
  if (signatures) {
    schema.emplace();
    for (const auto& [name, sig] : *signatures) schema->insert(name);
  }
}

NativeLibrary::~NativeLibrary() {
  if (!handle_) return;
  ::dlclose(handle_);
  ffi_release_library_slot();
}

std::optional<std::string> NativeLibrary::close() {
  closed = true;
  // Cached addresses point into the library, so they go before it is unloaded.
  functions.clear();
  signatures.reset();
  schema.reset();
  void* h = handle_;
  // A null handle tells the destructor that the unload and the slot release have already been
  // done.
  handle_ = nullptr;
  ffi_release_library_slot();
  if (::dlclose(h) != 0) {
    const char* e = ::dlerror();
    return std::string("Failed to close dynamic library: ") + (e ? e : "unknown loader error");
  }
  return std::nullopt;
}

bool NativeBuffer::release() noexcept {
  // Makes a second release harmless to the counts, as the destructor calls this even after an
  // explicit close.
  if (!block_) return false;
  std::free(block_);
  block_ = nullptr;
  closed = true;
  ffi_release_buffer_bytes(accounted_);
  ffi_release_buffer_slot();
  return true;
}

Result<Rc<NativeBuffer>> ffi_allocate_buffer(uint64_t size) {
  if (!ffi_take_buffer_slot())
    return err("FFI can keep at most " + std::to_string(kFfiBufferLimit) + " Buffers alive at once");
  // aligned_alloc wants a multiple of the alignment: 20 becomes 35 / 16 * 16 = 32.
  const uint64_t accounted = (size + 15) / 16 * 16;
  if (!ffi_take_buffer_bytes(accounted)) {
    ffi_release_buffer_slot();
    return err("FFI Buffer allocations exceed the byte limit of " + std::to_string(kFfiBufferBytesLimit));
  }
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(16, accounted));
  if (!block) {
    ffi_release_buffer_bytes(accounted);
    ffi_release_buffer_slot();
    return err("ffi.buffer() could not allocate " + std::to_string(accounted) + " bytes");
  }
  std::memset(block, 0, accounted);
  return Rc<NativeBuffer>(new NativeBuffer(block, size, accounted));
}

// A pointer with no owner, or an owner of another type, counts as closed.
bool ffi_owner_open(const FfiPointerState& p) noexcept {
  if (const auto* b = dynamic_cast<const FfiBufferState*>(p.owner.get())) return !b->closed;
  if (const auto* l = dynamic_cast<const FfiLibraryState*>(p.owner.get())) return !l->closed;
  return false;
}

}  // namespace qx
