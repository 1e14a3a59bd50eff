/*
 * Checks a table of environment overrides that lies over the real process environment: a lookup
 * takes the table's entry if there is one and otherwise asks the process. An entry holds either a
 * value or a mark that hides the name. The table outlives each test and nothing here resets it, so
 * the tests write names of their own and do not depend on what ran before.
 */
#include "task/env_overrides.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "task/executor.h"

namespace qx {
namespace {

// Looks at the table itself rather than through get_env_var, which answers nothing both for a
// marked name and for an absent one; here the first gives "<removed>" and the second nullopt.
std::optional<std::string> entry_of(std::string_view name) {
  auto entries = env_overrides_entries();
  EXPECT_TRUE(entries.has_value());
  for (auto& [n, v] : *entries)
    if (n == name) return v ? *v : std::string("<removed>");
  return std::nullopt;
}

TEST(EnvOverrides, OverrideBeatsTheProcessEnvironmentAndRemovalHidesIt) {
  ::setenv("QXT_ENV_REAL", "real", 1);
  ::setenv("QXT_ENV_BAD", "a\xFF", 1);
  struct Row {
    const char* name;
    const char* write;  // null: no write; "<removed>": the removed mark
    std::optional<std::string> expected;
  };
  // The order matters: writes stay for later rows, so "back" shows that a value can replace the
  // mark, and the lower-case lookup means something only after QXT_ENV_NEW is written.
  const Row rows[] = {
      {"QXT_ENV_REAL", nullptr, "real"},         // falls through to the process
      {"QXT_ENV_BAD", nullptr, std::nullopt},    // not UTF-8: nothing
      {"QXT_ENV_NOWHERE", nullptr, std::nullopt},
      {"QXT_ENV_REAL", "over", "over"},
      {"QXT_ENV_REAL", "", ""},                  // an empty value is still a value
      {"QXT_ENV_REAL", "<removed>", std::nullopt},  // hides the process value
      {"QXT_ENV_REAL", "back", "back"},
      {"QXT_ENV_NEW", "new", "new"},
      {"qxt_env_new", nullptr, std::nullopt},    // names are case-sensitive
      {"QXT_ENV_BAD", "fine", "fine"},
  };
  for (const Row& r : rows) {
    if (r.write) {
      const std::string w = r.write;
      ASSERT_TRUE(env_override_write(r.name, w == "<removed>" ? EnvOverride() : EnvOverride(w)).ok());
    }
    EXPECT_EQ(get_env_var(r.name), r.expected) << r.name << " after " << (r.write ? r.write : "(no write)");
  }
  // The process environment itself is never written.
  EXPECT_STREQ(::getenv("QXT_ENV_REAL"), "real");
}

TEST(EnvOverrides, RemovingWritesAMarkInsteadOfDeleting) {
  ASSERT_TRUE(env_override_write("QXT_ENV_MARK", EnvOverride("x")).ok());
  ASSERT_TRUE(env_override_write("QXT_ENV_MARK", EnvOverride()).ok());
  EXPECT_EQ(entry_of("QXT_ENV_MARK"), "<removed>");
  ASSERT_TRUE(env_override_write("QXT_ENV_MARK", EnvOverride("y")).ok());
  EXPECT_EQ(entry_of("QXT_ENV_MARK"), "y");
  auto entries = env_overrides_entries();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(), [](auto& e) { return e.first == "QXT_ENV_MARK"; }), 1);
}

TEST(EnvOverrides, SettingsGroupsReadThroughTheTable) {
  ::setenv("QX_TASK_QUEUE", "7", 1);
  EXPECT_EQ(env_task_queue(), 7u);
  ASSERT_TRUE(env_override_write("QX_TASK_QUEUE", EnvOverride("9")).ok());
  EXPECT_EQ(env_task_queue(), 9u);
  // The process still has "7", yet the result must be the setting for no text at all: the mark
  // stops the fall-through.
  ASSERT_TRUE(env_override_write("QX_TASK_QUEUE", EnvOverride()).ok());
  EXPECT_EQ(env_task_queue(), task_queue_setting(std::nullopt));
}

// Readers and writers on several threads (run under TSan too).
TEST(EnvOverrides, ConcurrentReadersAndWriters) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string own = "QXT_ENV_T" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const std::string v = std::to_string(i);
        if (!env_override_write(own, EnvOverride(v)).ok()) bad = true;
        // No other thread writes `own`, so the exact value must come back; on the shared name
        // another thread may write in between, so just its presence can be checked.
        if (get_env_var(own) != v) bad = true;
        if (!env_override_write("QXT_ENV_SHARED", EnvOverride(v)).ok()) bad = true;
        if (!get_env_var("QXT_ENV_SHARED")) bad = true;
        if (!env_overrides_entries()) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace qx
