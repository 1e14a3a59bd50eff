// The field lookup of instances and the short-name compare under it.
#include <gtest/gtest.h>

#include <string>

#include "value/value.h"

namespace qx {
namespace {

// Every length up to past the word-compare range, a difference at every
// position: the compare must agree with memcmp.
TEST(SameShortBytes, AgreesWithMemcmpAtEveryLengthAndPosition) {
  for (size_t n = 0; n <= 24; ++n) {
    std::string a;
    for (size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    const std::string b = a;
    EXPECT_TRUE(same_short_bytes(a.data(), b.data(), n)) << "length " << n;
    for (size_t pos = 0; pos < n; ++pos) {
      std::string c = a;
      c[pos] = static_cast<char>(c[pos] ^ 0x20);
      EXPECT_FALSE(same_short_bytes(a.data(), c.data(), n)) << "length " << n << " differing at " << pos;
    }
  }
}

FieldMap fields_named(std::initializer_list<const char*> names) {
  FieldMap m;
  int64_t i = 0;
  for (const char* n : names) m.insert(n, Member{Value::integer(i++), true});
  return m;
}

TEST(InstanceField, FindsByExactNameInSmallAndIndexedMaps) {
  // Names of equal length that differ only late, prefixes, and the empty name.
  const InstanceCell small("S", fields_named({"total", "calls", "totaL", "", "tot", "total_count"}));
  struct Case {
    const char* name;
    int64_t expect;  // -1: absent
  } cases[] = {
      {"total", 0}, {"calls", 1}, {"totaL", 2}, {"", 3}, {"tot", 4}, {"total_count", 5},
      {"tota", -1}, {"totals", -1}, {"Total", -1}, {"total_counT", -1},
  };
  for (const Case& c : cases) {
    const Member* m = small.field(c.name);
    if (c.expect < 0) {
      EXPECT_EQ(m, nullptr) << c.name;
    } else {
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->value.as_int(), c.expect) << c.name;
    }
  }

  // Past the linear range the map's index answers; same results.
  InstanceCell big("B", FieldMap{});
  for (int i = 0; i < 40; ++i) big.fields.insert("field_" + std::to_string(i), Member{Value::integer(i), true});
  for (int i = 0; i < 40; ++i) {
    Member* m = big.field("field_" + std::to_string(i));
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->value.as_int(), i);
  }
  EXPECT_EQ(big.field("field_40"), nullptr);
  EXPECT_EQ(big.field("field_"), nullptr);

  // The mutable lookup gives the stored member itself.
  big.field("field_7")->value = Value::string("seven");
  EXPECT_EQ(big.fields.find("field_7")->value.as_string(), "seven");
}

// A remembered position is only a guess: a key shared by instances of other
// layouts, a removed field, a hint past the end or a hint left by another
// name must still find the right field (or none) and then remember it.
TEST(InstanceField, HintedLookupChecksTheRememberedPosition) {
  InstanceCell a("A", fields_named({"total", "calls", "add"}));
  InstanceCell b("B", fields_named({"add", "calls", "totaL", "total"}));
  InstanceCell big("C", FieldMap{});
  for (int i = 0; i < 20; ++i) big.fields.insert("field_" + std::to_string(i), Member{Value::integer(i), true});
  big.fields.insert("total", Member{Value::integer(20), true});
  struct Case {
    InstanceCell* inst;
    const char* name;
    uint32_t hint_before;
    int64_t expect;  // -1: absent
    uint32_t hint_after;
  } cases[] = {
      {&a, "calls", 0, 1, 1},     {&a, "calls", 1, 1, 1},    {&b, "calls", 1, 1, 1},
      {&b, "total", 0, 3, 3},     {&a, "total", 3, 0, 0},    {&b, "totaL", 3, 2, 2},
      {&a, "add", 99, 2, 2},      {&b, "add", 2, 0, 0},      {&a, "missing", 1, -1, 1},
      {&big, "total", 0, 20, 20}, {&big, "field_3", 20, 3, 3},    {&a, "total", 20, 0, 0},
      {&a, "add", 3, 2, 2},       {&a, "calls", UINT32_MAX, 1, 1}, {&a, "missing", UINT32_MAX, -1, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t hint = c.hint_before;
    const Member* m = c.inst->field_hinted(c.name, hint);
    if (c.expect < 0) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->value.as_int(), c.expect);
      EXPECT_EQ(m, c.inst->field(c.name));
    }
    EXPECT_EQ(hint, c.hint_after);
  }
  // A String key carries its hint from one lookup to the next, and a removed
  // field moves the others up without a stale hit.
  const Value key = Value::string("add");
  EXPECT_EQ(a.field_hinted(key.text_cell())->value.as_int(), 2);
  EXPECT_EQ(key.text_cell().field_hint(), 2u);
  a.fields.remove("calls");
  EXPECT_EQ(a.field_hinted(key.text_cell())->value.as_int(), 2);
  EXPECT_EQ(key.text_cell().field_hint(), 1u);
  key.text_cell().set_field_hint(UINT32_MAX);
  EXPECT_EQ(a.field_hinted(key.text_cell())->value.as_int(), 2);
  EXPECT_EQ(key.text_cell().field_hint(), 1u);
  a.fields.remove("add");
  EXPECT_EQ(a.field_hinted(key.text_cell()), nullptr);
  EXPECT_EQ(key.text_cell().field_hint(), 1u);
}

}  // namespace
}  // namespace qx
