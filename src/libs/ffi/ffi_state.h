#pragma once
// The states behind FfiLibrary and FfiBuffer values, the per-library cache of
// prepared functions, and the process-wide counts that bound open libraries,
// live buffers and their bytes.
#include <ffi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/ffi/ffi_types.h"
#include "value/value.h"

namespace qx {

inline constexpr uint64_t kFfiLibraryLimit = 32;
inline constexpr uint64_t kFfiBufferLimit = 256;
inline constexpr uint64_t kFfiBufferBytesLimit = 67108864;
inline constexpr size_t kFfiFunctionCacheLimit = 256;

// ---- the process-wide counts (read by the runtime statistics) --------------------

struct FfiCounts {
  uint64_t open_libraries = 0;
  uint64_t buffers = 0;      // live buffers
  uint64_t buffer_bytes = 0; // their accounted sizes
};
FfiCounts ffi_counts() noexcept;

// A slot under `limit`, taken by compare-and-swap so that two threads never
// pass the limit together; false when the limit is reached.
bool ffi_take_library_slot() noexcept;
void ffi_release_library_slot() noexcept;
bool ffi_take_buffer_slot() noexcept;
void ffi_release_buffer_slot() noexcept;
bool ffi_take_buffer_bytes(uint64_t bytes) noexcept;
void ffi_release_buffer_bytes(uint64_t bytes) noexcept;

// ---- libraries ------------------------------------------------------------------

// One symbol, resolved and with its call interface prepared once.
struct FfiFunction {
  void* address = nullptr;
  ffi_cif cif{};
  std::array<ffi_type*, kFfiMaxParams> arg_types{};
  std::array<FfiType, kFfiMaxParams> params{};
  // Set for parameters inferred from the first call: each is I32 or Ptr,
  // and the message of a later mismatch names the lock.
  bool inferred = false;
  FfiType ret = FfiType::I32;
  uint8_t count = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class NativeLibrary final : public FfiLibraryState {
 public:
  // Takes an open loader handle and the slot it holds.
  NativeLibrary(void* handle, std::optional<std::unordered_map<std::string, FfiSignature>> signatures);
  // Dropped while open: unloads, releases the slot, reports nothing.
  ~NativeLibrary() override;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  void* handle() const noexcept { return handle_; }
  // Marks closed, empties the cache and the schema, releases the slot and
  // unloads; the loader's message when the unload failed.
  std::optional<std::string> close();

  // Nodes keep their address, so a cached cif's argument list stays put.
  std::unordered_map<std::string, FfiFunction, StringHash, std::equal_to<>> functions;
  std::optional<std::unordered_map<std::string, FfiSignature>> signatures;

 private:
  void* handle_ = nullptr;
};

// ---- buffers --------------------------------------------------------------------

class NativeBuffer final : public FfiBufferState {
 public:
  // Takes the zeroed block and the counts it holds.
  NativeBuffer(uint8_t* block, uint64_t length, uint64_t accounted) noexcept
      : block_(block), length_(length), accounted_(accounted) {}
  ~NativeBuffer() override { release(); }
  NativeBuffer(const NativeBuffer&) = delete;
  NativeBuffer& operator=(const NativeBuffer&) = delete;

  uint8_t* block() const noexcept { return block_; }
  uint64_t length() const noexcept { return length_; }
  uint64_t accounted() const noexcept { return accounted_; }
  // Frees the block and returns its counts; false when already closed.
  bool release() noexcept;

 private:
  uint8_t* block_;
  uint64_t length_;
  uint64_t accounted_;
};

// A new buffer of `size` (> 0) bytes, rounded up to 16 for the accounting:
// the counts are taken first and given back when anything fails.
Result<Rc<NativeBuffer>> ffi_allocate_buffer(uint64_t size);

// Whether the library or buffer a pointer belongs to is still open.
bool ffi_owner_open(const FfiPointerState& p) noexcept;

}  // namespace qx
