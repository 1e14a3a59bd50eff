// Global shortcuts: the accelerator grammar, the id rule, the Wayland test,
// and the registrations kept in step with a fake grab facility, including
// both outcomes of restoring a previous combination.
#include <gtest/gtest.h>

#include "app/api/shortcut/accelerator.h"
#include "app/api/shortcut/shortcut_state.h"
#include "desktop_fakes.h"

namespace qx {
namespace {

// A text that doesn't parse is recorded as a failure with the parser's message and yields 0, so
// the test carries on and the later comparisons run against 0.
uint32_t id_of(std::string_view text) {
  auto id = hotkey_id(text);
  EXPECT_TRUE(id.ok()) << text << ": " << (id.ok() ? "" : id.error());
  return id.ok() ? id.value() : 0;
}

// Within a group the spellings vary in letter case, blanks around the parts, modifier order, a
// repeated modifier (`ctrl+ctrl+shift+k`) and key aliases such as KEYA for A. The id has to come
// from the parsed combination and not from the text, because the registrations look up owners by
// it.
TEST(Accelerator, SpellingsOfOneCombinationShareTheId) {
  const std::vector<std::vector<std::string_view>> same = {
      {"Ctrl+A", "control + a", "CTRL+KEYA", "CmdOrCtrl+a", "commandorcontrol+A", " ctrl\t+ a "},
      {"Shift+Alt+F5", "option+shift+f5", "ALT+SHIFT+F5"},
      {"Super+Digit1", "cmd+1", "Command+1"},
      {"Ctrl+Shift+K", "control + shift + k", "Shift+Ctrl+K", "ctrl+ctrl+shift+k"},
      {"Alt+Esc", "alt+escape"},
      {"Ctrl+Up", "ctrl+ArrowUp"},
      {"Ctrl+,", "ctrl+comma"},
      {"VolumeUp", "AudioVolumeUp"},
  };
  // The first spelling is the reference for its group; comparing it with itself only proves that
  // it parses.
  for (const auto& group : same)
    for (std::string_view text : group) EXPECT_EQ(id_of(text), id_of(group[0])) << text << " vs " << group[0];
  // And different combinations differ.
  const std::vector<std::string_view> distinct = {"A", "Ctrl+A", "Ctrl+Shift+A", "Alt+A", "Super+A", "Ctrl+B",
                                                  "Ctrl+1", "Ctrl+Numpad1", "Ctrl+F1", "Ctrl+F24", "Ctrl+Space",
                                                  "Ctrl+/", "Ctrl+Enter", "Ctrl+Tab", "Ctrl+PageUp", "MediaStop"};
  // A set drops duplicates, so its size equals the length of the list only when no two
  // combinations share an id. This covers a key with different modifiers as well as the digit 1
  // against Numpad1.
  std::set<uint32_t> ids;
  for (std::string_view text : distinct) ids.insert(id_of(text));
  EXPECT_EQ(ids.size(), distinct.size());
}

// Shift is reported in the modifiers only: `Shift+KeyZ` keeps the lower-case keysym 'z'. Function
// keys are numbered upwards from F1 at 0xffbe, so F24 is 0xffbe + 23 = 0xffd5.
TEST(Accelerator, KeysymsOfTheShell) {
  const struct {
    std::string_view text;
    uint32_t keysym;
    uint32_t modifiers;
  } cases[] = {
      {"ctrl+alt+g", 'g', kModControl | kModAlt},
      {"Shift+KeyZ", 'z', kModShift},
      {"Super+0", '0', kModSuper},
      {"F1", 0xffbe, 0},
      {"F24", 0xffbe + 23, 0},
      {"Numpad7", 0xffb7, 0},
      {"Ctrl+Delete", 0xffff, kModControl},
      {"Ctrl+Slash", '/', kModControl},
  };
  for (const auto& c : cases) {
    auto h = parse_accelerator(c.text);
    ASSERT_TRUE(h.ok()) << c.text;
    EXPECT_EQ(h.value().keysym(), c.keysym) << c.text;
    EXPECT_EQ(h.value().modifiers, c.modifiers) << c.text;
  }
}

// The plus sign is purely a separator here, so `+` alone splits into two empty parts and `Ctrl++A`
// has an empty one in the middle. Errors about the structure quote the whole text, while an
// unknown key is quoted alone, as `Foo` is from `Ctrl+Foo`.
TEST(Accelerator, RefusedTexts) {
  const struct {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"Ctrl+", "`Ctrl+` has an empty part"},
      {"+", "`+` has an empty part"},
      {"Ctrl++A", "`Ctrl++A` has an empty part"},
      {"Ctrl+A+B", "`Ctrl+A+B` has more than one key"},
      {"A+Ctrl", "`A+Ctrl` has a modifier after its key"},
      {"Ctrl+Shift", "`Ctrl+Shift` has no key"},
      {"Ctrl+Foo", "`Foo` is not a known key"},
      {"Ctrl+F25", "`F25` is not a known key"},
      {"Ctrl+AB", "`AB` is not a known key"},
  };
  for (const auto& c : cases) {
    auto h = parse_accelerator(c.text);
    ASSERT_FALSE(h.ok()) << c.text;
    EXPECT_EQ(h.error(), c.error) << c.text;
  }
}

TEST(ShortcutRules, IdsAndWayland) {
  EXPECT_EQ(validate_shortcut_id("  k-1_A ").value(), "k-1_A");
  EXPECT_TRUE(validate_shortcut_id(std::string(64, 'a')).ok());
  // The bad ids sit just past the rule: 65 characters is one over the limit, two blanks trim to
  // nothing, and \xc3\xa9 is the UTF-8 form of an accented letter, which shows that only ASCII
  // letters count.
  for (std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string("  "), std::string(""),
                          std::string("a b"), std::string("\xc3\xa9")}) {
    auto v = validate_shortcut_id(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error(),
              "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores");
  }
  // The session name is matched whole and without regard to case, so `WayLand` is refused but
  // `waylandx` is not. A backend of x11, in either case, lifts the refusal; an empty one does not.
  const struct {
    std::string_view session, backend;
    bool refused;
  } cases[] = {{"wayland", "", true},  {"WayLand", "", true},   {"wayland", "X11", false},
               {"wayland", "x11", false}, {"wayland", "wayland", true}, {"x11", "", false},
               {"", "", false},         {"waylandx", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(native_wayland_session(c.session, c.backend), c.refused) << c.session << "/" << c.backend;
}

class Shortcuts : public ::testing::Test {
 protected:
  // The last argument, the backend, stays empty, so passing "wayland" as the session is enough to
  // get the native Wayland refusal.
  Result<void, std::string> reg(std::string_view id, std::string_view accel, std::string_view session = "") {
    return register_shortcut(state_, ops_, id, accel, session, "");
  }
  // Folding success into "ok" lets one EXPECT_EQ cover both outcomes and print the actual error on
  // a mismatch.
  std::string error_of(Result<void, std::string> r) { return r.ok() ? "ok" : r.error(); }
  // Returns a copy taken under the lock. The guard is a temporary that is gone once the statement
  // ends, so a test can keep the copy and still call functions that lock the same state. The copy
  // doesn't follow later changes and has to be taken again.
  ShortcutMaps snapshot() { return **state_.maps.lock(); }

  // GoogleTest builds a new fixture object for each test, so registrations, grabs and refusals
  // never carry over from one test to the next.
  ShortcutState state_;
  test::FakeHotkeys ops_;
};

TEST_F(Shortcuts, SameCombinationTwiceKeepsTheFirstText) {
  ASSERT_TRUE(reg("k", "Ctrl+Shift+K").ok());
  // The id is trimmed to `k` and the text parses to the combination it already holds, so this
  // succeeds without another grab. The single recorded call and the unchanged accelerator text
  // below show that nothing was replaced.
  ASSERT_TRUE(reg(" k ", " control + shift + k ").ok());
  auto maps = snapshot();
  ASSERT_EQ(maps.registrations.size(), 1u);
  EXPECT_EQ(maps.registrations["k"].accelerator, "Ctrl+Shift+K");
  EXPECT_EQ(maps.owners_by_hotkey.at(id_of("ctrl+shift+k")), "k");
  EXPECT_EQ(ops_.calls.size(), 1u);
}

TEST_F(Shortcuts, BadInputChangesNothing) {
  const struct {
    std::string id, accel, session, error;
  } cases[] = {
      {"a.b", "Ctrl+A", "",
       "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores"},
      {std::string(65, 'x'), "Ctrl+A", "",
       "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores"},
      {"a", std::string(129, 'a'), "", "Accelerator cannot be empty or exceed 128 characters"},
      {"a", "   ", "", "Accelerator cannot be empty or exceed 128 characters"},
      {"a", "Ctrl+", "", "Invalid shortcut format: `Ctrl+` has an empty part"},
      {"a", "Ctrl+A+B", "", "Invalid shortcut format: `Ctrl+A+B` has more than one key"},
      // Refused on native Wayland before the id is looked at.
      {"a.b", "Ctrl+A", "wayland",
       "This version does not support global shortcuts on native Wayland; run it in an X11/XWayland session"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(reg(c.id, c.accel, c.session)), c.error) << c.id << " " << c.accel;
  // The cases share one state, so checking once after the loop is enough: a registration or a grab
  // left by any of them would still be there.
  EXPECT_TRUE(snapshot().registrations.empty());
  EXPECT_TRUE(ops_.calls.empty());
  // 128 bytes after trimming is within the limit (and then parsed).
  EXPECT_EQ(error_of(reg("a", "  " + std::string(128, 'a') + "  ")).rfind("Invalid shortcut format: ", 0), 0u);
}

TEST_F(Shortcuts, CountLimitAndOwners) {
  for (int i = 0; i < 16; ++i) {
    // Appended, not concatenated: GCC 12 warns falsely on the chain.
    std::string id = "s", accel = "Ctrl+F";
    id.append(std::to_string(i));
    accel.append(std::to_string(i + 1));
    // Fills the table exactly: s0 takes Ctrl+F1 and so on up to s15 with Ctrl+F16.
    ASSERT_TRUE(reg(id, accel).ok());
  }
  EXPECT_EQ(error_of(reg("s16", "Ctrl+F17")), "Global shortcut count cannot exceed 16");
  // Moving one of the 16 is allowed.
  EXPECT_TRUE(reg("s0", "Alt+F1").ok());
  // The count is still 16, yet s1 already has an entry, so the limit doesn't stop it; the refusal
  // comes from the owner lookup, which finds Alt+F1 under s0.
  EXPECT_EQ(error_of(reg("s1", "Alt+F1")), "Shortcut is already registered by `s0`");
  // After the move of s0 both maps and the facility must agree on 16 entries. Ctrl+F1 has to be
  // gone from the owners and from the grabs, or no other id could take it again.
  auto maps = snapshot();
  EXPECT_EQ(maps.registrations.size(), 16u);
  EXPECT_EQ(maps.owners_by_hotkey.size(), 16u);
  EXPECT_EQ(maps.owners_by_hotkey.count(id_of("Ctrl+F1")), 0u);
  EXPECT_EQ(ops_.grabbed.count(id_of("Ctrl+F1")), 0u);
  EXPECT_EQ(ops_.grabbed.size(), 16u);
}

TEST_F(Shortcuts, FailedMoveRestoresThePreviousCombination) {
  ASSERT_TRUE(reg("k", "Ctrl+Shift+K").ok());
  // The fake now refuses to grab this one combination, while the previous one can still be grabbed
  // again.
  ops_.refuse.insert(id_of("ctrl+alt+g"));
  EXPECT_EQ(error_of(reg("k", "ctrl+alt+g")),
            "Failed to register global shortcut: BadAccess for " + std::to_string(id_of("ctrl+alt+g")));
  // The caller gets the error, but the id ends up as it was before the call: same text, same owner
  // entry and the same single grab.
  auto maps = snapshot();
  EXPECT_EQ(maps.registrations.at("k").accelerator, "Ctrl+Shift+K");
  EXPECT_EQ(maps.owners_by_hotkey.size(), 1u);
  EXPECT_EQ(maps.owners_by_hotkey.at(id_of("Ctrl+Shift+K")), "k");
  EXPECT_EQ(ops_.grabbed, std::set<uint32_t>{id_of("Ctrl+Shift+K")});
}

TEST_F(Shortcuts, FailedRestoreLeavesTheIdUnregistered) {
  ASSERT_TRUE(reg("k", "Ctrl+Shift+K").ok());
  ASSERT_TRUE(reg("other", "Alt+O").ok());
  // The refusals are added only after `k` holds its combination, so the first grab succeeded and
  // now both the new grab and the attempt to restore the old one fail.
  ops_.refuse.insert(id_of("ctrl+alt+g"));
  ops_.refuse.insert(id_of("Ctrl+Shift+K"));
  const std::string bad_new = std::to_string(id_of("ctrl+alt+g")), bad_old = std::to_string(id_of("Ctrl+Shift+K"));
  EXPECT_EQ(error_of(reg("k", "ctrl+alt+g")), "Failed to register global shortcut: BadAccess for " + bad_new +
                                                  "; also failed to restore previous shortcut: BadAccess for " +
                                                  bad_old);
  // With neither combination grabbed, an entry for `k` would claim a shortcut that can't fire, so
  // it leaves both maps. The registration of `other` is untouched.
  auto maps = snapshot();
  EXPECT_EQ(maps.registrations.count("k"), 0u);
  EXPECT_EQ(maps.owners_by_hotkey.size(), 1u);
  EXPECT_EQ(maps.owners_by_hotkey.at(id_of("Alt+O")), "other");
}

TEST_F(Shortcuts, RefusedUngrabOfThePreviousChangesNothing) {
  ASSERT_TRUE(reg("k", "Ctrl+K").ok());
  // From here the fake refuses to release anything. A move has to release the old combination
  // first, so it stops before trying the new one, and the maps keep describing what is really
  // grabbed.
  ops_.refuse_unregister = true;
  EXPECT_EQ(error_of(reg("k", "Ctrl+J")), "Failed to unregister previous shortcut: cannot ungrab");
  EXPECT_EQ(snapshot().registrations.at("k").accelerator, "Ctrl+K");
  EXPECT_EQ(ops_.grabbed, std::set<uint32_t>{id_of("Ctrl+K")});
  auto removed = unregister_shortcut(state_, ops_, "k");
  EXPECT_EQ(removed.ok() ? "ok" : removed.error(), "Failed to unregister global shortcut: cannot ungrab");
  auto all = unregister_all_shortcuts(state_, ops_);
  EXPECT_EQ(all.ok() ? "ok" : all.error(), "Failed to unregister all global shortcuts: cannot ungrab");
  // Neither removal may drop the entry while the grab is still held.
  EXPECT_EQ(snapshot().registrations.size(), 1u);
}

TEST_F(Shortcuts, UnregisterAndUnregisterAll) {
  EXPECT_TRUE(unregister_all_shortcuts(state_, ops_).ok());
  EXPECT_TRUE(ops_.calls.empty());  // nothing registered: the facility is not asked
  ASSERT_TRUE(reg("k", "Ctrl+K").ok());
  ASSERT_TRUE(reg("j", "Ctrl+J").ok());
  // The value tells whether the id was registered, so removing it a second time is a success with
  // false, not an error.
  EXPECT_EQ(unregister_shortcut(state_, ops_, " k ").value(), true);
  EXPECT_EQ(unregister_shortcut(state_, ops_, "k").value(), false);
  auto bad = unregister_shortcut(state_, ops_, "a.b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores");
  ASSERT_TRUE(reg("i", "Ctrl+I").ok());
  ASSERT_TRUE(unregister_all_shortcuts(state_, ops_).ok());
  // The fake logs how many hotkeys it was asked to release: `j` and `i` are left, since `k` was
  // removed before.
  EXPECT_EQ(ops_.calls.back(), "unregister_all 2");
  EXPECT_TRUE(ops_.grabbed.empty());
  auto maps = snapshot();
  EXPECT_TRUE(maps.registrations.empty());
  EXPECT_TRUE(maps.owners_by_hotkey.empty());
  // The freed combination can be taken by another id.
  EXPECT_TRUE(reg("x", "Ctrl+K").ok());
}

TEST_F(Shortcuts, PoisonedStateIsReported) {
  // The guard is destroyed while the exception unwinds, and that is what marks the state as
  // poisoned. Every later lock then reports corruption, for registering and for removing alike.
  try {
    auto guard = state_.maps.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(error_of(reg("k", "Ctrl+K")), "Global shortcut state is corrupted");
  auto removed = unregister_shortcut(state_, ops_, "k");
  EXPECT_EQ(removed.ok() ? "ok" : removed.error(), "Global shortcut state is corrupted");
  // The handler stops silently.
  test::FakeEvents events;
  DesktopApi api{nullptr, nullptr, nullptr, &ops_, &events, &state_};
  on_global_shortcut(api, id_of("Ctrl+K"), true);
  EXPECT_TRUE(events.sent.empty());
}

TEST_F(Shortcuts, PressSendsOneEventToMain) {
  ASSERT_TRUE(reg("k", "Ctrl+Shift+K").ok());
  // Registers the same combination in another spelling, so the event below also proves that its
  // text is the first one and that the repeat didn't add a second event.
  ASSERT_TRUE(reg("k", "control + shift + k").ok());
  test::FakeEvents events;
  DesktopApi api{nullptr, nullptr, nullptr, &ops_, &events, &state_};
  // The last argument is false for a release; only a press sends an event.
  on_global_shortcut(api, id_of("ctrl+shift+k"), false);
  EXPECT_TRUE(events.sent.empty());
  on_global_shortcut(api, id_of("ctrl+shift+k"), true);
  on_global_shortcut(api, id_of("ctrl+shift+j"), true);  // not registered
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0], "main qx://shortcut/triggered {\"shortcut_id\":\"k\",\"accelerator\":\"Ctrl+Shift+K\"}");
  // Without an event facility or a state nothing happens and nothing fails.
  on_global_shortcut(DesktopApi{}, id_of("ctrl+shift+k"), true);
}

}  // namespace
}  // namespace qx
