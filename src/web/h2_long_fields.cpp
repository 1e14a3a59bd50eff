/*
 * Stands between a client's HTTP/2 bytes and nghttp2, puts placeholders where header strings are
 * too long and keeps the real text by stream. feed cuts the input into frames, passes what needs
 * no rewriting and collects the other header frames whole. frame gathers these into a block until
 * END_HEADERS, has rewrite_block walk its HPACK fields, and frames the result anew. take then
 * hands out a stream's kept strings. On broken framing or a passed bound, flush_raw releases the
 * held bytes as they came and all later input goes through untouched.
 */
#include "web/h2_long_fields.h"

#include <array>

namespace qx {

namespace {

// The HPACK Huffman code (code, bit length) of every byte value; the
// end-of-string symbol is thirty one-bits.
struct HuffmanCode {
  // Right-aligned: the first bit on the wire is bit `bits - 1`, and leading zeros belong to the
  // code.
  uint32_t code;
  uint8_t bits;
};
constexpr HuffmanCode kHuffman[256] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28},
    {0xfffffe4, 28}, {0xfffffe5, 28}, {0xfffffe6, 28}, {0xfffffe7, 28},
    {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28},
    {0xfffffed, 28}, {0xfffffee, 28}, {0xfffffef, 28}, {0xffffff0, 28},
    {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28},
    {0xffffff8, 28}, {0xffffff9, 28}, {0xffffffa, 28}, {0xffffffb, 28},
    {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11},
    {0x3fa, 10}, {0x3fb, 10}, {0xf9, 8}, {0x7fb, 11},
    {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6},
    {0x1a, 6}, {0x1b, 6}, {0x1c, 6}, {0x1d, 6},
    {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10},
    {0x1ffa, 13}, {0x21, 6}, {0x5d, 7}, {0x5e, 7},
    {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7},
    {0x67, 7}, {0x68, 7}, {0x69, 7}, {0x6a, 7},
    {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7},
    {0xfc, 8}, {0x73, 7}, {0xfd, 8}, {0x1ffb, 13},
    {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5},
    {0x24, 6}, {0x5, 5}, {0x25, 6}, {0x26, 6},
    {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5},
    {0x2b, 6}, {0x76, 7}, {0x2c, 6}, {0x8, 5},
    {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15},
    {0x7fc, 11}, {0x3ffd, 14}, {0x1ffd, 13}, {0xffffffc, 28},
    {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23},
    {0x3fffd6, 22}, {0x7fffda, 23}, {0x7fffdb, 23}, {0x7fffdc, 23},
    {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23},
    {0xffffee, 24}, {0x7fffe1, 23}, {0x7fffe2, 23}, {0x7fffe3, 23},
    {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24},
    {0x3fffda, 22}, {0x1fffdd, 21}, {0xfffe9, 20}, {0x3fffdb, 22},
    {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24},
    {0x1fffdf, 21}, {0x3fffdf, 22}, {0x7fffeb, 23}, {0x7fffec, 23},
    {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23},
    {0xfffea, 20}, {0x3fffe2, 22}, {0x3fffe3, 22}, {0x3fffe4, 22},
    {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19},
    {0x3fffe7, 22}, {0x7ffff2, 23}, {0x3fffe8, 22}, {0x1ffffec, 25},
    {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25},
    {0x7fff2, 19}, {0x1fffe3, 21}, {0x3ffffe6, 26}, {0x7ffffe0, 27},
    {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26},
    {0xffffffd, 28}, {0x7ffffe3, 27}, {0x7ffffe4, 27}, {0x7ffffe5, 27},
    {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23},
    {0x3fffea, 22}, {0x3fffeb, 22}, {0x1ffffee, 25}, {0x1ffffef, 25},
    {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26},
    {0x7ffffe7, 27}, {0x7ffffe8, 27}, {0x7ffffe9, 27}, {0x7ffffea, 27},
    {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26},
};
constexpr int kEndOfString = 256;

// The code as a binary tree: node 0 is the root; a leaf holds its symbol.
struct HuffmanTree {
  struct Node {
    // -1 stands for a missing child, and in symbol for an inner node. Node numbers and the symbols
    // 0 to 256 fit in 16 bits.
    std::array<int16_t, 2> child{-1, -1};
    int16_t symbol = -1;
  };
  std::vector<Node> nodes;

  HuffmanTree() {
    // A full binary tree with 257 leaves has 256 inner nodes, 513 in all, so the vector never has
    // to grow.
    nodes.reserve(520);
    nodes.emplace_back();
    for (int s = 0; s < 256; ++s) add(kHuffman[s].code, kHuffman[s].bits, s);
    add(0x3fffffff, 30, kEndOfString);
  }
  void add(uint32_t code, int bits, int symbol) {
    size_t at = 0;
    // Walks from the highest code bit down and makes nodes as needed. Codes with a common start
    // share nodes, and since no code begins another, each symbol ends on a leaf.
    for (int i = bits - 1; i >= 0; --i) {
      const int b = (code >> i) & 1;
      if (nodes[at].child[b] < 0) {
        nodes[at].child[b] = static_cast<int16_t>(nodes.size());
        nodes.emplace_back();
      }
      at = static_cast<size_t>(nodes[at].child[b]);
    }
    nodes[at].symbol = static_cast<int16_t>(symbol);
  }
};

const HuffmanTree& huffman_tree() {
  // Built on first use, which the language makes thread-safe for a local static, and only read
  // afterwards.
  static const HuffmanTree tree;
  return tree;
}

constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
// The frame size a client may send us (nghttp2's default, never raised).
constexpr size_t kMaxFrame = 16384;

// An HPACK integer with an N-bit prefix at `pos`; nothing when cut or too large.
std::optional<uint64_t> read_int(std::string_view s, size_t& pos, int prefix) {
  if (pos >= s.size()) return std::nullopt;
  const uint64_t max = (1u << prefix) - 1;
  // A prefix with all bits set says the value goes on in later bytes, seven bits each, lowest
  // first. With a 4-bit prefix, 0x0f 0x05 reads as 15 + 5 = 20, while 0x03 is simply 3.
  uint64_t v = static_cast<uint8_t>(s[pos++]) & max;
  if (v < max) return v;
  // At most nine further bytes are read: their 63 bits plus the prefix fit in 64, so the sum
  // cannot wrap.
  for (int shift = 0; shift <= 56; shift += 7) {
    if (pos >= s.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(s[pos++]);
    v += static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// What nghttp2 reads in place of a long string: a plain literal larger than
// any dynamic table, so a field it was to be indexed with empties nghttp2's
// table as it emptied the client's, and nothing stays indexed on either side.
// A value begins with "/", which passes nghttp2's checks of a path too.
std::string make_placeholder(char first) {
  constexpr size_t n = 4097;  // 127 + 3970 in the 7-bit prefix form
  // 0x7f has the Huffman bit clear and the length prefix full. The next two bytes become 0x82 and
  // 0x1f, since 3970 = 2 + 31 * 128; the text must then be exactly n bytes long.
  std::string p = "\x7f";
  p += static_cast<char>(0x80 | ((n - 127) & 0x7f));
  p += static_cast<char>((n - 127) >> 7);
  p += first;
  p.append(n - 1, 'x');
  return p;
}

const std::string& placeholder(bool value) {
  static const std::string name_text = make_placeholder('x');
  static const std::string value_text = make_placeholder('/');
  return value ? value_text : name_text;
}

// The block with its long strings replaced, and what they were; nothing
// when it holds none or cannot be followed (nghttp2 then judges the original).
std::optional<std::string> rewrite_block(std::string_view s, size_t long_string, std::vector<H2LongField>& longs) {
  std::string out;
  // `copied` is the end of the input already dealt with in `out`. `field` numbers header fields
  // only, so a table size update does not shift it.
  size_t pos = 0, copied = 0, field = 0;
  while (pos < s.size()) {
    const auto b = static_cast<uint8_t>(s[pos]);
    if (b & 0x80) {  // indexed field
      // The index is stepped over and not looked up: no HPACK table is kept here, which is why
      // blocks may bypass this function without putting it out of step.
      if (!read_int(s, pos, 7)) return std::nullopt;
      ++field;
      continue;
    }
    if ((b & 0xe0) == 0x20) {  // dynamic table size update
      if (!read_int(s, pos, 5)) return std::nullopt;
      continue;
    }
    // 0x40 marks a literal that is to be indexed, with a 6-bit index; the other literal forms have
    // 4 bits. Index 0 means the name follows as a string, any other that only the value does.
    const std::optional<uint64_t> index = read_int(s, pos, (b & 0x40) ? 6 : 4);
    if (!index) return std::nullopt;
    H2LongField long_field;
    long_field.index = field;
    for (int part = *index == 0 ? 0 : 1; part < 2; ++part) {
      if (pos >= s.size()) return std::nullopt;
      const size_t start = pos;
      const bool huffman = static_cast<uint8_t>(s[pos]) & 0x80;
      const std::optional<uint64_t> len = read_int(s, pos, 7);
      // The length is compared with what is left, not added to pos, so a huge one cannot wrap past
      // the check.
      if (!len || *len > s.size() - pos) return std::nullopt;
      const std::string_view text = s.substr(pos, static_cast<size_t>(*len));
      pos += text.size();
      // The limit is held against the encoded length, so Huffman text may decode to more than
      // long_string and still stay in the block.
      if (text.size() <= long_string) continue;
      std::optional<std::string> decoded = huffman ? hpack_huffman_decode(text) : std::string(text);
      if (!decoded) return std::nullopt;
      (part == 0 ? long_field.name : long_field.value) = std::move(decoded);
      // Copies everything since the last replacement, including this field's first byte and index;
      // the placeholder then stands for the string's length and text together. nghttp2 thus sees
      // the same fields in the same order, and long_field.index still points at the right one.
      out.append(s.substr(copied, start - copied));
      out += placeholder(part == 1);
      copied = pos;
    }
    // A member left unset means that string stayed in the block, so nghttp2's own copy of it is
    // the real one.
    if (long_field.name || long_field.value) longs.push_back(std::move(long_field));
    ++field;
  }
  if (longs.empty()) return std::nullopt;
  // Brings over what follows the last replaced string, which no pass of the loop has copied.
  out.append(s.substr(copied));
  return out;
}

int32_t stream_of(std::string_view header) {
  // The top bit of the stream number is reserved and masked off, which also keeps the result from
  // going negative. The header must hold nine bytes.
  return static_cast<int32_t>(((static_cast<uint8_t>(header[5]) & 0x7f) << 24) | (static_cast<uint8_t>(header[6]) << 16) |
                              (static_cast<uint8_t>(header[7]) << 8) | static_cast<uint8_t>(header[8]));
}

std::string frame_header(size_t length, uint8_t type, uint8_t flags, int32_t stream) {
  // Length and stream are written highest byte first; the length has 24 bits.
  std::string h(9, '\0');
  h[0] = static_cast<char>((length >> 16) & 0xff);
  h[1] = static_cast<char>((length >> 8) & 0xff);
  h[2] = static_cast<char>(length & 0xff);
  h[3] = static_cast<char>(type);
  h[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>((static_cast<uint32_t>(stream) >> (24 - 8 * i)) & 0xff);
  return h;
}

}  // namespace

std::optional<std::string> hpack_huffman_decode(std::string_view bytes) {
  const HuffmanTree& tree = huffman_tree();
  std::string out;
  // The shortest code has five bits, so no input decodes to more than this.
  out.reserve(bytes.size() * 8 / 5);
  size_t node = 0;
  int pending = 0;  // bits read since the last symbol
  // Reset with each symbol, so at the end it speaks only for the bits after the last one. A single
  // byte holding a 5-bit code leaves pending at 3, and those three bits must be ones.
  bool ones = true;
  for (unsigned char c : bytes) {
    for (int i = 7; i >= 0; --i) {
      const int b = (c >> i) & 1;
      // The code leaves no gaps: every inner node has both children, and a leaf sends the walk
      // back to the root, so the child is never -1 here.
      node = static_cast<size_t>(tree.nodes[node].child[b]);
      ++pending;
      ones = ones && b == 1;
      const int symbol = tree.nodes[node].symbol;
      if (symbol < 0) continue;
      // The end-of-string symbol must not occur inside a string, so it makes the whole text
      // invalid.
      if (symbol == kEndOfString) return std::nullopt;
      out += static_cast<char>(symbol);
      node = 0;
      pending = 0;
      ones = true;
    }
  }
  // What follows the last symbol is padding: at most seven one-bits.
  if (pending > 7 || !ones) return std::nullopt;
  return out;
}

// Moves the strings out and forgets them: a second call, or a stream without long strings, gives
// an empty list.
std::vector<H2LongField> H2HeaderRelay::take(int32_t stream) {
  auto it = long_fields_.find(stream);
  if (it == long_fields_.end()) return {};
  std::vector<H2LongField> out = std::move(it->second);
  long_fields_.erase(it);
  return out;
}

// Ends rewriting: held frames go out byte for byte, and broken_ makes feed hand on all later
// input. With nothing held the sink is not called and the result is true.
bool H2HeaderRelay::flush_raw(const std::function<bool(std::string_view)>& sink) {
  broken_ = true;
  block_stream_ = 0;
  std::string raw = std::move(block_raw_);
  block_raw_.clear();
  block_fragment_.clear();
  return raw.empty() || sink(raw);
}

// Takes one complete HEADERS or CONTINUATION frame. feed lets a CONTINUATION in only while a block
// is open and HEADERS only while none is, so block_raw_ is empty when a block starts. False comes
// only from the sink.
bool H2HeaderRelay::frame(std::string_view header, std::string_view payload,
                          const std::function<bool(std::string_view)>& sink) {
  const auto type = static_cast<uint8_t>(header[3]);
  const auto flags = static_cast<uint8_t>(header[4]);
  const int32_t stream = stream_of(header);
  // Held before any check, so that every flush_raw below sends this frame along with the earlier
  // ones.
  block_raw_.append(header);
  block_raw_.append(payload);
  if (type == kHeaders) {
    // `at` skips the padding length byte and the five priority bytes. A padded payload of 20 bytes
    // with priority and 4 bytes of padding gives at = 6 and a fragment of 10.
    size_t at = 0, pad = 0;
    if (flags & kPadded) {
      if (payload.empty()) return flush_raw(sink);
      pad = static_cast<uint8_t>(payload[0]);
      at = 1;
    }
    if (flags & kPriority) {
      if (payload.size() < at + 5) return flush_raw(sink);
      block_priority_ = std::string(payload.substr(at, 5));
      at += 5;
    } else {
      block_priority_.clear();
    }
    // Must come before the fragment is cut, as the length subtraction there would wrap on too much
    // padding.
    if (stream == 0 || at + pad > payload.size()) return flush_raw(sink);
    block_stream_ = stream;
    block_flags_ = flags;
    block_started_ = Clock::now();
    block_frames_ = 0;
    block_fragment_.assign(payload.substr(at, payload.size() - at - pad));
  } else {
    if (stream != block_stream_) return flush_raw(sink);
    block_fragment_.append(payload);
  }
  ++block_frames_;
  // Past the bounds nghttp2 keeps, it sees the frames as they came and refuses them.
  if (block_raw_.size() > block_cap_ || block_frames_ > max_frames_) return flush_raw(sink);
  // Nothing of an open block has reached the sink yet; it goes out when its last frame is in.
  if (!(flags & kEndHeaders)) return true;

  const int32_t id = block_stream_;
  // Closes the block, so feed takes the next frame as one outside it.
  block_stream_ = 0;
  std::vector<H2LongField> longs;
  std::optional<std::string> block = rewrite_block(block_fragment_, long_string_, longs);
  block_fragment_.clear();
  std::string raw = std::move(block_raw_);
  block_raw_.clear();
  // Nothing was replaced, so the client's own frames go on, padding and frame cuts included.
  if (!block) return sink(raw);
  // Stored before the rewritten frames go out, so take finds them once the sink has seen the
  // block. Strings still kept for this stream from an earlier block are replaced.
  long_fields_[id] = std::move(longs);
  size_t at = 0;
  bool first = true;
  // Cuts the new block into frames of at most kMaxFrame payload bytes, as it may have grown or
  // shrunk. 20000 bytes without priority make a HEADERS frame of 16384 and a CONTINUATION of 3616;
  // with priority the first piece is five bytes shorter.
  for (;;) {
    const std::string_view lead = first && (block_flags_ & kPriority) ? std::string_view(block_priority_) : "";
    const std::string_view piece = std::string_view(*block).substr(at, kMaxFrame - lead.size());
    at += piece.size();
    const bool last = at >= block->size();
    // END_STREAM and PRIORITY go on the first frame and END_HEADERS on the last. PADDED is left
    // out because the padding was not kept.
    const uint8_t f = static_cast<uint8_t>((first ? block_flags_ & (kEndStream | kPriority) : 0) | (last ? kEndHeaders : 0));
    std::string out = frame_header(lead.size() + piece.size(), first ? kHeaders : kContinuation, f, id);
    out.append(lead);
    out.append(piece);
    if (!sink(out)) return false;
    if (last) return true;
    first = false;
  }
}

// Input may be split anywhere: partial headers and payloads wait in members for the next call. A
// false from the sink ends the call at once, and the rest of the input is not looked at.
bool H2HeaderRelay::feed(std::string_view in, const std::function<bool(std::string_view)>& sink) {
  while (!in.empty()) {
    if (broken_) return sink(in);
    if (preface_left_ > 0 || pass_left_ > 0) {
      // A reference, so the count below lowers whichever of the two is running; the preface goes
      // first.
      size_t& left = preface_left_ > 0 ? preface_left_ : pass_left_;
      const size_t n = std::min(left, in.size());
      if (!sink(in.substr(0, n))) return false;
      left -= n;
      in.remove_prefix(n);
      continue;
    }
    if (in_payload_) {
      const size_t n = std::min(payload_len_ - payload_.size(), in.size());
      payload_.append(in.substr(0, n));
      in.remove_prefix(n);
      // The input ran out before the payload was complete; the next call goes on from here.
      if (payload_.size() < payload_len_) continue;
      in_payload_ = false;
      const std::string header = std::move(head_);
      const std::string payload = std::move(payload_);
      // A moved-from string has no promised content, and the sizes of both decide how the next
      // frame is read.
      head_.clear();
      payload_.clear();
      if (!frame(header, payload, sink)) return false;
      continue;
    }
    const size_t n = std::min<size_t>(9 - head_.size(), in.size());
    head_.append(in.substr(0, n));
    in.remove_prefix(n);
    if (head_.size() < 9) continue;
    const size_t length = (static_cast<uint8_t>(head_[0]) << 16) | (static_cast<uint8_t>(head_[1]) << 8) |
                          static_cast<uint8_t>(head_[2]);
    const auto type = static_cast<uint8_t>(head_[3]);
    const bool header_frame = type == kHeaders || type == kContinuation;
    // Frames inside a block, a CONTINUATION outside one, oversized frames:
    // errors nghttp2 reports itself.
    if ((block_stream_ != 0) != (type == kContinuation) || (header_frame && length > kMaxFrame)) {
      if (!flush_raw(sink)) return false;
      // This frame's header goes out after the held bytes; its payload follows through the broken_
      // branch on the next pass.
      const std::string header = std::move(head_);
      head_.clear();
      if (!sink(header)) return false;
      continue;
    }
    // A whole block in one unpadded frame within the bounds holds no string
    // longer than itself: it passes as it came, without being copied.
    const auto flags = static_cast<uint8_t>(head_[4]);
    // HEADERS too short for their priority bytes or on stream 0 do not count as plain, so frame
    // gets them and flushes.
    const bool plain_block = type == kHeaders && (flags & kEndHeaders) && !(flags & kPadded) &&
                             (!(flags & kPriority) || length >= 5) && length <= long_string_ &&
                             length + 9 <= block_cap_ && max_frames_ > 0 && stream_of(head_) != 0;
    if (header_frame && !plain_block) {
      in_payload_ = true;
      payload_len_ = length;
      if (length == 0) in_payload_ = false;
      // An empty payload is handled now: waiting for payload bytes would hold the frame back until
      // more input came.
      if (length == 0) {
        const std::string header = std::move(head_);
        head_.clear();
        if (!frame(header, {}, sink)) return false;
      }
      continue;
    }
    const std::string header = std::move(head_);
    head_.clear();
    if (!sink(header)) return false;
    // The payload then passes piece by piece without being stored; at zero the next pass reads a
    // new header.
    pass_left_ = length;
  }
  return true;
}

}  // namespace qx
