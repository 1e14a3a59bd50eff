// The hand-written MD5 against the RFC 1321 suite and against OpenSSL on
// random lengths fed in random pieces (block boundaries, padding that spills
// into a second block).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "value/value.h"
#include "vm/bytes_codec.h"

namespace qx {
namespace {

// Each text is fed in a single update; the 80-digit row is longer than one 64-byte block.
TEST(Md5State, Rfc1321Suite) {
  const std::pair<std::string_view, std::string_view> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : suite) {
    Md5State s;
    s.update(text);
    EXPECT_EQ(s.hex_digest(), hex) << text;
  }
}

TEST(Md5State, MatchesOpenSslOnPiecesOfRandomLengths) {
  // The fixed seed repeats the same lengths, bytes and pieces on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    // The first 200 rounds take each length from 0 to 199 once. That includes tails of 56 to 63
    // bytes, where the end marker and the eight length bytes no longer fit in the same block. The
    // remaining 100 rounds go up to 4999 bytes.
    const size_t length = round < 200 ? static_cast<size_t>(round) : rng() % 5000;
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    Md5State s;
    for (size_t at = 0; at < length;) {
      // Pieces run from 0 to 129 bytes, so one may be empty, in which case the loop just draws
      // again, or may cover more than two blocks.
      const size_t piece = std::min<size_t>(length - at, rng() % 130);
      s.update(data.data() + at, piece);
      at += piece;
    }
    uint8_t want[16];
    unsigned size = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(s.hex_digest(), bytes_to_hex(std::span<const uint8_t>(want, size), "")) << length;
  }
}

}  // namespace
}  // namespace qx
