// MD5 (RFC 1321) for the running state of Md5 values.
#include <cstring>

#include "value/value.h"

namespace qx {

namespace {

// The count must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to
// 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// memcpy lets p have any alignment, which matters because update passes pointers straight into the
// caller's data.
inline uint32_t load_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // x86-64 is little-endian, as MD5's words are
  return v;
}

// The 64 steps written out: with the round functions in their cheapest forms
// and the constants inline this runs at the speed of the platform's assembly.
#define QX_MD5_STEP(f, a, b, c, d, x, k, s) \
  a += f(b, c, d) + (x) + (k);              \
  a = rotl(a, s) + (b)
// Bitwise choice: where b has a 1 the result takes c, elsewhere d. With b set, d ^ (c ^ d) leaves
// c; with b clear, the masked part is 0 and d remains.
#define QX_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// The same choice with d as the selector: b where d has a 1, c elsewhere.
#define QX_MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define QX_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define QX_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Mixes one 64-byte block into the four state words. Each step changes one word, and the argument
// order turns by one place from step to step, so four steps update a, d, c and b once each. The
// order of the steps is part of the algorithm, as each one reads the result of the one before.
void transform(uint32_t st[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  // The first round takes the message words in order, 0 to 15.
  QX_MD5_STEP(QX_MD5_F, a, b, c, d, m[0], 0xd76aa478, 7);
  QX_MD5_STEP(QX_MD5_F, d, a, b, c, m[1], 0xe8c7b756, 12);
  QX_MD5_STEP(QX_MD5_F, c, d, a, b, m[2], 0x242070db, 17);
  QX_MD5_STEP(QX_MD5_F, b, c, d, a, m[3], 0xc1bdceee, 22);
  QX_MD5_STEP(QX_MD5_F, a, b, c, d, m[4], 0xf57c0faf, 7);
  QX_MD5_STEP(QX_MD5_F, d, a, b, c, m[5], 0x4787c62a, 12);
  QX_MD5_STEP(QX_MD5_F, c, d, a, b, m[6], 0xa8304613, 17);
  QX_MD5_STEP(QX_MD5_F, b, c, d, a, m[7], 0xfd469501, 22);
  QX_MD5_STEP(QX_MD5_F, a, b, c, d, m[8], 0x698098d8, 7);
  QX_MD5_STEP(QX_MD5_F, d, a, b, c, m[9], 0x8b44f7af, 12);
  QX_MD5_STEP(QX_MD5_F, c, d, a, b, m[10], 0xffff5bb1, 17);
  QX_MD5_STEP(QX_MD5_F, b, c, d, a, m[11], 0x895cd7be, 22);
  QX_MD5_STEP(QX_MD5_F, a, b, c, d, m[12], 0x6b901122, 7);
  QX_MD5_STEP(QX_MD5_F, d, a, b, c, m[13], 0xfd987193, 12);
  QX_MD5_STEP(QX_MD5_F, c, d, a, b, m[14], 0xa679438e, 17);
  QX_MD5_STEP(QX_MD5_F, b, c, d, a, m[15], 0x49b40821, 22);

  // The second round takes word (5i + 1) mod 16 at its step i: 1, 6, 11, 0 and so on.
  QX_MD5_STEP(QX_MD5_G, a, b, c, d, m[1], 0xf61e2562, 5);
  QX_MD5_STEP(QX_MD5_G, d, a, b, c, m[6], 0xc040b340, 9);
  QX_MD5_STEP(QX_MD5_G, c, d, a, b, m[11], 0x265e5a51, 14);
  QX_MD5_STEP(QX_MD5_G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
  QX_MD5_STEP(QX_MD5_G, a, b, c, d, m[5], 0xd62f105d, 5);
  QX_MD5_STEP(QX_MD5_G, d, a, b, c, m[10], 0x02441453, 9);
  QX_MD5_STEP(QX_MD5_G, c, d, a, b, m[15], 0xd8a1e681, 14);
  QX_MD5_STEP(QX_MD5_G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
  QX_MD5_STEP(QX_MD5_G, a, b, c, d, m[9], 0x21e1cde6, 5);
  QX_MD5_STEP(QX_MD5_G, d, a, b, c, m[14], 0xc33707d6, 9);
  QX_MD5_STEP(QX_MD5_G, c, d, a, b, m[3], 0xf4d50d87, 14);
  QX_MD5_STEP(QX_MD5_G, b, c, d, a, m[8], 0x455a14ed, 20);
  QX_MD5_STEP(QX_MD5_G, a, b, c, d, m[13], 0xa9e3e905, 5);
  QX_MD5_STEP(QX_MD5_G, d, a, b, c, m[2], 0xfcefa3f8, 9);
  QX_MD5_STEP(QX_MD5_G, c, d, a, b, m[7], 0x676f02d9, 14);
  QX_MD5_STEP(QX_MD5_G, b, c, d, a, m[12], 0x8d2a4c8a, 20);

  // The third round takes word (3i + 5) mod 16: 5, 8, 11, 14 and so on.
  QX_MD5_STEP(QX_MD5_H, a, b, c, d, m[5], 0xfffa3942, 4);
  QX_MD5_STEP(QX_MD5_H, d, a, b, c, m[8], 0x8771f681, 11);
  QX_MD5_STEP(QX_MD5_H, c, d, a, b, m[11], 0x6d9d6122, 16);
  QX_MD5_STEP(QX_MD5_H, b, c, d, a, m[14], 0xfde5380c, 23);
  QX_MD5_STEP(QX_MD5_H, a, b, c, d, m[1], 0xa4beea44, 4);
  QX_MD5_STEP(QX_MD5_H, d, a, b, c, m[4], 0x4bdecfa9, 11);
  QX_MD5_STEP(QX_MD5_H, c, d, a, b, m[7], 0xf6bb4b60, 16);
  QX_MD5_STEP(QX_MD5_H, b, c, d, a, m[10], 0xbebfbc70, 23);
  QX_MD5_STEP(QX_MD5_H, a, b, c, d, m[13], 0x289b7ec6, 4);
  QX_MD5_STEP(QX_MD5_H, d, a, b, c, m[0], 0xeaa127fa, 11);
  QX_MD5_STEP(QX_MD5_H, c, d, a, b, m[3], 0xd4ef3085, 16);
  QX_MD5_STEP(QX_MD5_H, b, c, d, a, m[6], 0x04881d05, 23);
  QX_MD5_STEP(QX_MD5_H, a, b, c, d, m[9], 0xd9d4d039, 4);
  QX_MD5_STEP(QX_MD5_H, d, a, b, c, m[12], 0xe6db99e5, 11);
  QX_MD5_STEP(QX_MD5_H, c, d, a, b, m[15], 0x1fa27cf8, 16);
  QX_MD5_STEP(QX_MD5_H, b, c, d, a, m[2], 0xc4ac5665, 23);

  // The fourth round takes word 7i mod 16: 0, 7, 14, 5 and so on.
  QX_MD5_STEP(QX_MD5_I, a, b, c, d, m[0], 0xf4292244, 6);
  QX_MD5_STEP(QX_MD5_I, d, a, b, c, m[7], 0x432aff97, 10);
  QX_MD5_STEP(QX_MD5_I, c, d, a, b, m[14], 0xab9423a7, 15);
  QX_MD5_STEP(QX_MD5_I, b, c, d, a, m[5], 0xfc93a039, 21);
  QX_MD5_STEP(QX_MD5_I, a, b, c, d, m[12], 0x655b59c3, 6);
  QX_MD5_STEP(QX_MD5_I, d, a, b, c, m[3], 0x8f0ccc92, 10);
  QX_MD5_STEP(QX_MD5_I, c, d, a, b, m[10], 0xffeff47d, 15);
  QX_MD5_STEP(QX_MD5_I, b, c, d, a, m[1], 0x85845dd1, 21);
  QX_MD5_STEP(QX_MD5_I, a, b, c, d, m[8], 0x6fa87e4f, 6);
  QX_MD5_STEP(QX_MD5_I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
  QX_MD5_STEP(QX_MD5_I, c, d, a, b, m[6], 0xa3014314, 15);
  QX_MD5_STEP(QX_MD5_I, b, c, d, a, m[13], 0x4e0811a1, 21);
  QX_MD5_STEP(QX_MD5_I, a, b, c, d, m[4], 0xf7537e82, 6);
  QX_MD5_STEP(QX_MD5_I, d, a, b, c, m[11], 0xbd3af235, 10);
  QX_MD5_STEP(QX_MD5_I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
  QX_MD5_STEP(QX_MD5_I, b, c, d, a, m[9], 0xeb86d391, 21);
  // The old state is added to the mixed words, modulo 2^32, which chains this block to those
  // before it. `st` has to stay unchanged until here.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

#undef QX_MD5_STEP
#undef QX_MD5_F
#undef QX_MD5_G
#undef QX_MD5_H
#undef QX_MD5_I

}  // namespace

// Input may arrive in pieces of any size: whole blocks are mixed at once and the rest waits in
// `buffer`. With 60 bytes waiting and 10 arriving, 4 complete the block and 6 are kept for the
// next call.
void Md5State::update(const uint8_t* data, size_t n) {
  // The fill level of `buffer` is derived from the total, so it must be read before the total
  // grows.
  size_t have = static_cast<size_t>(byte_count % 64);
  byte_count += n;
  if (have) {
    const size_t take = std::min(n, 64 - have);
    std::memcpy(buffer + have, data, take);
    data += take;
    n -= take;
    have += take;
    // The block is still short and all input has been taken, so there is nothing to mix yet.
    if (have < 64) return;
    transform(state, buffer);
  }
  while (n >= 64) {
    transform(state, data);
    data += 64;
    n -= 64;
  }
  // The buffer is free here, either empty from the start or just mixed. The test also skips memcpy
  // for empty input, whose pointer may be null.
  if (n) std::memcpy(buffer, data, n);
}

void Md5State::update_display(const Value& v) {
  if (v.is_string())
    update(v.as_string());
  else
    update(v.to_string());
}

// Pads and finishes a copy, so the running state is unchanged and can take more data after a
// digest has been read.
std::array<uint8_t, 16> Md5State::digest() const {
  Md5State copy(*this);
  // Taken from the original count, because the padding fed to the copy must not be included in the
  // length.
  const uint64_t bits = byte_count * 8;
  // 0x80, zeros up to 56 mod 64, then the bit count: 9 to 72 bytes.
  uint8_t tail[72] = {0x80};
  const size_t have = static_cast<size_t>(byte_count % 64);
  // `pad` is the distance to the length field. With 3 bytes waiting it is 53, filling one block (3
  // + 53 + 8 = 64); with 60 waiting the length no longer fits, so it is 60 and fills two (60 + 60
  // + 8 = 128).
  const size_t pad = (have < 56 ? 56 : 120) - have;
  // The length goes in lowest byte first, as MD5 requires.
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<uint8_t>(bits >> (8 * i));
  // This ends exactly on a block boundary, so the copy's state is final and nothing is left in its
  // buffer.
  copy.update(tail, pad + 8);
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(copy.state[i] >> (8 * k));
  return out;
}

std::string Md5State::hex_digest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Two lowercase digits per byte, high half first, 32 characters in all. The digest is computed
  // afresh on each call.
  for (uint8_t b : digest()) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace qx
