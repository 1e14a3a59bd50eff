// The published SHA-2 (FIPS 180-4) and HMAC (RFC 4231) vectors, and the Crypto
// methods that reach them through the dispatcher.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "libs/crypto/digest.h"
#include "libs/library_test.h"

namespace qx {
namespace {

// The span views the characters without copying them, so the string behind it has to outlive the
// digest call. Its length comes from the view, so the empty message becomes a span of size zero.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A failed digest becomes "ERROR: " plus its message, so a comparison with the expected hex fails
// and prints the reason instead of reading a value that is not there.
std::string hex_of(Result<Digest> d) { return d ? digest_hex(d.value()) : "ERROR: " + d.error(); }

// Message lengths sit on padding edges. The 56-byte message leaves no room in a 64-byte SHA-256
// block for the marker byte and the 8-byte length, so padding spills into a second block; 112
// bytes do the same to the 128-byte SHA-512 block. One million bytes are exactly 15625 blocks, so
// the padding is a block of its own.
TEST(Digest, Fips180Vectors) {
  struct Row {
    DigestKind kind;
    std::string message;
    std::string_view hex;
  } rows[] = {
      {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestKind::Sha256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestKind::Sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
      {DigestKind::Sha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
       "1a538327af927da3e"},
      {DigestKind::Sha512,
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd265"
       "45e96e55b874be909"},
  };
  // The label is the message size, since printing the million-byte message would bury the failure.
  for (const Row& r : rows) EXPECT_EQ(hex_of(sha_digest(r.kind, bytes_of(r.message))), r.hex) << r.message.size();
  // The shortcut that returns hex directly must agree with the general call. This relies on row 0
  // staying the SHA-256 "abc" row.
  EXPECT_EQ(sha256_hex(bytes_of("abc")).value(), rows[0].hex);
}

TEST(Digest, Rfc4231Vectors) {
  // HMAC hashes a key longer than the block before using it. 131 bytes exceed both the 64-byte and
  // the 128-byte block, so this key takes that path for both digests, while 20 bytes take it for
  // neither.
  const std::string key20(20, '\x0b'), key131(131, '\xaa');
  struct Row {
    std::string key, data;
    std::string_view sha256, sha512;
  } rows[] = {
      {key20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
       "02e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b636e070a38bce737"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
       "c8b915a985d786598"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed "
       "before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446"
       "065c97440fa8c6a58"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hex_of(hmac_digest(DigestKind::Sha256, bytes_of(r.key), bytes_of(r.data))), r.sha256) << r.data;
    EXPECT_EQ(hex_of(hmac_digest(DigestKind::Sha512, bytes_of(r.key), bytes_of(r.data))), r.sha512) << r.data;
  }
}

// The receiver is the message and the first argument is the key. A key that is not a string is
// used as its text, so 5 acts as "5" and null as "null". A missing key is an error, a surplus
// argument to sha256 is ignored, and method names are case-sensitive.
TEST(CryptoMethods, ThroughTheDispatcher) {
  Vm vm;
  const Value abc = Value::text(Kind::Crypto, "abc");
  const Value jefe_text = Value::text(Kind::Crypto, "what do ya want for nothing?");
  const Value empty = Value::text(Kind::Crypto, "");
  struct Row {
    const Value& receiver;
    std::string_view method;
    std::vector<Value> args;
    // Owned text, because two rows compute their expected hex at run time through hmac_digest.
    std::string expected;
  } rows[] = {
      {abc, "sha256", {Value::integer(9)}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {empty, "sha256", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {jefe_text, "hmac_sha256", {Value::string("Jefe")},
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {abc, "hmac_sha256", {Value::integer(5)}, hex_of(hmac_digest(DigestKind::Sha256, bytes_of("5"), bytes_of("abc")))},
      {abc, "hmac_sha512", {Value::null()}, hex_of(hmac_digest(DigestKind::Sha512, bytes_of("null"), bytes_of("abc")))},
      {abc, "to_string", {}, "abc"},
      {abc, "hmac_sha256", {}, "ERROR: crypto.hmac_sha256() missing 1 argument"},
      {abc, "hmac_sha512", {}, "ERROR: crypto.hmac_sha512() missing 1 argument"},
      {abc, "SHA256", {}, "ERROR: crypto has no method `SHA256`"},
  };
  for (const Row& r : rows) EXPECT_EQ(libtest::call_text(vm, r.receiver, r.method, r.args), r.expected) << r.method;
}

TEST(CryptoMethods, UuidsAreRandomVersion4) {
  Vm vm;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = libtest::call_text(vm, Value::text(Kind::Crypto, ""), "uuid");
    // Stops the test on a wrong length, because the checks below index up to position 23.
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(u[dash], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    // The top two bits of this digit are fixed at binary 10, which leaves the four values 8, 9, a
    // and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a size of 64 means no draw repeated an earlier one.
  EXPECT_EQ(seen.size(), 64u);
}

// Only six bits are fixed. With all ones, byte 6 turns from ff to 4f and byte 8 from ff to bf;
// with all zeros they become 40 and 80. Any other bit forced by the layout would show in one of
// the two texts.
TEST(CryptoMethods, UuidLayoutKeepsTheRandomBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace qx
