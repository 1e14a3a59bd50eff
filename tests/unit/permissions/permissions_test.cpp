/*
 * Checks how capability lists turn into permission decisions, from the bottom up. Names and bits
 * come first, then the parsing of one list into a 16-bit mask, then a set built from an allow list
 * and a deny list, and last the set that is built from the environment. The table tests make their
 * own sets and pass a local denial counter to each check, so their rows do not affect one another.
 * The environment test compares the shared counter with a value taken at its start.
 */
#include "vm/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qx {
namespace {

using Text = std::optional<std::string>;

// The result borrows the characters of `t`, so the Text must outlive it. An unset Text stays unset
// instead of becoming an empty view, which keeps "no variable" and "empty variable" apart for the
// callers.
std::optional<std::string_view> view(const Text& t) {
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

// Builds the expected refusal text in full. It names both variables whichever list caused the
// refusal, so one helper serves capabilities that are denied and those that are merely not
// allowed.
std::string denial(std::string_view capability) {
  return "Permission denied: capability `" + std::string(capability) +
         "` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";
}

// The shift is done in unsigned int and then narrowed. The ten capabilities use bits 0 to 9, so
// nothing is lost in 16 bits.
constexpr uint16_t bit(unsigned c) { return static_cast<uint16_t>(1u << c); }

TEST(Capability, NamesInBitOrder) {
  const std::vector<std::string> expected = {"fs",  "process", "net",     "http",   "mysql",
                                             "device", "env",  "desktop", "screen", "ffi"};
  for (unsigned i = 0; i < Capability::kCount; ++i) EXPECT_EQ(Capability::name(i), expected[i]);
  // Index 10 is the first one past the last capability and gives an empty name rather than a
  // failure.
  EXPECT_EQ(Capability::name(10), "");
  EXPECT_EQ(PermissionSet::names(Capability::kAllMask), expected);
  // Bits 0, 2 and 9 make the mask 1 + 4 + 512 = 517. The names come back in bit order.
  EXPECT_EQ(PermissionSet::names(bit(Capability::Fs) | bit(Capability::Net) | bit(Capability::Ffi)),
            (std::vector<std::string>{"fs", "net", "ffi"}));
  EXPECT_TRUE(PermissionSet::names(0).empty());
}

TEST(PermissionList, EveryAcceptedWordInAnyAsciiCase) {
  struct Row {
    const char* word;
    unsigned capability;
  };
  const Row rows[] = {
      {"fs", Capability::Fs},           {"FILE", Capability::Fs},          {"Files", Capability::Fs},
      {"process", Capability::Process}, {"PROC", Capability::Process},     {"net", Capability::Net},
      {"NetWork", Capability::Net},     {"http", Capability::Http},        {"Reqwest", Capability::Http},
      {"mysql", Capability::Mysql},     {"DB", Capability::Mysql},         {"database", Capability::Mysql},
      {"device", Capability::Device},   {"Serial", Capability::Device},    {"ENV", Capability::Env},
      {"environment", Capability::Env}, {"Path", Capability::Env},         {"desktop", Capability::Desktop},
      {"APP", Capability::Desktop},     {"Qx_App", Capability::Desktop},   {"screen", Capability::Screen},
      {"capture", Capability::Screen},  {"ScreenShot", Capability::Screen}, {"ffi", Capability::Ffi},
      {"NATIVE", Capability::Ffi},
  };
  for (const Row& r : rows) {
    auto mask = parse_permission_list("QX_PERMISSION_ALLOW", std::string_view(r.word));
    ASSERT_TRUE(mask.ok()) << r.word;
    // The result has two layers: the parse can fail, and a successful parse can still hold no
    // mask. Both are checked before `**mask` goes through them.
    ASSERT_TRUE(mask->has_value()) << r.word;
    EXPECT_EQ(**mask, bit(r.capability)) << r.word;
  }
}

TEST(PermissionList, SeparatorsWordsAndFailures) {
  struct Row {
    const char* text;  // null: unset
    // Empty for a text that configures nothing, and also in the error rows, where it is not
    // compared.
    std::optional<uint16_t> mask;
    const char* error;  // expected message, or null
  };
  // A text without any word gives no mask, while `none` gives a mask of zero, and the two must
  // stay distinct. Words add their bits together: `none` adds nothing, so `none fs` is just fs,
  // and "fs, NET;Http" is 1 + 4 + 8 = 13. The error rows quote the offending word in its original
  // case.
  const Row rows[] = {
      {nullptr, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {" ,; \t\n;;", std::nullopt, nullptr},
      {"none", uint16_t{0}, nullptr},
      {"NONE", uint16_t{0}, nullptr},
      {"all", Capability::kAllMask, nullptr},
      {"All,none", Capability::kAllMask, nullptr},
      {"none fs", bit(Capability::Fs), nullptr},
      {"fs, NET;Http", static_cast<uint16_t>(bit(0) | bit(2) | bit(3)), nullptr},
      // Unicode white space separates words too.
      {"fs\u3000net\u00A0http\u2028ffi", static_cast<uint16_t>(bit(0) | bit(2) | bit(3) | bit(9)), nullptr},
      {"fs,fs,files", bit(Capability::Fs), nullptr},
      {"fs, bogus", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `bogus`"},
      {"Bogus;fs", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `Bogus`"},
      {"fs-net", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `fs-net`"},
      // Only ASCII letters are lowered; a non-ASCII letter never matches.
      {"F\u0130LE", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `F\u0130LE`"},
      {"\u0192s", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `\u0192s`"},
      // Bytes that are not UTF-8 belong to a word and show as U+FFFD.
      {"fs,n\xFFt", std::nullopt, "QX_PERMISSION_ALLOW contains unknown permission capability `n\uFFFDt`"},
  };
  for (const Row& r : rows) {
    const std::string label = r.text ? r.text : "(unset)";
    std::optional<std::string_view> text;
    // Assigned only for a non-null pointer, so the first row really passes an unset value and the
    // second an empty text.
    if (r.text) text = r.text;
    auto got = parse_permission_list("QX_PERMISSION_ALLOW", text);
    if (r.error) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error(), r.error) << label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << label << ": " << got.error();
    EXPECT_EQ(*got, r.mask) << label;
  }
}

TEST(PermissionSet, AllowAndDenyTogether) {
  struct Row {
    Text allow;
    Text deny;
    uint16_t allowed;  // capabilities that pass
    bool allow_configured;
  };
  const uint16_t all = Capability::kAllMask;
  // Without a configured allow list everything starts out allowed, and the deny list then takes
  // bits away. For "all" with "screenshot native" the mask 1023 loses 256 and 512, which leaves
  // 255. A deny list alone does not make `allow_configured` true.
  const Row rows[] = {
      {std::nullopt, std::nullopt, all, false},
      {"", std::nullopt, all, false},
      {" ; , ", "", all, false},
      {"none", std::nullopt, 0, true},
      {"fs, NET;Http", std::nullopt, static_cast<uint16_t>(bit(0) | bit(2) | bit(3)), true},
      {"all", "screenshot native", static_cast<uint16_t>(all & ~bit(Capability::Screen) & ~bit(Capability::Ffi)), true},
      {std::nullopt, "fs", static_cast<uint16_t>(all & ~bit(Capability::Fs)), false},
      // The deny list wins over the allow list.
      {"fs,net", "FILE", bit(Capability::Net), true},
      {"all", "all", 0, true},
      {"ALL", "none", all, true},
  };
  for (const Row& r : rows) {
    const std::string label = r.allow.value_or("(unset)") + " / " + r.deny.value_or("(unset)");
    const PermissionSet set = PermissionSet::from_lists(view(r.allow), view(r.deny));
    ASSERT_FALSE(set.has_error()) << label;
    EXPECT_EQ(set.allow_configured(), r.allow_configured) << label;
    std::atomic<uint64_t> denials{0};
    // Counted by hand next to the set's own counting, so that the two totals can be compared after
    // the loop.
    uint64_t refused = 0;
    for (unsigned c = 0; c < Capability::kCount; ++c) {
      auto checked = set.check(c, denials);
      const bool expected = (r.allowed & bit(c)) != 0;
      EXPECT_EQ(checked.ok(), expected) << label << " capability " << Capability::name(c);
      EXPECT_EQ(set.allows(c), expected) << label;
      if (!checked.ok()) {
        ++refused;
        EXPECT_EQ(checked.error(), denial(Capability::name(c))) << label;
      }
    }
    // One count per refused check; allowed checks leave the counter alone.
    EXPECT_EQ(denials.load(), refused) << label;
  }
}

TEST(PermissionSet, ListThatDoesNotParseFailsEveryCheck) {
  struct Row {
    Text allow;
    Text deny;
    const char* error;
  };
  const Row rows[] = {
      // The allow list is parsed first.
      {"fs,nope", "also-bad", "QX_PERMISSION_ALLOW contains unknown permission capability `nope`"},
      // A bad deny list: the allow list is not consulted.
      {"fs", "fs wat", "QX_PERMISSION_DENY contains unknown permission capability `wat`"},
      {std::nullopt, "wat", "QX_PERMISSION_DENY contains unknown permission capability `wat`"},
  };
  for (const Row& r : rows) {
    const PermissionSet set = PermissionSet::from_lists(view(r.allow), view(r.deny));
    ASSERT_TRUE(set.has_error());
    EXPECT_EQ(set.error(), r.error);
    std::atomic<uint64_t> denials{0};
    for (unsigned c = 0; c < Capability::kCount; ++c) {
      // A set with an error answers with the parse message instead of the usual denial text. This
      // holds even for fs in the second row, although its allow list names fs correctly.
      auto checked = set.check(c, denials);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), r.error);
      EXPECT_FALSE(set.allows(c));
    }
    // Configuration errors are not refusals.
    EXPECT_EQ(denials.load(), 0u);
  }
}

// The only test that touches the process-wide set: it is built once, from
// the environment of the first check.
TEST(RequireCapability, ProcessWideSetIsReadOnceAndCountsDenials) {
  // Both variables must be in place before the first check below, because that check fixes the set
  // for the rest of the process.
  ASSERT_EQ(setenv("QX_PERMISSION_ALLOW", "fs;net", 1), 0);
  ASSERT_EQ(setenv("QX_PERMISSION_DENY", "network", 1), 0);
  // The counter belongs to the process, so the test compares differences from this value and does
  // not assume a start at zero.
  const uint64_t before = permission_denial_count();
  EXPECT_TRUE(require_capability(Capability::Fs).ok());
  auto refused = require_capability(Capability::Net);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), denial("net"));
  // Process is on neither list. An allow list that is configured refuses what it leaves out, which
  // makes this the second denial.
  EXPECT_FALSE(require_capability(Capability::Process).ok());
  EXPECT_EQ(permission_denial_count(), before + 2);
  EXPECT_TRUE(init_permissions().allow_configured());

  // Later changes of the environment change nothing.
  ASSERT_EQ(unsetenv("QX_PERMISSION_ALLOW"), 0);
  // If the environment were read again, `bogus` would fail to parse, and then Fs would be refused
  // and the Process refusal would not be counted. The passing check and the count of three both
  // rule that out.
  ASSERT_EQ(setenv("QX_PERMISSION_DENY", "bogus", 1), 0);
  EXPECT_TRUE(require_capability(Capability::Fs).ok());
  EXPECT_FALSE(require_capability(Capability::Process).ok());
  EXPECT_EQ(permission_denial_count(), before + 3);
}

}  // namespace
}  // namespace qx
