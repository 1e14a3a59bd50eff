// Arbitrary text as a credential record file: it reads or fails with the one
// format message; the id of what reads, written again as a record of ours,
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/api/production/credentials.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = qx::parse_credential_record(text);
  if (!record.ok()) {
    if (record.error() != "Invalid application credential JSON format") qx::fuzz::fail("record error of another form");
    return 0;
  }
  auto again = qx::parse_credential_record(qx::credential_file_text(record->id));
  if (!again.ok() || again->id != record->id || again->schema != 1 || again->api_key)
    qx::fuzz::fail("a record of ours does not read back");
  return 0;
}
