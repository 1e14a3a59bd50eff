// Strict record reading: what app.json does not use (refused unknown keys,
// required fields, enums, the widest integers).
#include <gtest/gtest.h>

#include "value/json_record.h"

namespace qx {
namespace {

// Returns the first error met, or "a/index" when all steps pass. The order decides which error a
// row shows: the shape and unknown keys come first, then the missing `a`, then the variant of `b`,
// and the number type of `a` last.
std::string read_error(std::string_view text, JsonRecord::Unknown unknown) {
  auto doc = json_parse(text);
  EXPECT_TRUE(doc.ok());
  auto rec = JsonRecord::read(text, *doc, "struct T", {"a", "b"}, unknown);
  if (!rec.ok()) return rec.error();
  auto a = rec->require("a");
  if (!a.ok()) return a.error();
  auto b = json_field_enum(text, rec->get("b"), {"x", "y"}, 0);
  if (!b.ok()) return b.error();
  auto n = json_field_u64(text, *a, 0);
  return n.ok() ? std::to_string(*n) + "/" + std::to_string(*b) : n.error();
}

TEST(JsonRecord, StrictForms) {
  using U = JsonRecord::Unknown;
  // An array fills the fields by position, so [7] sets `a` to 7 and leaves `b` at its default
  // index 0, giving "7/0". Columns count from 1 and point at the start of the offending token: in
  // {"a":1,"c":2} the quote opening `c` is character 8.
  const std::vector<std::tuple<const char*, U, const char*>> cases = {
      {R"({"a":18446744073709551615,"b":"y"})", U::Refuse, "18446744073709551615/1"},
      {R"([7])", U::Refuse, "7/0"},
      {R"({"a":1,"c":2})", U::Ignore, "1/0"},
      {R"({"a":1,"c":2})", U::Refuse, "unknown field `c`, expected one of `a`, `b` at line 1 column 8"},
      {R"({"b":"x"})", U::Refuse, "missing field `a` at line 1 column 1"},
      {R"({"a":1,"b":"z"})", U::Refuse, "unknown variant `z`, expected one of `x`, `y` at line 1 column 12"},
      {R"({"a":-1})", U::Refuse, "invalid value: integer `-1`, expected u64 at line 1 column 6"},
      {R"({"a":1e3})", U::Refuse, "invalid type: floating point `1000.0`, expected u64 at line 1 column 6"},
      {R"({"a":null})", U::Refuse, "invalid type: null, expected u64 at line 1 column 6"},
      {R"("s")", U::Refuse, "invalid type: string \"s\", expected struct T at line 1 column 1"},
  };
  for (const auto& [text, unknown, expected] : cases) EXPECT_EQ(read_error(text, unknown), expected) << text;
}

}  // namespace
}  // namespace qx
