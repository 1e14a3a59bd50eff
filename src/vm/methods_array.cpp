#include "vm/methods_array.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "value/walk_path.h"

namespace qx {

namespace {

using detail::Callback;
using detail::MethodCall;
using detail::MethodOutcome;
using detail::MethodStatus;

// In the order of ArrayMethod.
constexpr std::array<std::string_view, kArrayMethodCount> kMethodNames = {
    "push",         "unshift",   "insert",
    "reverse",      "sort",      "clear",
    "fill",         "each",      "pop",
    "shift",        "delete",    "remove_at",
    "splice",       "len",       "is_empty",
    "first",        "last",      "at",
    "contains",     "index_of",  "last_index_of",
    "join",         "to_string", "slice",
    "concat",       "keys",      "values",
    "entries",      "clone",     "unique",
    "chunk",        "flat",      "map",
    "filter",       "flat_map",  "find",
    "find_index",   "find_last", "find_last_index",
    "every",        "some",      "reduce",
    "reduce_right",
};

// The argument list read by position; absent arguments are Empty.
struct Args {
  std::span<const Value> list;

  bool has(size_t i) const noexcept { return i < list.size(); }
  const Value& operator[](size_t i) const noexcept {
    static const Value kEmpty;
    return i < list.size() ? list[i] : kEmpty;
  }
  int64_t integer(size_t i, int64_t fallback) const noexcept { return has(i) ? list[i].to_i64() : fallback; }
  std::span<const Value> from(size_t i) const noexcept {
    return i < list.size() ? list.subspan(i) : std::span<const Value>{};
  }
};

MethodOutcome done(Value v) { return MethodOutcome{MethodStatus::Done, std::move(v), {}}; }
MethodOutcome callback_failed() { return MethodOutcome{MethodStatus::CallbackFailed, {}, {}}; }
[[gnu::cold]] MethodOutcome failed(std::string_view message) {
  return MethodOutcome{MethodStatus::Failed, {}, std::string(message)};
}

[[gnu::cold]] MethodOutcome join_too_large() {
  return failed("array.join: result would be larger than " + std::to_string(kMaxJoinBytes) + " bytes");
}

bool same_text(const Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

Value to_string_value(const Value& self, const Args& a) {
  return Value::string(same_text(a[0], "JSON_PRETTY") ? self.to_json_pretty() : self.to_json());
}

void insert_values(std::vector<Value>& items, size_t pos, std::span<const Value> values) {
  // One pushed value is by far the usual call; a range insert costs several times more.
  if (values.size() == 1 && pos == items.size()) {
    items.push_back(values[0]);
    return;
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos), values.begin(), values.end());
}

// Every write to an existing array goes through here: refused while the
// array is being read, and announced to its watches first.
bool writable(ArrayCell& cell) {
  if (cell.borrow.is_borrowed()) return false;
  cell.before_write();
  return true;
}

// True when `args` lies in the element storage of `items`.
bool aliases(std::span<const Value> args, const std::vector<Value>& items) {
  const std::less<const Value*> before;
  return !args.empty() && !before(args.data(), items.data()) && before(args.data(), items.data() + items.size());
}

// ---- searching ------------------------------------------------------------------

int64_t index_of(const std::vector<Value>& items, const Value& needle, bool from_end) {
  const size_t n = items.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = from_end ? n - 1 - k : k;
    if (Value::strict_equals(items[i], needle)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Strict-equality dedup in linear time. Ints and Strings (by far the common
// elements) are found through a hash index of the kept elements; every other
// kind is compared with the kept elements of the other kinds, since strict
// equality never holds between those groups.
class KeptIndex {
 public:
  explicit KeptIndex(size_t expected) : seed_(next_hash_seed()) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, Slot{});
  }
  // True when an element strictly equal to `v` (an Int or a String) is in
  // `kept`; otherwise records that it is about to be kept at `kept.size()`.
  bool seen_or_add(const std::vector<Value>& kept, const Value& v) {
    const uint64_t h = hash_of(v);
    size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.position == 0) break;
      if (slot.hash == h && Value::strict_equals(kept[slot.position - 1], v)) return true;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s].position != 0) s = (s + 1) & mask;
    slots_[s] = Slot{h, kept.size() + 1};
    ++count_;
    return false;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t position = 0;  // in `kept`, plus one; 0 is free
  };
  uint64_t hash_of(const Value& v) const {
    if (v.is_string()) return hash_bytes(v.as_string(), seed_);
    uint64_t x = static_cast<uint64_t>(v.as_int()) ^ seed_;  // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == 0) continue;
      size_t s = slot.hash & mask;
      while (slots_[s].position != 0) s = (s + 1) & mask;
      slots_[s] = slot;
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint64_t seed_;
};

std::vector<Value> unique_of(const std::vector<Value>& items) {
  std::vector<Value> kept;
  KeptIndex index(std::min<size_t>(items.size(), 1024));
  std::vector<size_t> others;  // positions in `kept` of the other kinds
  for (const Value& v : items) {
    if (v.is_int() || v.is_string()) {
      if (index.seen_or_add(kept, v)) continue;
    } else {
      bool seen = false;
      for (size_t k : others)
        if (Value::strict_equals(kept[k], v)) {
          seen = true;
          break;
        }
      if (seen) continue;
      others.push_back(kept.size());
    }
    kept.push_back(v);
  }
  return kept;
}

// ---- sorting --------------------------------------------------------------------

// Display texts that fit a fixed key: up to 20 bytes and no zero byte, so
// that zero padding sorts a proper prefix first and equal keys mean equal
// texts. Covers every Int and the short Strings without building any text.
constexpr size_t kShortText = 20;

bool short_display(const Value& v, char (&buf)[kShortText], size_t& len) {
  switch (v.kind()) {
    case Kind::Int: {
      const auto r = std::to_chars(buf, buf + kShortText, v.as_int());
      len = static_cast<size_t>(r.ptr - buf);
      return true;
    }
    case Kind::String: {
      const std::string_view t = v.as_string();
      if (t.size() > kShortText || std::memchr(t.data(), 0, t.size())) return false;
      std::memcpy(buf, t.data(), t.size());
      len = t.size();
      return true;
    }
    case Kind::Bool:
      len = v.as_bool() ? 4 : 5;
      std::memcpy(buf, v.as_bool() ? "true" : "false", len);
      return true;
    case Kind::Null:
      len = 4;
      std::memcpy(buf, "null", 4);
      return true;
    case Kind::Empty:
      len = 0;
      return true;
    default:
      return false;
  }
}

// items[order[0]], items[order[1]] ... as the new contents. A gather into a
// new vector: independent loads overlap, where an in-place walk of the
// permutation's cycles waits for one cache miss after another.
template <class Order>
void gather(std::vector<Value>& items, size_t n, Order&& order) {
  std::vector<Value> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back(std::move(items[order(i)]));
  items.swap(sorted);
}

// All-Int arrays: the decimal text's byte order as one 128-bit key, built
// arithmetically. "-" sorts before every digit, so negatives come first; the
// digits of |x| padded with zeros to 19 places order the rest, and a text
// that is a prefix of another (equal padded digits) is the shorter one. Key
// layout: non-negative flag (1 bit), padded digits (64), digit count (5),
// position (58, for stability).
bool sort_int_texts(std::vector<Value>& items) {
  const size_t n = items.size();
  if (n >= (size_t{1} << 58)) return false;
  for (const Value& v : items)
    if (!v.is_int()) return false;
  static constexpr auto kPow10 = [] {
    std::array<uint64_t, 20> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  using Key = unsigned __int128;
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = items[i].as_int();
    const uint64_t mag = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    uint64_t digits = 1;
    while (digits < 19 && mag >= kPow10[digits]) ++digits;  // |x| <= 2^63 has at most 19
    const uint64_t padded = mag * kPow10[19 - digits];  // < 10^19 < 2^64
    const uint64_t hi = (x < 0 ? 0 : uint64_t{1} << 63) | (padded >> 1);
    const uint64_t lo = ((padded & 1) << 63) | (digits << 58) | i;
    keys[i] = (Key{hi} << 64) | lo;
  }
  std::sort(keys.begin(), keys.end());
  constexpr uint64_t kIndexMask = (uint64_t{1} << 58) - 1;
  gather(items, n, [&](size_t i) { return static_cast<size_t>(static_cast<uint64_t>(keys[i]) & kIndexMask); });
  return true;
}

// The fixed-key sort: the 20 text bytes big-endian in three words, then the
// position, so equal texts keep their order.
bool sort_short_texts(std::vector<Value>& items) {
  const size_t n = items.size();
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  struct Key {
    uint64_t w0, w1;
    uint32_t w2, index;
  };
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    char buf[kShortText];
    size_t len = 0;
    if (!short_display(items[i], buf, len)) return false;
    std::memset(buf + len, 0, kShortText - len);
    auto word = [&](size_t at, size_t bytes) {
      uint64_t w = 0;
      for (size_t b = 0; b < bytes; ++b) w = (w << 8) | static_cast<uint8_t>(buf[at + b]);
      return w;
    };
    keys[i] = Key{word(0, 8), word(8, 8), static_cast<uint32_t>(word(16, 4)), static_cast<uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    if (a.w2 != b.w2) return a.w2 < b.w2;
    return a.index < b.index;
  });
  gather(items, n, [&](size_t i) { return static_cast<size_t>(keys[i].index); });
  return true;
}

// Stable ascending order of display texts, byte by byte, each text made
// once. The first 8 bytes, zero-padded and read big-endian, decide most
// comparisons without touching the texts (a zero pad sorts a proper prefix
// first, and equal padded bytes fall through to the full comparison).
void sort_by_display(std::vector<Value>& items) {
  const size_t n = items.size();
  if (n < 2 || sort_int_texts(items) || sort_short_texts(items)) return;
  std::string texts;
  std::vector<size_t> starts(n + 1);
  for (size_t i = 0; i < n; ++i) {
    starts[i] = texts.size();
    items[i].append_display(texts);
  }
  starts[n] = texts.size();
  struct Key {
    uint64_t prefix;
    size_t index;
  };
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t len = std::min<size_t>(starts[i + 1] - starts[i], 8);
    uint64_t prefix = 0;
    for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < len ? static_cast<uint8_t>(texts[starts[i] + b]) : 0u);
    keys[i] = Key{prefix, i};
  }
  const char* base = texts.data();
  auto text = [&](size_t i) { return std::string_view(base + starts[i], starts[i + 1] - starts[i]); };
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = text(a.index).compare(text(b.index));
    if (c != 0) return c < 0;
    return a.index < b.index;  // equal texts keep their order
  });
  gather(items, n, [&](size_t i) { return keys[i].index; });
}

// Scratch positions of a sort, left uninitialised. They come from the heap
// like everything else, where memory the script freed and left resident
// serves them first; a mapping of their own would always add their whole
// size to the peak.
template <class T>
class Scratch {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Scratch(size_t n) : data_(new T[n]), size_(n) {}
  size_t size() const noexcept { return size_; }
  T* data() noexcept { return data_.get(); }
  T& operator[](size_t i) noexcept { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_;
};

// A comparator's answer: at most 0 keeps the left element first.
bool at_most_zero(const Value& r) { return r.is_int() ? r.as_int() <= 0 : r.to_f64() <= 0; }

// The elements a reader that calls script code (a comparator sort, map,
// filter, reduce ...) reads after that code ran: the watch's
// copy once the array was written to, else the array's own storage (which an
// append may have moved). A writer that shrank the array without announcing
// it leaves nothing to go back to; the copy is then padded so that every
// position stays in range.
[[gnu::noinline]] const Value* watched_source_slow(ArrayCell& cell, ArrayCell::Watch& watch, size_t n) {
  if (!watch.has_saved && cell.items.size() < n) {
    cell.remove_watch(watch);
    watch.saved = cell.items;
    watch.saved.resize(n);
    watch.has_saved = true;
  }
  return watch.has_saved ? watch.saved.data() : cell.items.data();
}
// The usual case, an array the comparator left alone, without a call.
inline const Value* watched_source(ArrayCell& cell, ArrayCell::Watch& watch, size_t n) {
  if (!watch.has_saved && cell.items.size() >= n) [[likely]]
    return cell.items.data();
  return watched_source_slow(cell, watch, n);
}


// Registers a watch for the reader's whole run, early returns included.
class WatchScope {
 public:
  WatchScope(ArrayCell& cell, ArrayCell::Watch& watch) : cell_(cell), watch_(watch) { cell.add_watch(watch); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  ~WatchScope() { cell_.remove_watch(watch_); }

 private:
  ArrayCell& cell_;
  ArrayCell::Watch& watch_;
};

// Stable bottom-up merge sort of the first n positions: runs of width 1, 2,
// 4 ... merged pairwise from the left; cmp(left, right) at most 0 takes the
// left element first. The merges move 4-byte positions with a buffer for
// the left run only, and the elements stay where they are, so the sort costs
// a fraction of a copy of the array. False when the comparator failed.
template <class Index>
bool sorted_order(ArrayCell& cell, ArrayCell::Watch& watch, const Callback& cmp, Scratch<Index>& order) {
  const size_t n = order.size();
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<Index>(i);
  size_t widest = 1;
  while (widest * 2 < n) widest *= 2;
  Scratch<Index> left(n > 1 ? widest : 0);
  std::array<Value, 2> cargs;
  // Each answer replaces the one before: mostly a scalar over a scalar.
  Value r;
  const Value* src = watched_source(cell, watch, n);
  for (size_t width = 1; width < n; width *= 2) {
    // A left run with no right partner is already in place.
    for (size_t lo = 0; lo + width < n; lo += 2 * width) {
      const size_t mid = lo + width;
      const size_t hi = std::min(mid + width, n);
      std::copy(order.data() + lo, order.data() + mid, left.data());
      size_t i = 0, j = mid, out = lo;
      while (i < width && j < hi) {
        cargs[0].assign_from(src[left[i]]);
        cargs[1].assign_from(src[order[j]]);
        if (!cmp.invoke(cargs, r)) return false;
        src = watched_source(cell, watch, n);
        if (at_most_zero(r))
          order[out++] = left[i++];
        else
          order[out++] = order[j++];
      }
      // What is left of the right run already stands where it belongs.
      while (i < width) order[out++] = left[i++];
    }
  }
  return true;
}

// items[order[k]] goes to k: walk each cycle of the permutation once,
// marking a placed slot by making it its own source. No second vector: the
// array alone is the largest block a sort holds.
template <class Index>
void apply_order(std::vector<Value>& items, Scratch<Index>& order) {
  const size_t n = order.size();
  for (size_t s = 0; s < n; ++s) {
    if (order[s] == s) continue;
    Value held = std::move(items[s]);
    size_t k = s;
    for (;;) {
      const size_t src = order[k];
      order[k] = static_cast<Index>(k);
      if (src == s) {
        items[k] = std::move(held);
        break;
      }
      items[k] = std::move(items[src]);
      k = src;
    }
  }
}

// sort with a comparator. The comparator sees the array unchanged while it
// runs; the sorted elements as they were at the start replace the array at
// the end, so changes the comparator made are lost after a success and kept
// after a failure.
template <class Index>
MethodOutcome sort_with(ArrayCell& cell, const Callback& cmp) {
  const size_t n = cell.items.size();
  ArrayCell::Watch watch;
  Scratch<Index> order(n);
  {
    const WatchScope registered(cell, watch);
    if (!sorted_order<Index>(cell, watch, cmp, order)) return callback_failed();
  }
  if (!writable(cell)) return failed(kArrayBorrowedMessage);
  if (watch.has_saved) {
    apply_order(watch.saved, order);
    cell.items = std::move(watch.saved);
  } else {
    // Only an unannounced append can have made it longer; it is dropped like any other change.
    cell.items.resize(n);
    apply_order(cell.items, order);
  }
  return done(Value());
}

MethodOutcome sort_with_comparator(ArrayCell& cell, const Callback& cmp) {
  if (cell.items.size() <= std::numeric_limits<uint32_t>::max()) return sort_with<uint32_t>(cell, cmp);
  return sort_with<size_t>(cell, cmp);
}

// ---- iterating with a callback ----------------------------------------------------------

// Predicates mostly answer a Bool.

// The callbacks see the elements as they were at the start; they are read
// where they are, and copied only if a callback writes to the array.
MethodOutcome iterate(const Value& self, ArrayMethod m, const Callback& cb) {
  ArrayCell& cell = self.as_array();
  const size_t n = cell.items.size();
  ArrayCell::Watch watch;
  const WatchScope registered(cell, watch);
  const bool backward = m == ArrayMethod::FindLast || m == ArrayMethod::FindLastIndex;
  std::vector<Value> out;
  if (m == ArrayMethod::Map) out.reserve(n);
  std::array<Value, 3> cargs;
  cargs[2] = self;
  Value r;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = backward ? n - 1 - k : k;
    cargs[0].assign_from(watched_source(cell, watch, n)[i]);
    cargs[1] = Value::integer(static_cast<int64_t>(i));
    if (!cb.invoke(cargs, r)) return callback_failed();
    switch (m) {
      case ArrayMethod::Map:
        out.push_back(std::move(r));
        break;
      case ArrayMethod::Filter:
        if (r.is_truthy()) out.push_back(cargs[0]);
        break;
      case ArrayMethod::FlatMap:
        if (!flatten_into(r, 1, out)) return failed(too_many_elements_message("flat_map"));
        break;
      case ArrayMethod::Find:
      case ArrayMethod::FindLast:
        if (r.is_truthy()) return done(std::move(cargs[0]));
        break;
      case ArrayMethod::FindIndex:
      case ArrayMethod::FindLastIndex:
        if (r.is_truthy()) return done(Value::integer(static_cast<int64_t>(i)));
        break;
      case ArrayMethod::Every:
        if (!r.is_truthy()) return done(Value::boolean(false));
        break;
      case ArrayMethod::Some:
        if (r.is_truthy()) return done(Value::boolean(true));
        break;
      default:  // Each
        break;
    }
  }
  switch (m) {
    case ArrayMethod::Map:
    case ArrayMethod::Filter:
    case ArrayMethod::FlatMap:
      return done(Value::array(std::move(out)));
    case ArrayMethod::Find:
    case ArrayMethod::FindLast:
      return done(Value());
    case ArrayMethod::FindIndex:
    case ArrayMethod::FindLastIndex:
      return done(Value::integer(-1));
    case ArrayMethod::Every:
      return done(Value::boolean(true));
    case ArrayMethod::Some:
      return done(Value::boolean(false));
    default:  // Each
      return done(self);
  }
}

MethodOutcome fold(const Value& self, bool from_right, const Args& a, const Callback& cb) {
  ArrayCell& cell = self.as_array();
  const size_t n = cell.items.size();
  ArrayCell::Watch watch;
  const WatchScope registered(cell, watch);
  Value acc;
  size_t k = 0;  // visits made, counted from the starting end
  if (a.has(1)) {
    acc = a[1];
  } else {
    if (n == 0)
      return failed(from_right ? "empty array reduce_right() must provide an initial value"
                               : "empty array reduce() must provide an initial value");
    acc = cell.items[from_right ? n - 1 : 0];
    k = 1;
  }
  std::array<Value, 4> cargs;
  cargs[3] = self;
  for (; k < n; ++k) {
    const size_t i = from_right ? n - 1 - k : k;
    cargs[0] = std::move(acc);
    cargs[1].assign_from(watched_source(cell, watch, n)[i]);
    cargs[2] = Value::integer(static_cast<int64_t>(i));
    if (!cb.invoke(cargs, acc)) return callback_failed();
  }
  return done(std::move(acc));
}

// ---- building new arrays ------------------------------------------------------------------

Value slice_of(const std::vector<Value>& items, size_t start, size_t end) {
  if (start >= end) return Value::array({});
  return Value::array(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(start),
                                         items.begin() + static_cast<std::ptrdiff_t>(end)));
}

Value chunks_of(const std::vector<Value>& items, int64_t size) {
  std::vector<Value> out;
  if (size < 1) return Value::array(std::move(out));
  const size_t width = static_cast<uint64_t>(size) > items.size() ? items.size() : static_cast<size_t>(size);
  if (width == 0) return Value::array(std::move(out));
  out.reserve((items.size() + width - 1) / width);
  for (size_t lo = 0; lo < items.size(); lo += width)
    out.push_back(slice_of(items, lo, std::min(lo + width, items.size())));
  return Value::array(std::move(out));
}

}  // namespace

// ---- public helpers ------------------------------------------------------------------------

bool array_push_one(const Value& array, const Value& value) {
  ArrayCell& cell = array.as_array();
  if (!writable(cell)) return false;
  std::vector<Value>& items = cell.items;
  if (items.size() == items.capacity()) [[unlikely]] {
    array_push_growing(items, value);
    return true;
  }
  items.push_back(value);
  return true;
}

std::optional<ArrayMethod> find_array_method(std::string_view name) noexcept {
  for (size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<ArrayMethod>(i);
  return std::nullopt;
}

std::string_view array_method_name(ArrayMethod m) noexcept { return kMethodNames[static_cast<size_t>(m)]; }

bool array_method_calls_back(ArrayMethod m) noexcept {
  switch (m) {
    case ArrayMethod::Sort:
    case ArrayMethod::Each:
    case ArrayMethod::Map:
    case ArrayMethod::Filter:
    case ArrayMethod::FlatMap:
    case ArrayMethod::Find:
    case ArrayMethod::FindIndex:
    case ArrayMethod::FindLast:
    case ArrayMethod::FindLastIndex:
    case ArrayMethod::Every:
    case ArrayMethod::Some:
    case ArrayMethod::Reduce:
    case ArrayMethod::ReduceRight:
      return true;
    default:
      return false;
  }
}

ElementIndex normalize_index(int64_t index, size_t length) noexcept {
  if (index >= 0) {
    const uint64_t i = static_cast<uint64_t>(index);
    return {i < length, i < length ? static_cast<size_t>(i) : 0};
  }
  // -index without overflow for the smallest int64.
  const uint64_t back = static_cast<uint64_t>(-(index + 1)) + 1;
  if (back > length) return {false, 0};
  return {true, length - static_cast<size_t>(back)};
}

size_t clamp_position(int64_t position, size_t length) noexcept {
  if (position < 0) {
    const uint64_t back = static_cast<uint64_t>(-(position + 1)) + 1;
    return back >= length ? 0 : length - static_cast<size_t>(back);
  }
  return static_cast<uint64_t>(position) < length ? static_cast<size_t>(position) : length;
}

std::string too_many_elements_message(std::string_view method) {
  return "array." + std::string(method) + ": result would hold more than " + std::to_string(kMaxBuiltElements) +
         " elements";
}

bool flatten_into(const Value& value, int64_t depth, std::vector<Value>& out) {
  if (depth <= 0 || !value.is_array()) {
    if (out.size() >= kMaxBuiltElements) return false;
    out.push_back(value);
    return true;
  }
  // Explicit stack of the arrays being expanded: nesting costs heap, and an
  // array already on the stack (a cycle) is appended instead of re-entered.
  struct Frame {
    Value array;  // keeps the cell alive while it is walked
    size_t next;
  };
  std::vector<Frame> stack;
  WalkPath path;
  stack.push_back(Frame{value, 0});
  path.push(value.identity());
  while (!stack.empty()) {
    Frame& top = stack.back();
    const ArrayCell& cell = top.array.as_array();
    if (top.next >= cell.size()) {
      path.pop(top.array.identity());
      stack.pop_back();
      continue;
    }
    const Value& item = cell[top.next++];
    if (item.is_array() && static_cast<uint64_t>(stack.size()) < static_cast<uint64_t>(depth) &&
        !path.contains(item.identity())) {
      path.push(item.identity());
      stack.push_back(Frame{item, 0});  // `item` lives in the cell, not in `stack`
    } else {
      if (out.size() >= kMaxBuiltElements) return false;
      out.push_back(item);
    }
  }
  return true;
}

namespace detail {

MethodOutcome array_method_core(const Value& array, ArrayMethod method, std::span<const Value> arg_list, void* ctx,
                                MethodCall call) {
  if (!array.is_array()) return done(Value());
  // The usual push first, before the set-up that the other methods need: no
  // script code runs, so the receiver needs no copy to hold it, and
  // push_back copies an element of the array itself before it grows.
  if (method == ArrayMethod::Push && arg_list.size() == 1) {
    if (!array_push_one(array, arg_list[0])) return failed(kArrayBorrowedMessage);
    return done(array);
  }
  // Held by value: the caller's receiver may sit in a register that a
  // callback overwrites.
  const Value self = array;
  ArrayCell& cell = self.as_array();
  std::vector<Value>& items = cell.items;
  // Arguments taken from the array's own storage would move under a change.
  std::vector<Value> own_args;
  if (aliases(arg_list, items)) {
    own_args.assign(arg_list.begin(), arg_list.end());
    arg_list = own_args;
  }
  const Args a{arg_list};
  const size_t n = items.size();

  switch (method) {
    // ---- changing, returning the array ----
    case ArrayMethod::Push:
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      insert_values(items, n, a.list);
      return done(self);
    case ArrayMethod::Unshift:
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      insert_values(items, 0, a.list);
      return done(self);
    case ArrayMethod::Insert:
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      insert_values(items, clamp_position(a.integer(0, 0), n), a.from(1));
      return done(self);
    case ArrayMethod::Reverse:
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      std::reverse(items.begin(), items.end());
      return done(self);
    case ArrayMethod::Sort: {
      if (!a[0].is_script_function()) {
        // No script code runs, so the elements are sorted where they are.
        if (!writable(cell)) return failed(kArrayBorrowedMessage);
        sort_by_display(items);
        return done(self);
      }
      MethodOutcome sorted = sort_with_comparator(cell, Callback(a[0], ctx, call));
      if (sorted.status != MethodStatus::Done) return sorted;
      return done(self);
    }
    case ArrayMethod::Clear:
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      items.clear();
      return done(self);
    case ArrayMethod::Fill: {
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      const size_t start = clamp_position(a.integer(1, 0), n);
      const size_t end = a.has(2) ? clamp_position(a[2].to_i64(), n) : n;
      const Value fill = a[0];
      for (size_t i = start; i < end; ++i) items[i] = fill;
      return done(self);
    }

    // ---- changing, returning something else ----
    case ArrayMethod::Pop: {
      if (n == 0) return done(Value());
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      Value last = std::move(items.back());
      items.pop_back();
      return done(std::move(last));
    }
    case ArrayMethod::Shift: {
      if (n == 0) return done(Value());
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      Value first = std::move(items.front());
      items.erase(items.begin());
      return done(std::move(first));
    }
    case ArrayMethod::Delete: {
      if (!a.has(0)) return done(Value::boolean(false));
      const int64_t i = a[0].to_i64();
      if (i < 0 || static_cast<uint64_t>(i) >= n) return done(Value::boolean(false));
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return done(Value::boolean(true));
    }
    case ArrayMethod::RemoveAt: {
      const ElementIndex at = normalize_index(a.integer(0, -1), n);
      if (!at.in_range) return done(Value());
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      Value removed = std::move(items[at.position]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(at.position));
      return done(std::move(removed));
    }
    case ArrayMethod::Splice: {
      if (!writable(cell)) return failed(kArrayBorrowedMessage);
      const size_t start = clamp_position(a.integer(0, 0), n);
      size_t end = n;
      if (a.has(1)) {
        const int64_t count = a[1].to_i64();
        end = count < 1 ? start : (static_cast<uint64_t>(count) >= n - start ? n : start + static_cast<size_t>(count));
      }
      const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
      std::vector<Value> removed(std::make_move_iterator(first),
                                 std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
      items.erase(first, items.begin() + static_cast<std::ptrdiff_t>(end));
      insert_values(items, start, a.from(2));
      return done(Value::array(std::move(removed)));
    }

    // ---- reading ----
    case ArrayMethod::Len:
      return done(Value::integer(static_cast<int64_t>(n)));
    case ArrayMethod::IsEmpty:
      return done(Value::boolean(n == 0));
    case ArrayMethod::First:
      return done(n ? items.front() : Value());
    case ArrayMethod::Last:
      return done(n ? items.back() : Value());
    case ArrayMethod::At: {
      const ElementIndex at = normalize_index(a.integer(0, 0), n);
      return done(at.in_range ? items[at.position] : Value());
    }
    case ArrayMethod::Contains:
      return done(Value::boolean(a.has(0) && index_of(items, a[0], false) >= 0));
    case ArrayMethod::IndexOf:
      return done(Value::integer(a.has(0) ? index_of(items, a[0], false) : -1));
    case ArrayMethod::LastIndexOf:
      return done(Value::integer(a.has(0) ? index_of(items, a[0], true) : -1));
    case ArrayMethod::Join: {
      const std::string sep = a.has(0) ? a[0].to_string() : std::string(",");
      // A long separator, or one long text held many times, multiplies. The
      // texts and separators are summed first, so such a join fails before
      // anything is allocated; other elements are checked piece by piece.
      uint64_t known = n > 1 ? uint64_t{sep.size()} * (n - 1) : 0;
      if (n > 1 && sep.size() > kMaxJoinBytes / (n - 1)) return join_too_large();
      for (size_t i = 0; i < n && known <= kMaxJoinBytes; ++i)
        if (items[i].is_string()) known += items[i].as_string().size();
      if (known > kMaxJoinBytes) return join_too_large();
      std::string out;
      for (size_t i = 0; i < n; ++i) {
        if (i) {
          if (sep.size() > kMaxJoinBytes - out.size()) return join_too_large();
          out += sep;
        }
        if (items[i].is_string() && items[i].as_string().size() > kMaxJoinBytes - out.size())
          return join_too_large();
        items[i].append_display(out);
        if (out.size() > kMaxJoinBytes) return join_too_large();
      }
      return done(Value::string(std::move(out)));
    }
    case ArrayMethod::ToString:
      return done(to_string_value(self, a));

    // ---- building ----
    case ArrayMethod::Slice: {
      const size_t start = clamp_position(a.integer(0, 0), n);
      const size_t end = a.has(1) ? clamp_position(a[1].to_i64(), n) : n;
      return done(slice_of(items, start, end));
    }
    case ArrayMethod::Concat: {
      size_t total = n;
      for (const Value& v : a.list) {
        const size_t more = v.is_array() ? v.as_array().items.size() : 1;
        if (more > kMaxBuiltElements - std::min(total, kMaxBuiltElements))
          return failed(too_many_elements_message("concat"));
        total += more;
      }
      std::vector<Value> out = items;
      for (const Value& v : a.list) {
        if (v.is_array()) {
          const std::vector<Value>& more = v.as_array().items;
          out.insert(out.end(), more.begin(), more.end());
        } else {
          out.push_back(v);
        }
      }
      return done(Value::array(std::move(out)));
    }
    case ArrayMethod::Keys: {
      std::vector<Value> out;
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) out.push_back(Value::integer(static_cast<int64_t>(i)));
      return done(Value::array(std::move(out)));
    }
    case ArrayMethod::Values:
      return done(Value::array(items));
    case ArrayMethod::Entries: {
      std::vector<Value> out;
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) out.push_back(Value::array({Value::integer(static_cast<int64_t>(i)), items[i]}));
      return done(Value::array(std::move(out)));
    }
    case ArrayMethod::Clone:
      return done(self.deep_clone());
    case ArrayMethod::Unique:
      return done(Value::array(unique_of(items)));
    case ArrayMethod::Chunk:
      return done(chunks_of(items, a.integer(0, 1)));
    case ArrayMethod::Flat: {
      const int64_t depth = std::max<int64_t>(a.integer(0, 1), 0);
      // One level of shared big arrays is the usual way to ask for too much:
      // its size is known without building anything.
      if (depth == 1) {
        size_t total = 0;
        for (const Value& v : items) {
          total += v.is_array() ? v.as_array().items.size() : 1;
          if (total > kMaxBuiltElements) return failed(too_many_elements_message("flat"));
        }
      }
      std::vector<Value> out;
      out.reserve(n);
      for (const Value& v : items)
        if (!flatten_into(v, depth, out)) return failed(too_many_elements_message("flat"));
      return done(Value::array(std::move(out)));
    }

    // ---- with a callback ----
    case ArrayMethod::Each:
    case ArrayMethod::Map:
    case ArrayMethod::Filter:
    case ArrayMethod::FlatMap:
    case ArrayMethod::Find:
    case ArrayMethod::FindIndex:
    case ArrayMethod::FindLast:
    case ArrayMethod::FindLastIndex:
    case ArrayMethod::Every:
    case ArrayMethod::Some:
      return iterate(self, method, Callback(a[0], ctx, call));
    case ArrayMethod::Reduce:
      return fold(self, false, a, Callback(a[0], ctx, call));
    case ArrayMethod::ReduceRight:
      return fold(self, true, a, Callback(a[0], ctx, call));
  }
  return done(Value());
}

}  // namespace detail

}  // namespace qx
