#pragma once
// The module's interface to the platform's digests (OpenSSL's libcrypto) and
// random source (getrandom). `sha256_hex` also serves atomic file writes and
// the desktop runtime.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "value/result.h"

namespace qx {

enum class DigestKind : uint8_t { Sha256, Sha512 };

// A digest of 32 (SHA-256) or 64 (SHA-512) bytes.
struct Digest {
  std::array<uint8_t, 64> bytes{};
  unsigned size = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

Result<Digest> sha_digest(DigestKind kind, std::span<const uint8_t> data);
// HMAC (RFC 2104); a key longer than the hash's block is hashed first.
Result<Digest> hmac_digest(DigestKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data);
// Lower-case hexadecimal, high nibble first (64 or 128 digits).
std::string digest_hex(const Digest& digest);
// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
Result<std::string> sha256_hex(std::span<const uint8_t> data);

// A digest fed piece by piece (a download hashed as it arrives).
class DigestStream {
 public:
  explicit DigestStream(DigestKind kind);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  // The first failure (also one at construction) is kept and returned by `finish`.
  void update(std::span<const uint8_t> data);
  Result<Digest> finish();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
  std::string error_;
};

// 16 bytes from the kernel's random source.
Result<std::array<uint8_t, 16>> random_uuid_bytes();
// A version-4 UUID of the bytes: version nibble 4, variant bits 10, in the
// hyphenated lower-case form of 36 characters.
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);

}  // namespace qx
