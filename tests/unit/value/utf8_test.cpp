#include "value/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// A bad or a multi-byte sequence at every offset around the 16-byte ASCII
// steps is found (or accepted) exactly as a byte-wise check would.
TEST(Utf8, ValidityAtEveryPositionOfALongText) {
  struct Row {
    const char* piece;
    bool valid;
  };
  const Row rows[] = {
      {"\xC3\xA9", true},      {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
      {"\xC3", false},         {"\xED\xA0\x80", false},  // a surrogate
      {"\xC0\xAF", false},     {"\x80", false},
  };
  for (const Row& r : rows) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string s(40, 'a');
      s.insert(at, r.piece);
      EXPECT_EQ(utf8_valid(s), r.valid) << "piece " << at;
      // At the very end, a truncated sequence stays invalid.
      EXPECT_EQ(utf8_valid(std::string(at, 'b') + r.piece), r.valid) << "tail " << at;
    }
  }
  EXPECT_TRUE(utf8_valid(""));
  EXPECT_TRUE(utf8_valid(std::string(1000, 'z')));
}

}  // namespace
}  // namespace qx
