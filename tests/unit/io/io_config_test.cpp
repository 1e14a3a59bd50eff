/*
 * Passes text through environment variables to the integer readers behind the I/O settings and
 * checks the parsed number or the exact error message. Three tables cover a reader with two
 * bounds, one that starts at one and one that accepts zero; a scoped variable sets or unsets the
 * text before a case and removes it afterwards, so no case sees the text of the one before. The
 * last test loads the whole configuration with two bad variables and pins which of them is
 * reported.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "io/io_config.h"

namespace qx {
namespace {

struct SettingCase {
  std::optional<const char*> text;  // nothing: unset
  std::optional<uint64_t> value;    // nothing: the error
};

// A variable of this test alone, set for one case.
struct ScopedVar {
  // The pointer is kept without copying the characters and is read again in the destructor, so it
  // must outlive the object; string literals do.
  const char* name;
  ScopedVar(const char* n, std::optional<const char*> text) : name(n) {
    if (text) ::setenv(name, *text, 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() { ::unsetenv(name); }
};

TEST(IoConfig, RangedSettingsTakeOneToTheUpperBound) {
  // An unset variable gives the default of 7, but an empty text is an error. Blanks around the
  // digits are accepted, blanks between them are not. 65 is one past the bound, and twenty nines
  // do not fit in 64 bits; both give the same message as text that is no number.
  const SettingCase cases[] = {
      {std::nullopt, 7}, {"8", 8},    {" 8 ", 8},      {"\t64\n", 64}, {"1", 1},
      {"0", {}},         {"65", {}},  {"abc", {}},     {"-1", {}},     {"", {}},
      {"8 8", {}},       {"1e3", {}}, {"99999999999999999999", {}},
  };
  for (const SettingCase& c : cases) {
    ScopedVar var("QX_TEST_IO_WORKERS", c.text);
    Result<uint64_t> r = env_int_in_range("QX_TEST_IO_WORKERS", 7, 64);
    const std::string label = c.text ? *c.text : "(unset)";
    if (c.value) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), "QX_TEST_IO_WORKERS must be an integer between 1 and 64") << label;
    }
  }
}

TEST(IoConfig, LowerBoundSettings) {
  const SettingCase cases[] = {
      {std::nullopt, 30000}, {"1", 1}, {" 250 ", 250}, {"18446744073709551615", UINT64_MAX},
      {"0", {}},             {"x", {}}, {"-5", {}},
  };
  for (const SettingCase& c : cases) {
    ScopedVar var("QX_TEST_IO_TIMEOUT", c.text);
    Result<uint64_t> r = env_int_at_least("QX_TEST_IO_TIMEOUT", 30000);
    const std::string label = c.text ? *c.text : "(unset)";
    if (c.value) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), "QX_TEST_IO_TIMEOUT must be an integer no less than 1") << label;
    }
  }
}

TEST(IoConfig, ZeroIsAllowedWhereTheLowerBoundIsZero) {
  const SettingCase cases[] = {{std::nullopt, 0}, {"0", 0}, {"500", 500}, {"-5", {}}, {"5ms", {}}};
  for (const SettingCase& c : cases) {
    ScopedVar var("QX_TEST_IDLE", c.text);
    Result<uint64_t> r = env_int_at_least_zero("QX_TEST_IDLE", 0);
    const std::string label = c.text ? *c.text : "(unset)";
    if (c.value) {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(*r, *c.value) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), "QX_TEST_IDLE must be an integer not less than 0") << label;
    }
  }
}

TEST(IoConfig, TheFirstBadVariableInTableOrderIsTheError) {
  ScopedVar a("QX_IO_BLOCKING_QUEUE", "8193");
  ScopedVar b("QX_IO_SHUTDOWN_TIMEOUT_MS", "0");
  Result<IoConfig> c = IoConfig::from_env();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "QX_IO_BLOCKING_QUEUE must be an integer between 1 and 8192");
  ::unsetenv("QX_IO_BLOCKING_QUEUE");
  // The variable b is still set to 0, so its error now comes forward.
  c = IoConfig::from_env();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "QX_IO_SHUTDOWN_TIMEOUT_MS must be an integer no less than 1");
}

}  // namespace
}  // namespace qx
