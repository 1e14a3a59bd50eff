// Decodes arbitrary text as hexadecimal and as Base64 in the four variants.
// The Base64 decoders are strict, so an accepted text is the one canonical
// encoding of its bytes: encoding them again must give the text back. An
// accepted hex text must be its bytes' digits with separators around them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vm/bytes_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (qx::Base64Engine engine : {qx::Base64Engine::Standard, qx::Base64Engine::StandardNoPad,
                                  qx::Base64Engine::UrlSafe, qx::Base64Engine::UrlSafeNoPad}) {
    qx::Result<std::vector<std::uint8_t>> decoded = qx::base64_decode(text, engine);
    if (decoded.ok()) {
      if (qx::base64_encode(decoded.value(), engine) != text) qx::fuzz::fail("accepted Base64 is not canonical");
    } else if (decoded.error().empty()) {
      qx::fuzz::fail("Base64 error without message");
    }
    // The other direction: any bytes encode to a text that decodes back.
    const std::span<const std::uint8_t> raw(data, size);
    qx::Result<std::vector<std::uint8_t>> back = qx::base64_decode(qx::base64_encode(raw, engine), engine);
    if (!back.ok() || back.value() != std::vector<std::uint8_t>(raw.begin(), raw.end()))
      qx::fuzz::fail("Base64 round trip lost bytes");
  }
  qx::Result<std::vector<std::uint8_t>> hex = qx::hex_decode_value(text);
  if (hex.ok()) {
    std::string digits;
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (qx::bytes_to_hex(hex.value(), "") != digits) qx::fuzz::fail("hex decoding changed the digits");
  } else if (hex.error().rfind("bytes: ", 0) != 0) {
    qx::fuzz::fail("hex error without the operation name");
  }
  return 0;
}
