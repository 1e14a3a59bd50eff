#pragma once
// Per-thread caches of compiled programs and their counters.
//
// CompiledFileCache keeps whole files (include and web entry scripts), keyed
// by canonical path and the templates-allowed flag, least recently used
// first. A hit is trusted on metadata alone once the file's modification time
// is more than two seconds old; a younger (or future, or unknown) time makes
// the content be hashed again, because a coarse file-system clock can give a
// rewrite within the same tick the same time and length.
//
// TemplateFragmentCache keeps template fragments by source text and position,
// oldest insertion first.
//
// Each thread has its own caches, reached through `for_thread()`; nothing is
// shared between threads. A cache is held only while it is looked up or
// filled, never while code is compiled or run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bytecode/chunk.h"
#include "value/rc.h"
#include "value/result.h"

namespace qx {

// Only grow; read by the runtime statistics.
struct CacheStats {
  uint64_t compiled_file_hits = 0;
  uint64_t compiled_file_misses = 0;
  uint64_t compiled_file_invalidations = 0;
  uint64_t compiled_file_evictions = 0;
  uint64_t compiled_file_fingerprint_checks = 0;
  uint64_t template_fragment_hits = 0;
  uint64_t template_fragment_misses = 0;
  uint64_t template_fragment_evictions = 0;
  uint64_t template_fragment_bypassed = 0;

  static CacheStats& for_thread();
};

// SipHash-1-3 with both keys zero over `text` followed by one 0xFF byte.
uint64_t content_hash(std::string_view text) noexcept;
// SipHash-1-3 of raw bytes with the given keys.
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size) noexcept;

// A modification time: seconds and nanoseconds since the Unix epoch.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

class CompiledFileCache {
 public:
  static constexpr size_t kMaxEntries = 32;
  static constexpr uint64_t kMaxBytes = 16777216;
  // An entry younger than this is checked against the file's content.
  static constexpr std::chrono::nanoseconds kTrustAge{2'000'000'000};

  // The wall clock that the trust window is measured with; tests replace it.
  using Clock = std::function<FileTime()>;

  static CompiledFileCache& for_thread();

  // The shared program of the file at `path` (as resolved by the caller), or
  // an error text. Template files are compiled to one `print` of their
  // rendered text when `templates_allowed`, else refused.
  Result<Rc<Chunk>> get_or_compile(std::string_view path, bool templates_allowed);

  size_t entry_count() const noexcept { return map_.size(); }
  uint64_t total_bytes() const noexcept { return total_bytes_; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Entry {
    std::string path;
    bool templates_allowed = false;
    std::optional<FileTime> modified;
    uint64_t length = 0;
    uint64_t hash = 0;
    bool is_template = false;
    Rc<Chunk> program;
    uint64_t size = 0;
  };
  using Order = std::list<Entry>;

  // The last path resolved and the file it named when it was: resolving
  // costs a readlink per component, more than the rest of a hit.
  struct Resolved {
    std::string path;
    std::string canonical;
    std::string display;
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  static std::string key_of(std::string_view path, bool templates_allowed);
  void remove(Order::iterator it);
  FileTime now() const;

  Order order_;  // least recently used first
  std::unordered_map<std::string, Order::iterator> map_;
  uint64_t total_bytes_ = 0;
  bool borrowed_ = false;
  Clock clock_;
  std::optional<Resolved> resolved_;
};

class TemplateFragmentCache {
 public:
  static constexpr size_t kMaxEntries = 512;
  static constexpr uint64_t kMaxBytes = 8388608;
  static constexpr size_t kMaxCodeBytes = 16384;

  static TemplateFragmentCache& for_thread();

  struct Key {
    std::string path;
    std::string text;
    uint64_t line = 0;
    uint64_t column = 0;
    bool script = false;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Counts a hit or a miss; only for texts within kMaxCodeBytes.
  std::optional<Rc<Chunk>> lookup(const Key& key);
  // Stores a compiled fragment, evicting the oldest insertions to make room;
  // a text or program too large is counted as bypassed and not stored.
  void store(Key key, Rc<Chunk> program);

  size_t entry_count() const noexcept { return map_.size(); }
  uint64_t total_bytes() const noexcept { return total_bytes_; }

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Rc<Chunk> program;
    uint64_t size = 0;
  };
  std::list<Key> order_;  // oldest insertion first
  std::unordered_map<Key, Entry, KeyHash> map_;
  uint64_t total_bytes_ = 0;
};

}  // namespace qx
