#pragma once
// OrderedMap<V>: text keys to V in insertion order.
//
// Entries live in one vector in insertion order; iteration never depends on
// hashing. Small maps (the common case for script objects) are searched
// linearly; past kLinearMax entries a seeded open-addressing index maps key
// hashes to positions. Removing a key shifts the later entries up one place,
// keeping the order of the rest, and rebuilds the index.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// Seeded 64-bit hash of a byte string (multiply-fold mixing, 8 bytes a step).
uint64_t hash_bytes(std::string_view s, uint64_t seed) noexcept;
// A fresh per-map seed (per-thread generator, randomised at thread start).
uint64_t next_hash_seed() noexcept;

template <class V>
class OrderedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kLinearMax = 8;

  OrderedMap() = default;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_t capacity() const noexcept { return entries_.capacity(); }
  // Entries the index can hold before it grows (a map searched linearly counts
  // as fully indexed up to its entry capacity).
  size_t index_capacity() const noexcept { return slots_.empty() ? entries_.capacity() : slots_.size() / 2; }

  void reserve(size_t n) {
    entries_.reserve(n);
    if (n > kLinearMax && slots_.size() / 2 < n) rebuild_index(n);
  }
  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  // Position of `key`, or npos.
  size_t index_of(std::string_view key) const noexcept {
    if (slots_.empty()) {
      for (size_t i = 0, n = entries_.size(); i < n; ++i)
        if (key_eq(entries_[i].key, key)) return i;
      return npos;
    }
    const uint64_t h = hash_bytes(key, seed_);
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = static_cast<size_t>(h) & mask;; s = (s + 1) & mask) {
      const uint64_t slot = slots_[s];
      if (slot == 0) return npos;
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        const size_t pos = static_cast<uint32_t>(slot) - 1;
        if (key_eq(entries_[pos].key, key)) return pos;
      }
    }
  }
  bool contains(std::string_view key) const noexcept { return index_of(key) != npos; }
  V* find(std::string_view key) noexcept {
    size_t i = index_of(key);
    return i == npos ? nullptr : &entries_[i].value;
  }
  const V* find(std::string_view key) const noexcept {
    size_t i = index_of(key);
    return i == npos ? nullptr : &entries_[i].value;
  }

  // A new key goes to the end; an existing key keeps its place and takes the
  // new value. True when the key was new.
  bool insert(std::string_view key, V value) {
    size_t i = index_of(key);
    if (i != npos) {
      entries_[i].value = std::move(value);
      return false;
    }
    append_new(std::string(key), std::move(value));
    return true;
  }
  bool insert(std::string&& key, V value) {
    size_t i = index_of(key);
    if (i != npos) {
      entries_[i].value = std::move(value);
      return false;
    }
    append_new(std::move(key), std::move(value));
    return true;
  }
  bool insert(const char* key, V value) { return insert(std::string_view(key), std::move(value)); }

  // The value under `key`, inserting a default-constructed one at the end when absent.
  V& get_or_insert(std::string_view key) {
    size_t i = index_of(key);
    if (i != npos) return entries_[i].value;
    append_new(std::string(key), V{});
    return entries_.back().value;
  }

  // Takes the entry out; later entries move up one place.
  std::optional<V> remove(std::string_view key) {
    size_t i = index_of(key);
    if (i == npos) return std::nullopt;
    std::optional<V> out(std::move(entries_[i].value));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!slots_.empty()) {
      if (entries_.size() <= kLinearMax / 2) slots_.clear();
      else rebuild_index(slots_.size() / 2);
    }
    return out;
  }

  Entry& entry_at(size_t i) noexcept { return entries_[i]; }
  const Entry& entry_at(size_t i) const noexcept { return entries_[i]; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  static bool key_eq(const std::string& a, std::string_view b) noexcept {
    return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
  }

  void append_new(std::string&& key, V&& value) {
    entries_.push_back(Entry{std::move(key), std::move(value)});
    const size_t n = entries_.size();
    if (slots_.empty()) {
      if (n > kLinearMax) rebuild_index(n);
    } else if (n * 2 > slots_.size()) {
      rebuild_index(n);
    } else {
      place(n - 1);
    }
  }

  // Index sized for at least `want` entries at a load of at most one half.
  void rebuild_index(size_t want) {
    if (seed_ == 0) seed_ = next_hash_seed();
    size_t cap = 16;
    while (cap < want * 2) cap *= 2;
    slots_.assign(cap, 0);
    for (size_t i = 0; i < entries_.size(); ++i) place(i);
  }

  void place(size_t pos) noexcept {
    const uint64_t h = hash_bytes(entries_[pos].key, seed_);
    const size_t mask = slots_.size() - 1;
    size_t s = static_cast<size_t>(h) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (h & 0xffffffff00000000ull) | static_cast<uint64_t>(pos + 1);
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // hash tag << 32 | (position + 1); 0 is free
  uint64_t seed_ = 0;
};

}  // namespace qx
