// Build tool: writes one item of the installed ICU data (header and body) to
// a file, so that the executable can carry that item alone instead of ICU's
// whole data library. Only normalisation items (".nrm") are supported: their
// body states its own size.
#include <unicode/udata.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <name> <output file>\n", argv[0]);
    return 2;
  }
  UErrorCode status = U_ZERO_ERROR;
  UDataMemory* item = udata_open(nullptr, "nrm", argv[1], &status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "ICU data item %s.nrm: %s\n", argv[1], u_errorName(status));
    return 1;
  }
  // The body follows a header that starts with its own size and two magic
  // bytes; ICU gives only the body's address.
  const auto* body = static_cast<const uint8_t*>(udata_getMemory(item));
  const uint8_t* header = nullptr;
  for (uint16_t size = 16; size <= 1024 && !header; size += 2) {
    uint16_t stated;
    std::memcpy(&stated, body - size, 2);
    if (stated == size && body[2 - size] == 0xda && body[3 - size] == 0x27) header = body - size;
  }
  int32_t indexes[8];
  std::memcpy(indexes, body, sizeof indexes);
  const int32_t body_size = indexes[7];  // a normalisation item's total size
  if (!header || body_size <= 0 || body_size > (64 << 20)) {
    std::fprintf(stderr, "ICU data item %s.nrm: unexpected layout\n", argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(body - header) + static_cast<size_t>(body_size);
  FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(header, 1, size, out) != size || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  udata_close(item);
  return 0;
}
