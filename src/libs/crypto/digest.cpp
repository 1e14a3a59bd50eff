/*
 * Wraps libcrypto's one-shot, keyed and incremental digests and the kernel's random source behind
 * results that carry an error text. The digest paths share the cached algorithm objects from
 * digest_md and report failures through openssl_fault. A DigestStream is constructed, updated any
 * number of times and finished once, with the first failure held back until finish.
 */
#include "libs/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "vm/bytes_codec.h"

namespace qx {

namespace {

// Fetched once per process: an implicit fetch per call costs a lookup in the
// provider's tables under a lock. The configuration file is not read, so no
// setting outside the program changes what a digest means.
const EVP_MD* digest_md(DigestKind kind) {
  static const EVP_MD* const sha256 = [] {
    // Must precede the fetch, which would otherwise initialise the library with its defaults and
    // load the configuration. A failed fetch leaves null cached for the rest of the process, so
    // callers check for it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  static const EVP_MD* const sha512 = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return EVP_MD_fetch(nullptr, "SHA512", nullptr);
  }();
  return kind == DigestKind::Sha256 ? sha256 : sha512;
}

std::string openssl_fault(std::string_view what) {
  const unsigned long code = ERR_get_error();
  // Takes the oldest queued error above, then empties the queue so that leftovers cannot be blamed
  // for a later failure.
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

Result<Digest> sha_digest(DigestKind kind, std::span<const uint8_t> data) {
  const EVP_MD* md = digest_md(kind);
  if (!md) return err(openssl_fault("digest unavailable"));
  Digest out;
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &size, md, nullptr) != 1)
    return err(openssl_fault("digest failed"));
  out.size = size;
  return out;
}

Result<Digest> hmac_digest(DigestKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const EVP_MD* md = digest_md(kind);
  if (!md) return err(openssl_fault("digest unavailable"));
  Digest out;
  unsigned size = 0;
  // An empty key is a valid key; OpenSSL wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  if (!HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.bytes.data(), &size))
    return err(openssl_fault("HMAC failed"));
  out.size = size;
  return out;
}

DigestStream::DigestStream(DigestKind kind) {
  const EVP_MD* md = digest_md(kind);
  // With no algorithm the context stays null; error_ is then set, and update and finish return
  // before touching it.
  EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
  if (!md) {
    error_ = openssl_fault("digest unavailable");
  } else if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    error_ = openssl_fault("digest failed");
  }
  // Stored even if initialisation failed, so that the destructor frees it. Freeing null is
  // allowed.
  ctx_ = ctx;
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void DigestStream::update(std::span<const uint8_t> data) {
  if (!error_.empty() || data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    error_ = openssl_fault("digest failed");
}

Result<Digest> DigestStream::finish() {
  if (!error_.empty()) return err(error_);
  Digest out;
  unsigned size = 0;
  // Finalising ends the computation: the context accepts no further data afterwards.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.bytes.data(), &size) != 1)
    return err(openssl_fault("digest failed"));
  out.size = size;
  return out;
}

std::string digest_hex(const Digest& digest) { return bytes_to_hex(digest.view(), ""); }

Result<std::string> sha256_hex(std::span<const uint8_t> data) {
  Result<Digest> d = sha_digest(DigestKind::Sha256, data);
  if (!d) return err(std::move(d).error());
  return digest_hex(d.value());
}

Result<std::array<uint8_t, 16>> random_uuid_bytes() {
  std::array<uint8_t, 16> out{};
  size_t have = 0;
  while (have < out.size()) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues behind the bytes it already has.
    const ssize_t n = getrandom(out.data() + have, out.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string("random source failed: ") + std::strerror(errno));
    }
    have += static_cast<size_t>(n);
  }
  return out;
}

std::string uuid_v4_text(std::array<uint8_t, 16> b) {
  // Keeps the low four bits and sets the high ones: 0xff becomes 0x4f here and 0xbf for byte 8
  // below. In the 32 hex digits these bytes start at positions 12 and 16, the first digits of the
  // third and fourth groups.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = bytes_to_hex(b, "");
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace qx
