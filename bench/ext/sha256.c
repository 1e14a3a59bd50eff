/* SHA-256 of 1 MiB (bytes i * 31 + 7), one source for three builds:
     native:       cc -O2 -DSHA_NATIVE        (prints the digest)
     freestanding: clang --target=wasm32 -nostdlib, export `run` for wasm-interp
     extension:    -DSHA_EXTENSION, call id 1 of a wasm32-wasi reactor
   `run` returns the first 4 digest bytes so that nothing is optimised away. */
#include <stddef.h>
#include <stdint.h>

/* Fills a static buffer with a fixed byte pattern and hashes it into a static digest. hash_mib
   ties the steps together and is called by the entry point of each build; sha256 cuts its input
   into 64-byte blocks and pads the rest, and block mixes one of them into the eight-word state.
   The static buffers are shared, so calls must not overlap. */
#define MIB (1u << 20)
static uint8_t data[MIB];
static uint8_t digest[32];

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

/* n must lie between 1 and 31, since 0 would shift by 32, which C leaves undefined. Both arguments
   are evaluated twice and must have no side effects. */
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  /* Joins bytes big-endian on any host: 61 62 63 80 becomes 0x61626380. The casts come first
     because a plain byte promotes to int, which a shift by 24 could overflow. */
  for (int i = 0; i < 16; ++i) w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  /* k is the eighth working word, as h already names the state; the constants are the capital K. */
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    /* The order matters: each word takes its neighbour's old value before that neighbour is
       overwritten. */
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

static void sha256(const uint8_t* p, size_t n, uint8_t out[32]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) block(h, p + i);
  uint8_t tail[128] = {0};
  size_t rest = n - i;
  for (size_t j = 0; j < rest; ++j) tail[j] = p[i + j];
  tail[rest] = 0x80;
  /* The rest needs one marker byte and eight length bytes: 55 bytes still fit one block (55 + 9 =
     64), 56 take two. */
  size_t total = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = (uint64_t)n * 8;
  /* Writes the length in bits, big-endian, at the very end of the last block. For 1 MiB that is
     0x800000. */
  for (int j = 0; j < 8; ++j) tail[total - 1 - j] = (uint8_t)(bits >> (8 * j));
  for (size_t j = 0; j < total; j += 64) block(h, tail + j);
  for (int j = 0; j < 8; ++j)
    out[4 * j] = h[j] >> 24, out[4 * j + 1] = h[j] >> 16, out[4 * j + 2] = h[j] >> 8, out[4 * j + 3] = (uint8_t)h[j];
}

static uint32_t hash_mib(void) {
  /* The cast keeps the low byte, so the pattern starts 7, 38, 69 and repeats every 256 bytes. */
  for (uint32_t i = 0; i < MIB; ++i) data[i] = (uint8_t)(i * 31 + 7);
  sha256(data, MIB, digest);
  return (uint32_t)digest[0] << 24 | digest[1] << 16 | digest[2] << 8 | digest[3];
}

#if defined(SHA_NATIVE)
#include <stdio.h>
int main(void) {
  hash_mib();
  for (int i = 0; i < 32; ++i) printf("%02x", digest[i]);
  printf("\n");
  return 0;
}
#elif defined(SHA_EXTENSION)
#include "../../tests/fixtures/wasm/qxs_guest.h"
QXS_EXPORT("qxs_call") int64_t qxs_call(int32_t id, int32_t ptr, int32_t len) {
  (void)id, (void)ptr, (void)len;
  qxs_setup();
  hash_mib();
  qxs_buf b = {0};
  qxs_u8(&b, 0);
  qxs_u8(&b, 6);
  qxs_u32(&b, 32);
  qxs_put(&b, digest, 32);
  return qxs_packed(&b);
}
#else
/* No C library here: what the compiler may call. */
void* memset(void* d, int c, size_t n) {
  /* volatile keeps the compiler from turning this loop into a call to memset, which would recurse. */
  volatile uint8_t* p = d;
  while (n--) *p++ = (uint8_t)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  volatile uint8_t* p = d;
  const uint8_t* q = s;
  while (n--) *p++ = *q++;
  return d;
}
__attribute__((export_name("run"))) uint32_t run(void) { return hash_mib(); }
#endif
