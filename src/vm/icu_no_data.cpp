// An empty common-data table for a statically linked ICU. QX uses ICU only
// for case mapping, whose properties are compiled into libicuuc; without
// this table the linker would pull in the whole data archive. A look-up of
// any data item finds nothing, as with ICU's own stub data library.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace {

// The layout of a memory-mapped common data file with an empty table of
// contents.
struct EmptyCommonData {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count;
  uint32_t reserved;
  uint32_t toc[4];
};

}  // namespace

extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT;
extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP"
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0},
    0,
    0,
    {0, 0, 0, 0}};
