/*
 * Turns script values into a tagged little-endian byte format and back, and unwraps the
 * marker-prefixed envelope that carries a call's result. Encoder and Decoder each recurse through
 * a value, a tag byte first and its payload after, checking sizes, counts and nesting against
 * ValueBinaryLimits as they go. A step that fails stores its message in `error` and returns false,
 * which ends the recursion through the && chains and early returns. The public functions build one
 * coder per call and turn that message into an error Result.
 */
#include "extensions/value_binary/value_binary.h"

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "value/utf8.h"

namespace qx {

namespace {

// Integers are copied as they lie in memory: the format is little-endian.
static_assert(std::endian::native == std::endian::little);

// The encoder writes these numbers and the decoder switches on them, so a change breaks bytes
// already encoded and any peer using the old ones. Integer 1 becomes 03 followed by 01 and seven
// zero bytes.
constexpr uint8_t kTagEmpty = 0, kTagNull = 1, kTagBool = 2, kTagInt = 3, kTagFloat = 4, kTagString = 5,
                  kTagBytes = 6, kTagArray = 7, kTagObject = 8, kTagHandle = 9;
// Lengths and counts travel as u32, so 4294967296 is the first that does not fit. Limits are
// passed as 64-bit numbers and could be set higher, hence the separate test.
constexpr uint64_t kU32Range = uint64_t{1} << 32;

// Gives two digits even for small bytes, high half first: 10 becomes "0a".
std::string hex2(uint8_t b) {
  static const char digits[] = "0123456789abcdef";
  return std::string{digits[b >> 4], digits[b & 15]};
}

std::string depth_error(uint64_t depth, uint64_t limit) {
  return "QxValueBinary nesting depth " + std::to_string(depth) + " exceeds the limit of " + std::to_string(limit);
}

std::string count_error(std::string_view label, uint64_t count, uint64_t limit) {
  return "QxValueBinary " + std::string(label) + " count " + std::to_string(count) + " exceeds the limit of " +
         std::to_string(limit);
}

std::string length_error(std::string_view label, uint64_t length, uint64_t limit) {
  return "QxValueBinary " + std::string(label) + " length " + std::to_string(length) + " exceeds the limit of " +
         std::to_string(limit);
}

// Serves one encoding: call value() with depth 0, then either take() after success or read `error`
// after failure. A failed run leaves a partial encoding in the buffer, which must not be used. The
// limits are held by reference and must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(const ValueBinaryLimits& limits) : limits_(limits) {
    // These 512 bytes are room, not content, so small values are written without reaching grow().
    out.resize(512);
    path_.reserve(16);
  }

  // The root is at depth 0 and each container adds one, with scalars counted too. With max_depth
  // 64, a number inside 64 nested arrays sits at depth 64 and passes; inside 65 it is refused
  // before its tag is written.
  bool value(const Value& v, uint64_t depth) {
    if (depth > limits_.max_depth) return fail(depth_error(depth, limits_.max_depth));
    switch (v.kind()) {
      case Kind::Empty: return byte(kTagEmpty);
      case Kind::Null: return byte(kTagNull);
      case Kind::Bool: return byte(kTagBool) && byte(v.as_bool() ? 1 : 0);
      // The cast keeps the two's complement bits, so -1 is written as eight ff bytes and the
      // decoder's cast back restores it.
      case Kind::Int: return byte(kTagInt) && u64(static_cast<uint64_t>(v.as_int()));
      case Kind::Float: {
        const double f = v.as_float();
        if (!std::isfinite(f)) return fail("QxValueBinary does not support transporting NaN or Infinity");
        uint64_t bits;
        std::memcpy(&bits, &f, 8);
        return byte(kTagFloat) && u64(bits);
      }
      case Kind::String: {
        const std::string_view s = v.as_string();
        return byte(kTagString) && prefixed("string", s.data(), s.size(), limits_.max_string_bytes);
      }
      case Kind::Bytes: {
        const std::vector<uint8_t>& b = v.as_bytes();
        return byte(kTagBytes) && prefixed("Bytes", b.data(), b.size(), limits_.max_bytes_len);
      }
      case Kind::Array: return array(v, depth);
      case Kind::Object: return object(v, depth);
      case Kind::ExtObject: {
        const ExtensionObjectHandle& h = v.as_ext_object();
        // The order module index, type id, handle, name must match the decoder's reads. Nothing in
        // the bytes names the fields, so a swap would be read back as wrong values.
        return byte(kTagHandle) && u64(h.module_index) && u32(h.type_id) && u64(h.handle) &&
               prefixed("extension object type name", h.type_name.data(), h.type_name.size(), limits_.max_string_bytes);
      }
      default:
        return fail("QxValueBinary does not support encoding values of type `" + std::string(v.type_name()) + "`");
    }
  }

  // Cuts the buffer back to its used part and moves it out, so it can be called only once, after
  // value() returned true.
  std::vector<uint8_t> take() {
    out.resize(len_);
    return std::move(out);
  }

  std::string error;

 private:
  // Returns false so that a caller can write `return fail(...)`. Callers stop at the first false,
  // which keeps the first message from being overwritten.
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  std::vector<uint8_t> out;
  size_t len_ = 0;

  // Every write comes through here: the total is checked before the bytes
  // go in. The buffer grows by doubling and `len_` marks its used part, so a
  // write is a copy, not a resize.
  [[gnu::always_inline]] bool append(const void* data, size_t n) {
    // With 510 bytes used, a write of 8 reaches 518: past the 512 bytes of room, so grow() runs
    // first. A write over the total limit is refused before any allocation.
    const uint64_t reach = uint64_t{len_} + n;
    if (reach > limits_.max_total_bytes) [[unlikely]]
      return fail("QxValueBinary encoded size " + std::to_string(reach) + " exceeds the limit of " +
                  std::to_string(limits_.max_total_bytes) + " bytes");
    if (reach > out.size() && !grow(reach)) return false;
    // An empty string or vector may hand over a null pointer, which memcpy must not be given even
    // for zero bytes.
    if (n) std::memcpy(out.data() + len_, data, n);
    len_ = reach;
    return true;
  }
  // Takes the larger of the need and twice the size: from 512 bytes, a need of 518 gives 1024 and
  // a need of 5000 gives 5000. The room may exceed max_total_bytes, since append() holds only the
  // used part to that limit. Allocation failures become an ordinary error message here.
  [[gnu::noinline]] bool grow(uint64_t need) {
    try {
      out.resize(std::max<uint64_t>(need, out.size() * 2));
    } catch (const std::bad_alloc&) {
      return fail("Failed to allocate QxValueBinary encoding buffer");
    } catch (const std::length_error&) {
      return fail("Failed to allocate QxValueBinary encoding buffer");
    }
    return true;
  }
  [[gnu::always_inline]] bool byte(uint8_t b) { return append(&b, 1); }
  [[gnu::always_inline]] bool u32(uint32_t v) {
    return append(&v, 4);  // x86-64: little-endian like the format
  }
  [[gnu::always_inline]] bool u64(uint64_t v) {
    return append(&v, 8);
  }
  // Writes a u32 length and then the raw bytes: "ab" becomes 02 00 00 00 61 62. The tag is left to
  // the caller, because object field names have none. The u32 message can appear only when the
  // limit itself admits such a length.
  [[gnu::always_inline]] bool prefixed(std::string_view label, const void* data, uint64_t n, uint64_t limit) {
    if (n > limit) return fail(length_error(label, n, limit));
    if (n >= kU32Range) return fail("QxValueBinary " + std::string(label) + " exceeds the u32 limit");
    return u32(static_cast<uint32_t>(n)) && append(data, n);
  }
  // Unlike prefixed(), this writes the container's tag as well, between the two checks. Running
  // out of total size on the tag is therefore reported before a count that does not fit u32.
  bool count(std::string_view limit_label, std::string_view range_label, uint64_t n, uint64_t limit, uint8_t tag) {
    if (n > limit) return fail(count_error(limit_label, n, limit));
    if (!byte(tag)) return false;
    if (n >= kU32Range) return fail("QxValueBinary " + std::string(range_label) + " exceeds the u32 limit");
    return u32(static_cast<uint32_t>(n));
  }

  // Only the containers on the current path are remembered: one stored twice
  // is written twice, one that holds itself is refused.
  bool array(const Value& v, uint64_t depth) {
    const void* id = v.identity();
    // Without this test an array holding itself would recurse until the depth limit and be
    // reported as too deep instead of cyclic.
    if (on_path(id)) return fail("QxValueBinary does not support cyclic array references");
    path_.push_back(id);
    // The lambda gathers the early returns, so the pop below runs after a failed item too and the
    // path stays matched to the recursion.
    const bool ok = [&] {
      const std::vector<Value>& items = v.as_array().items;
      if (!count("array item", "array item count", items.size(), limits_.max_array_items, kTagArray)) return false;
      for (const Value& item : items)
        if (!value(item, depth + 1)) return false;
      return true;
    }();
    path_.pop_back();
    return ok;
  }
  // Fields follow the count in the map's iteration order, each an untagged name and then a tagged
  // value. An object with one field "a" holding null takes 11 bytes: 08, 01 00 00 00, 01 00 00 00,
  // 61, 01.
  bool object(const Value& v, uint64_t depth) {
    const void* id = v.identity();
    if (on_path(id)) return fail("QxValueBinary does not support cyclic object references");
    path_.push_back(id);
    const bool ok = [&] {
      const ObjectMap& map = v.as_object();
      if (!count("object field", "object field count", map.size(), limits_.max_object_fields, kTagObject)) return false;
      for (const auto& e : map) {
        if (!prefixed("object field name", e.key.data(), e.key.size(), limits_.max_string_bytes)) return false;
        if (!value(e.value, depth + 1)) return false;
      }
      return true;
    }();
    path_.pop_back();
    return ok;
  }

  // The containers on the current path (at most max_depth + 1 of them): a
  // short scan beats a hash set here. Arrays and objects are distinct cells,
  // so one list serves both.
  bool on_path(const void* id) const noexcept {
    for (const void* p : path_)
      if (p == id) return true;
    return false;
  }

  const ValueBinaryLimits& limits_;
  std::vector<const void*> path_;
};

// A cursor over bytes it does not own. run() and string() return views into that input, so the
// input must stay alive and unchanged while they are in use.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, const ValueBinaryLimits& limits) : in_(in), limits_(limits) {}

  [[gnu::always_inline]] bool byte(uint8_t& b) {
    const uint8_t* p;
    if (!take(1, p)) return false;
    b = *p;
    return true;
  }

  bool value(uint64_t depth, Value& out) {
    // This bounds the native recursion as well: a nested array costs only five input bytes, a tag
    // and a count, so the input size alone would allow very deep nesting.
    if (depth > limits_.max_depth) return fail(depth_error(depth, limits_.max_depth));
    uint8_t tag;
    if (!byte(tag)) return false;
    switch (tag) {
      case kTagEmpty: out = Value::empty(); return true;
      case kTagNull: out = Value::null(); return true;
      case kTagBool: {
        uint8_t b;
        if (!byte(b)) return false;
        // Accepting only 0 and 1 gives each boolean exactly one encoding.
        if (b > 1) return fail("Invalid QxValueBinary bool byte " + std::to_string(b));
        out = Value::boolean(b == 1);
        return true;
      }
      case kTagInt: {
        uint64_t v;
        if (!u64(v)) return false;
        out = Value::integer(static_cast<int64_t>(v));
        return true;
      }
      case kTagFloat: {
        uint64_t bits;
        if (!u64(bits)) return false;
        double f;
        std::memcpy(&f, &bits, 8);
        if (!std::isfinite(f)) return fail("QxValueBinary does not support decoding NaN or Infinity");
        out = Value::floating(f);
        return true;
      }
      case kTagString: {
        std::string_view s;
        if (!string("string", s)) return false;
        out = Value::string(s);
        return true;
      }
      case kTagBytes: {
        std::span<const uint8_t> b;
        if (!run("Bytes", limits_.max_bytes_len, b)) return false;
        try {
          out = Value::bytes(std::vector<uint8_t>(b.begin(), b.end()));
        } catch (const std::bad_alloc&) {
          return fail("Failed to allocate QxValueBinary decoding buffer");
        }
        return true;
      }
      case kTagArray: return array(depth, out);
      case kTagObject: return object(depth, out);
      case kTagHandle: {
        ExtensionObjectHandle h;
        if (!u64(h.module_index)) return false;
        if (!u32(h.type_id)) return false;
        // Tested before the handle is read, so a zero type id is reported even when the data ends
        // right after it.
        if (h.type_id == 0) return fail("QxValueBinary extension object type_id must not be 0");
        if (!u64(h.handle)) return false;
        std::string_view name;
        if (!string("extension object type name", name)) return false;
        if (name.empty()) return fail("QxValueBinary extension object type name must not be empty");
        h.type_name = std::string(name);
        out = Value::ext_object(std::move(h));
        return true;
      }
      default: return fail("Unsupported QxValueBinary value tag 0x" + hex2(tag));
    }
  }

  size_t remaining() const noexcept { return in_.size() - pos_; }

  std::string error;

 private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  [[gnu::always_inline]] bool take(size_t n, const uint8_t*& p) {
    // Both tests run before `pos_` moves, so it stays within the input and remaining() cannot
    // wrap. With 10 bytes and `pos_` at 8, a take of 4 fails, naming 4 needed and 2 remaining.
    if (pos_ + n < pos_) [[unlikely]]
      return fail("QxValueBinary read position overflow");
    if (n > remaining()) [[unlikely]]
      return fail("Truncated QxValueBinary data: need " + std::to_string(n) + " bytes, " + std::to_string(remaining()) +
                  " bytes remain");
    p = in_.data() + pos_;
    pos_ += n;
    return true;
  }
  [[gnu::always_inline]] bool u32(uint32_t& v) {
    const uint8_t* p;
    if (!take(4, p)) return false;
    // Copied rather than read through a cast pointer, since a field can start at any address.
    std::memcpy(&v, p, 4);  // x86-64: little-endian like the format
    return true;
  }
  [[gnu::always_inline]] bool u64(uint64_t& v) {
    const uint8_t* p;
    if (!take(8, p)) return false;
    std::memcpy(&v, p, 8);
    return true;
  }
  [[gnu::always_inline]] bool count(std::string_view label, uint64_t limit, uint32_t& n) {
    if (!u32(n)) return false;
    if (n > limit) return fail(count_error(label, n, limit));
    return true;
  }
  // The limit is tested before the bytes are taken, so an oversized declared length is reported as
  // over the limit and not as truncated data.
  [[gnu::always_inline]] bool run(std::string_view label, uint64_t limit, std::span<const uint8_t>& out) {
    uint32_t n;
    if (!u32(n)) return false;
    if (n > limit) return fail(length_error(label, n, limit));
    const uint8_t* p;
    if (!take(n, p)) return false;
    out = std::span<const uint8_t>(p, n);
    return true;
  }
  [[gnu::always_inline]] bool string(std::string_view label, std::string_view& out) {
    std::span<const uint8_t> b;
    if (!run(label, limits_.max_string_bytes, b)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    // Short ASCII texts (names, keys) are most of what crosses.
    uint8_t high = 0;
    if (b.size() <= 64) {
      // OR keeps any high bit: c3 a9 gives eb, which is not below 80 and goes to the full check.
      // Pure ASCII is valid UTF-8 and returns at once, as does an empty text, which leaves `high`
      // at 0.
      for (uint8_t c : b) high |= c;
      if (high < 0x80) return true;
    }
    if (utf8_valid(out)) return true;
    return fail("QxValueBinary " + std::string(label) + " is not valid UTF-8: " + utf8_error(out));
  }

  // Room comes from the declared count only as far as the remaining bytes
  // could fill it (every item takes at least one byte), so a short envelope
  // declaring many items reserves little.
  size_t room_for(uint32_t declared) const noexcept { return std::min<size_t>(declared, remaining()); }

  bool array(uint64_t depth, Value& out) {
    uint32_t n;
    if (!count("array item", limits_.max_array_items, n)) return false;
    std::vector<Value> items;
    try {
      // A declared count of 65536 with 3 bytes left reserves 3 slots; the loop then fails on the
      // missing data.
      items.reserve(room_for(n));
    } catch (const std::bad_alloc&) {
      return fail("Failed to allocate QxValueBinary array");
    }
    for (uint32_t i = 0; i < n; ++i) {
      Value item;
      if (!value(depth + 1, item)) return false;
      items.push_back(std::move(item));
    }
    // Assigned only once every item has decoded, so a failure leaves `out` as it was.
    out = Value::array(std::move(items));
    return true;
  }
  bool object(uint64_t depth, Value& out) {
    uint32_t n;
    if (!count("object field", limits_.max_object_fields, n)) return false;
    ObjectMap map;
    try {
      map.reserve(room_for(n));
    } catch (const std::bad_alloc&) {
      return fail("Failed to allocate QxValueBinary object");
    }
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view name;
      if (!string("object field name", name)) return false;
      // One lookup: the slot is new exactly when the map grew.
      const size_t before = map.size();
      // The reference points into `map`, so nothing may be inserted there until the field's value
      // is decoded. Nested objects fill maps of their own. A repeated name finds the existing
      // slot, the size stays the same, and the object is refused before the first value is
      // overwritten.
      Value& field = map.get_or_insert(name);
      if (map.size() == before) return fail("QxValueBinary object contains duplicate field `" + std::string(name) + "`");
      if (!value(depth + 1, field)) return false;
    }
    out = Value::object_from_map(std::move(map));
    return true;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const ValueBinaryLimits& limits_;
};

}  // namespace

ValueBinaryLimits extension_value_limits(uint64_t max_total_bytes) noexcept {
  // Filled by position, so the order must follow the fields of ValueBinaryLimits; swapped numbers
  // would still compile. Only the total size is the caller's choice.
  return {max_total_bytes, 4194304, 16777216, 65536, 65536, 64};
}

// The result is the bare root value without a marker, so it is not an envelope that
// decode_call_result() could read.
Result<std::vector<uint8_t>> encode_value_binary(const Value& value, const ValueBinaryLimits& limits) {
  Encoder enc(limits);
  if (!enc.value(value, 0)) return err(std::move(enc.error));
  return enc.take();
}

// An envelope is a marker byte and one value: 00 and an encoded value is a success, while 01 05 02
// 00 00 00 6e 6f is a failed call with the message "no". A failed call still returns a good Result
// with `is_error` set; an error Result means the bytes themselves were refused.
Result<DecodedCallResult> decode_call_result(std::span<const uint8_t> bytes, const ValueBinaryLimits& limits) {
  if (bytes.size() > limits.max_total_bytes)
    return err("QxValueBinary input size " + std::to_string(bytes.size()) + " exceeds the limit of " +
               std::to_string(limits.max_total_bytes) + " bytes");
  Decoder dec(bytes, limits);
  uint8_t marker;
  DecodedCallResult out;
  // The value and the trailing-byte test come before the marker is judged.
  if (!dec.byte(marker) || !dec.value(0, out.value)) return err(std::move(dec.error));
  if (dec.remaining() != 0) return err("QxValueBinary contains " + std::to_string(dec.remaining()) + " trailing bytes");
  if (marker == 0) return out;
  if (marker == 1) {
    if (!out.value.is(Kind::String))
      return err("QxValueBinary call error envelope must contain a string, found " +
                 std::string(out.value.type_name()));
    out.is_error = true;
    // The message is copied before the next line replaces the value that holds the text.
    out.message = std::string(out.value.as_string());
    out.value = Value::empty();
    return out;
  }
  return err("Unsupported QxValueBinary call result marker 0x" + hex2(marker));
}

}  // namespace qx
