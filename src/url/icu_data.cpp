// The common-data table of a statically linked ICU. QX needs ICU's data only
// for the UTS #46 mapping of URL hosts; case mapping uses properties compiled
// into libicuuc. Without this table the linker would pull in the whole data
// archive (30 MB); with it, a look-up of any other item finds nothing, as with
// ICU's own stub data library.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>

extern "C" const uint8_t qx_uts46_data[];

namespace {

struct PointerEntry {
  const char* name;
  const void* header;
};

// The layout of a common data file whose table of contents holds pointers.
struct PointerCommonData {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count;
  uint32_t reserved;
  PointerEntry entries[1];  // sorted by name
};

}  // namespace

extern "C" U_EXPORT const PointerCommonData U_ICUDATA_ENTRY_POINT;
extern "C" U_EXPORT const PointerCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP"
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0},
    1,
    0,
    {{U_ICUDATA_NAME "/uts46.nrm", qx_uts46_data}}};
