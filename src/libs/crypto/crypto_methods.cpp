// Methods of Crypto values: digests and keyed digests of the value's text,
// and random UUIDs. The platform side is in digest.h.
#include <string>

#include "libs/crypto/digest.h"
#include "vm/library.h"

namespace qx {

namespace {

using Method = LibraryMethod;

// Declared ahead because the table below takes their addresses before they are defined.
Result<Value, VmError> sha256(const LibraryCall& call);
Result<Value, VmError> sha512(const LibraryCall& call);
Result<Value, VmError> hmac_sha256(const LibraryCall& call);
Result<Value, VmError> hmac_sha512(const LibraryCall& call);
Result<Value, VmError> uuid(const LibraryCall& call);
Result<Value, VmError> to_string(const LibraryCall& call);

// Maps the method name used in a call to its handler; a new method needs an entry here as well as
// a function.
constexpr std::pair<std::string_view, Method> kCryptoMethods[] = {
    {"sha256", &sha256}, {"sha512", &sha512}, {"hmac_sha256", &hmac_sha256},
    {"hmac_sha512", &hmac_sha512}, {"uuid", &uuid}, {"to_string", &to_string},
};

// Only a view: the string must outlive every use of the span.
std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Common end of the digest methods. A failure is prefixed with the called name, as in
// "crypto.sha256(): ...", so one function serves them all.
Result<Value, VmError> digest_text(const LibraryCall& call, Result<Digest> digest) {
  if (!digest) return err(call.error("crypto." + std::string(call.name) + "(): " + std::move(digest).error()));
  return Value::string(digest_hex(digest.value()));
}

// The first argument is the key and the receiver's text is the message. Further arguments are
// ignored.
Result<Value, VmError> hmac(const LibraryCall& call, DigestKind kind) {
  if (call.args.empty()) return err(call.error("crypto." + std::string(call.name) + "() missing 1 argument"));
  // Held in a local because the span passed on below points into it.
  const std::string key = call.args[0].to_string();
  return digest_text(call, hmac_digest(kind, text_bytes(key), text_bytes(call.receiver.as_string())));
}

Result<Value, VmError> sha256(const LibraryCall& call) {
  return digest_text(call, sha_digest(DigestKind::Sha256, text_bytes(call.receiver.as_string())));
}

Result<Value, VmError> sha512(const LibraryCall& call) {
  return digest_text(call, sha_digest(DigestKind::Sha512, text_bytes(call.receiver.as_string())));
}

Result<Value, VmError> hmac_sha256(const LibraryCall& call) { return hmac(call, DigestKind::Sha256); }

Result<Value, VmError> hmac_sha512(const LibraryCall& call) { return hmac(call, DigestKind::Sha512); }

// The receiver's text plays no part in the result.
Result<Value, VmError> uuid(const LibraryCall& call) {
  Result<std::array<uint8_t, 16>> bytes = random_uuid_bytes();
  if (!bytes) return err(call.error("crypto.uuid(): " + std::move(bytes).error()));
  return Value::string(uuid_v4_text(bytes.value()));
}

Result<Value, VmError> to_string(const LibraryCall& call) { return Value::string(call.receiver.as_string()); }

Result<Value, VmError> crypto_call_method(const LibraryCall& call) {
  // Built on the first call and shared by all later ones.
  static const LibraryMethodTable<Method> table(kCryptoMethods);
  return table.answer(call, "crypto");
}

}  // namespace

// Connects the file-local dispatcher to values of kind Crypto; the handlers above are reachable
// through it alone.
void register_crypto_module() { register_library_method(Kind::Crypto, &crypto_call_method); }

}  // namespace qx
