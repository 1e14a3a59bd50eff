// The shared rules of the production commands, stored data, and the data
// cleanup with its ticket, a moved clock and links planted before and after
// the scan, all in real temporary directories.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "app/api/production/cleanup.h"
#include "app/api/production/common.h"
#include "app/api/production/data.h"
#include "app/commands/ipc_json.h"
#include "libs/files/fs_io.h"
#include "production_fixture.h"

namespace qx {
namespace {

using test::EnvVar;
using test::exists_nofollow;
using test::mode_of;

// Checks the naming and path rules by calling them directly, then the stored-data commands, then
// the cleanup, mostly as tables of input and expected answer. Stored values travel from data_store
// to home()/sessions/<key>.json and back through data_load. Cleanup takes two steps: prepare scans
// the five fixed directories and issues a token, and confirm spends that token, scans again and
// only then deletes. Tests that depend on time or on the store call prepare_data_cleanup and
// confirm_data_cleanup themselves and pass the clock value in; the others go through call as a
// page would. The removal tests work one level lower, on remove_tree_at and a directory
// descriptor.
TEST(ProductionRules, Identifiers) {
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Key-1.b_c", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // The second argument is only the field name put into the message; the rule itself looks at
    // the value.
    auto checked = validate_identifier(c.value, "credential_id");
    EXPECT_EQ(checked.ok(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "Invalid credential_id format");
    }
  }
}

TEST(ProductionRules, AppDataNames) {
  // For a name that is accepted, the second column is the trimmed result, since the caller gets
  // the trimmed name back. nullopt marks a refusal. Eighty letters pass and 81 do not, and "..."
  // is refused although single dots inside a name are fine.
  const struct {
    std::string name;
    std::optional<std::string> valid;
  } cases[] = {
      {"  my.app  ", "my.app"},
      {"\xe2\x80\x83tab\t", "tab"},  // Unicode white space trims too
      {std::string(80, 'n'), std::string(80, 'n')},
      {std::string(81, 'n'), std::nullopt},
      {"...", std::nullopt},
      {"my app", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto valid = validate_app_data_name(c.name);
    // An assertion that stops the test, because the lines below read the value or the error and
    // each exists only in its own case.
    ASSERT_EQ(valid.ok(), c.valid.has_value()) << c.name;
    if (c.valid)
      EXPECT_EQ(*valid, *c.valid);
    else
      EXPECT_EQ(valid.error(), "Application name is not valid for a secure data directory");
  }
}

TEST(ProductionRules, AppDataHomeFromEnvironment) {
  // The variables are tried in the order of the columns, and an empty one counts as unset: with
  // the first empty and the second unset, "/home/u" is used. The directory name gets exactly one
  // leading dot, so "cfg" and "..cfg" both end as ".cfg", while ".hidden.app" stays as it is.
  const struct {
    std::optional<std::string> qx, profile, home;
    std::string name;
    std::optional<std::string> dir;
  } cases[] = {
      {"", std::nullopt, "/home/u", ".hidden.app", "/home/u/.hidden.app"},
      {"/data", std::nullopt, "/home/u", ".hidden.app", "/data/.hidden.app"},
      {std::nullopt, "/profile", "/home/u", "cfg", "/profile/.cfg"},
      {std::nullopt, "", "/home/u", "..cfg", "/home/u/.cfg"},
      {std::nullopt, std::nullopt, std::nullopt, "cfg", std::nullopt},
      {"", "", "", "cfg", std::nullopt},
  };
  for (const auto& c : cases) {
    // All three are set for every row, including the unset ones, so that the environment of the
    // test run cannot decide a result.
    EnvVar qx("QX_APP_DATA_HOME", c.qx), profile("USERPROFILE", c.profile), home("HOME", c.home);
    auto dir = app_data_home(c.name);
    ASSERT_EQ(dir.ok(), c.dir.has_value()) << c.name;
    if (c.dir)
      EXPECT_EQ(*dir, *c.dir);
    else
      EXPECT_EQ(dir.error(), "USERPROFILE/HOME is unavailable; cannot determine application data directory");
  }
}

TEST(ProductionRules, AppDataNameFollowsTheIdRule) {
  test::TempDir dir;
  // With a generated id the display name "Named" is used for the data directory; with an id given
  // by the configuration the id itself is used. The state is built anew in each round because the
  // first round leaves its lock poisoned.
  for (const bool generated : {true, false}) {
    AppState state(LaunchPlan(Vfs(DirectorySource{dir.path()}), dir.path(),
                              test::app_config("com.example.x", "Named", generated), ResourceOrigin::DevelopmentDirectory),
                   false);
    EXPECT_EQ(current_app_data_name(state).value(), generated ? "Named" : "com.example.x");
    // The exception leaves while the guard is still held, and that marks the lock as poisoned.
    // Later users get an error instead of a state that may be half changed.
    try {
      auto plan = state.plan.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_app_data_name(state).error(), "Runtime error: desktop runtime state lock is poisoned");
  }
}

class StoredData : public test::ProductionFixture {};

TEST_F(StoredData, StoresCompactJsonInKeyOrderAndLoadsIt) {
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), "ok null");  // never stored
  // Keys keep the order they were sent in, "b" before "a", and the spaces go. The escaped letter
  // is written as its two UTF-8 bytes, while the newline has to stay escaped.
  EXPECT_EQ(call("data_store", R"({"key": "k", "value": {"b": 1, "a": [true], "s": "\u00e9\n"}})"), "ok null");
  EXPECT_EQ(test::read_file(home() + "/sessions/k.json"), "{\"b\":1,\"a\":[true],\"s\":\"\xc3\xa9\\n\"}");
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), "ok {\"b\":1,\"a\":[true],\"s\":\"\xc3\xa9\\n\"}");
  // Storing null writes a file holding "null" and does not delete the old one. To a page, loading
  // it looks the same as a key that was never stored.
  EXPECT_EQ(call("data_store", R"({"key": "k", "value": null})"), "ok null");
  EXPECT_EQ(test::read_file(home() + "/sessions/k.json"), "null");
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), "ok null");
  // Made here, the data directory and "sessions" are the owner's alone.
  EXPECT_EQ(mode_of(home()), 0700);
  EXPECT_EQ(mode_of(home() + "/sessions"), 0700);
}

// The owner-only mode applies to directories the command creates. Access that was already set on
// an existing directory is not narrowed.
TEST_F(StoredData, ExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(::mkdir(root_.file("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(home().c_str(), 0755), 0);
  ::chmod(home().c_str(), 0755);
  EXPECT_EQ(call("data_store", R"({"key": "k", "value": 1})"), "ok null");
  EXPECT_EQ(mode_of(home()), 0755);
  EXPECT_EQ(mode_of(root_.file("data")), 0755);
}

TEST_F(StoredData, KeysAndSizes) {
  // Keys are stricter than credential ids: no dots, and at most 64 letters. On size, the limit is
  // for the file and not the string: limit - 2 letters and two quotes fill it exactly, and one
  // more letter is refused.
  const struct {
    std::string key;
    size_t string_bytes;  // the value: a string of this many 'x', so its JSON is 2 bytes longer
    std::string answer;
  } cases[] = {
      {"a.b", 1, "error Invalid application data key format"},
      {std::string(65, 'k'), 1, "error Invalid application data key format"},
      {"", 1, "error Invalid application data key format"},
      {std::string(64, 'k'), 1, "ok null"},
      {"big", kAppDataFileLimit - 2, "ok null"},
      {"bigger", kAppDataFileLimit - 1, "error An application data file cannot exceed 4 MiB"},
  };
  for (const auto& c : cases) {
    JsonValue payload = JsonValue::make_object();
    payload.add_member("key", JsonValue::make_string(c.key));
    payload.add_member("value", JsonValue::make_string(std::string(c.string_bytes, 'x')));
    EXPECT_EQ(call_value("data_store", std::move(payload)), c.answer) << c.key;
  }
  EXPECT_EQ(test::read_file(home() + "/sessions/big.json").size(), kAppDataFileLimit);
  // The size is checked before the file gets its name, so a refused value leaves nothing to load.
  EXPECT_FALSE(exists_nofollow(home() + "/sessions/bigger.json"));
  // The 3 is the length of "ok " in front of the text.
  EXPECT_EQ(call("data_load", R"({"key": "big"})").size(), 3 + kAppDataFileLimit);
}

// The file's text goes through one buffer per thread: long after short,
// short after long and past the size kept, each file and load is its own.
TEST_F(StoredData, EachStoreAndLoadIsWholeWhateverCameBefore) {
  // Long and short sizes alternate so that a buffer not reset or not cut to length would show. 2u
  // << 20 is 2097152 bytes, and 0 gives a file of two quotes.
  const size_t sizes[] = {300000, 3, 2u << 20, 0, 70000, 1};
  char fill = 'a';
  for (const size_t size : sizes) {
    // Each round uses the next letter, so bytes left from an earlier round cannot pass for the
    // current ones.
    const std::string text(size, fill++);
    JsonValue payload = JsonValue::make_object();
    payload.add_member("key", JsonValue::make_string("k"));
    payload.add_member("value", JsonValue::make_string(text));
    ASSERT_EQ(call_value("data_store", std::move(payload)), "ok null") << size;
    std::string quoted = "\"";
    quoted.append(text).append("\"");
    EXPECT_EQ(test::read_file(home() + "/sessions/k.json"), quoted) << size;
    EXPECT_EQ(call("data_load", R"({"key": "k"})"), "ok " + quoted) << size;
  }
}

TEST_F(StoredData, LoadRefusesDamagedFiles) {
  ASSERT_EQ(call("data_store", R"({"key": "k", "value": 1})"), "ok null");
  // The file is changed behind the command's back from here on. Loading has to repeat the size
  // check, since the limit in data_store says nothing about such a file.
  const std::string file = home() + "/sessions/k.json";
  test::write_file(file, "\"" + std::string(kAppDataFileLimit - 1, 'x') + "\"");  // 4194305 bytes
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), "error Application data file exceeds the 4 MiB limit");
  test::write_file(file, "{\"a\": ");
  const std::string damaged = call("data_load", R"({"key": "k"})");
  // Only the start is compared, because the rest of the message is the parser's own wording.
  EXPECT_TRUE(damaged.starts_with("error Failed to parse application data: ")) << damaged;
  test::write_file(file, std::string(200, '[') + std::string(200, ']'));  // deeper than any page sends
  EXPECT_TRUE(call("data_load", R"({"key": "k"})").starts_with("error Failed to parse application data: "));
  ASSERT_EQ(::mkdir((home() + "/sessions/dir.json").c_str(), 0700), 0);
  EXPECT_EQ(call("data_load", R"({"key": "dir"})"), "ok null");  // not a regular file
}

class GeneratedBadName : public test::ProductionFixture {
 protected:
  // Marked as generated, so the data directory takes the display name "my app", and the space in
  // it is what gets refused.
  GeneratedBadName() : ProductionFixture(test::app_config("my-app", "my app", true)) {}
};

TEST_F(GeneratedBadName, EveryCommandRefusesTheName) {
  const std::string bad = "error Application name is not valid for a secure data directory";
  EXPECT_EQ(call("data_store", R"({"key": "k", "value": 1})"), bad);
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), bad);
  EXPECT_EQ(call("data_cleanup_prepare"), bad);
  // The name is checked before the ticket. Otherwise this made-up token would be answered with the
  // message about a missing preview.
  EXPECT_EQ(call("data_cleanup_confirm", R"({"confirmToken": "t"})"), bad);
  EXPECT_FALSE(exists_nofollow(root_.file("data")));
}

TEST_F(StoredData, NoHomeIsRefusedBeforeAnythingIsWritten) {
  // Takes away the data directory the fixture set up, for this test only. All three must go, as
  // any one of them would be enough to find a home.
  EnvVar qx("QX_APP_DATA_HOME", std::nullopt), profile("USERPROFILE", std::nullopt), home_var("HOME", std::nullopt);
  const std::string none = "error USERPROFILE/HOME is unavailable; cannot determine application data directory";
  EXPECT_EQ(call("data_store", R"({"key": "k", "value": 1})"), none);
  EXPECT_EQ(call("data_load", R"({"key": "k"})"), none);
  EXPECT_EQ(call("data_cleanup_prepare"), none);
}

class Cleanup : public test::ProductionFixture {
 protected:
  using Clock = std::chrono::steady_clock;
  // Writes straight to disk, so it can fill categories that no command here writes to. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void put(const std::string& relative, const std::string& content) {
    const std::string path = home() + "/" + relative;
    ASSERT_TRUE(create_dir_all(parent_directory(path)).ok()) << path;
    test::write_file(path, content);
  }
  // Needs a preview that succeeded; callers check ok() first.
  std::string token_of(const JsonValue& preview) { return preview.find("confirm_token")->as_string(); }
  // Gives results of direct calls the same "ok ..." or "error ..." form as call, so both can be
  // compared with the same strings.
  std::string text(const Result<JsonValue, std::string>& r) {
    return r.ok() ? "ok " + json_value_text(*r) : "error " + r.error();
  }
  // The text contains the full data directory, so it has to be put together for each test's own
  // temporary root.
  std::string boundary() const {
    return "\"boundary\":\"Only fixed application-owned subdirectories under " + home() +
           " will be cleared; open workspaces will not be accessed or deleted\"";
  }
};

TEST_F(Cleanup, EmptyApplicationPreviewsFiveEmptyCategories) {
  auto preview = prepare_data_cleanup(state_, *env_.production, Clock::now());
  ASSERT_TRUE(preview.ok()) << preview.error();
  std::string shown = json_value_text(*preview);
  const std::string token = token_of(*preview);
  EXPECT_EQ(token.size(), 32u);
  // The full text is compared, which fixes the order of the categories and shows that those
  // without a directory are still listed, with zeros.
  EXPECT_EQ(shown, "{\"confirm_token\":\"" + token +
                       "\",\"categories\":[{\"name\":\"knowledge_cache\",\"files\":0,\"bytes\":0},"
                       "{\"name\":\"sessions\",\"files\":0,\"bytes\":0},{\"name\":\"logs\",\"files\":0,\"bytes\":0},"
                       "{\"name\":\"temp\",\"files\":0,\"bytes\":0},{\"name\":\"credentials\",\"files\":0,\"bytes\":0}],"
                       "\"total_files\":0,\"total_bytes\":0," +
                       boundary() + "}");
  EXPECT_FALSE(exists_nofollow(home()));  // a preview creates nothing
}

TEST_F(Cleanup, ConfirmClearsTheFiveAndNothingElse) {
  // These two make 3 + 4 = 7 bytes in "sessions". With 5 in the log, 1 in the cache and an empty
  // temp file, the totals below are five files and 13 bytes. Empty files count as files.
  ASSERT_EQ(call("data_store", R"({"key": "one", "value": [1]})"), "ok null");   // 3 bytes
  ASSERT_EQ(call("data_store", R"({"key": "two", "value": "ab"})"), "ok null");  // 4 bytes
  put("logs/a/b/run.log", "12345");
  put("temp/t", "");
  put("knowledge-cache/c", "c");
  // Neither this file nor "profiles" belongs to the five categories, so both must survive although
  // they lie in the same data directory.
  put("keep.txt", "kept");
  put("profiles/p", "kept");
  const std::string workspace = root_.file("workspace");
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  test::write_file(workspace + "/w.txt", "work");

  auto preview = prepare_data_cleanup(state_, *env_.production, Clock::now());
  ASSERT_TRUE(preview.ok()) << preview.error();
  const std::string shown = json_value_text(*preview);
  // The category is called "knowledge_cache", but its directory on disk is "knowledge-cache".
  EXPECT_NE(shown.find("{\"name\":\"knowledge_cache\",\"files\":1,\"bytes\":1},{\"name\":\"sessions\",\"files\":2,"
                       "\"bytes\":7},{\"name\":\"logs\",\"files\":1,\"bytes\":5},{\"name\":\"temp\",\"files\":1,"
                       "\"bytes\":0},{\"name\":\"credentials\",\"files\":0,\"bytes\":0}],\"total_files\":5,"
                       "\"total_bytes\":13,"),
            std::string::npos)
      << shown;

  const std::string token = token_of(*preview);
  EXPECT_EQ(call("data_cleanup_confirm", "{\"confirmToken\": \"" + token + "\"}"),
            "ok {\"cleared\":[\"knowledge_cache\",\"sessions\",\"logs\",\"temp\",\"credentials\"],"
            "\"removed_files\":5,\"removed_bytes\":13,\"workspace_untouched\":true}");
  // The category directories themselves go, not just what is in them.
  for (const char* gone : {"knowledge-cache", "sessions", "logs", "temp", "credentials"})
    EXPECT_FALSE(exists_nofollow(home() + "/" + gone)) << gone;
  EXPECT_EQ(test::read_file(home() + "/keep.txt"), "kept");
  EXPECT_EQ(test::read_file(home() + "/profiles/p"), "kept");
  EXPECT_EQ(test::read_file(workspace + "/w.txt"), "work");
  // A token works once. The answer is the one for having no preview at all, since the ticket is
  // gone after the first confirm.
  EXPECT_EQ(call("data_cleanup_confirm", "{\"confirmToken\": \"" + token + "\"}"),
            "error Obtain a data cleanup preview and complete secondary confirmation first");
}

TEST_F(Cleanup, TicketIsSpentByEveryConfirm) {
  const std::string first = "error Obtain a data cleanup preview and complete secondary confirmation first";
  const std::string invalid = "error Data cleanup confirmation ticket is invalid or expired";
  // With no ticket issued, any token gets the request for a preview. The "invalid or expired"
  // answer means that a ticket existed and did not fit.
  EXPECT_EQ(call("data_cleanup_confirm", R"({"confirmToken": "x"})"), first);
  put("logs/l", "l");
  // Every call below gets its time as t0 plus an offset, so expiry is tested to the nanosecond and
  // without waiting.
  const Clock::time_point t0 = Clock::now();
  const struct {
    std::string what;
    Clock::duration later;
    bool right_token;
    std::string answer;
  } cases[] = {
      {"wrong token", std::chrono::seconds(1), false, invalid},
      {"121 seconds", std::chrono::seconds(121), true, invalid},
      {"a moment past 120 seconds", kCleanupTicketLife + std::chrono::nanoseconds(1), true, invalid},
  };
  for (const auto& c : cases) {
    // Each row needs a ticket of its own, since the confirm before it has spent the last one.
    auto preview = prepare_data_cleanup(state_, *env_.production, t0);
    ASSERT_TRUE(preview.ok());
    const std::string token = token_of(*preview);
    EXPECT_EQ(text(confirm_data_cleanup(state_, *env_.production, secrets_, c.right_token ? token : token + "0", t0 + c.later)),
              c.answer)
        << c.what;
    // The right token no longer helps: a refused confirm uses up the ticket too, so nobody can try
    // several tokens against one preview.
    EXPECT_EQ(text(confirm_data_cleanup(state_, *env_.production, secrets_, token, t0 + c.later)), first) << c.what;
    EXPECT_TRUE(exists_nofollow(home() + "/logs/l")) << c.what;
  }
  // A later prepare makes the earlier token useless; exactly 120 seconds is
  // still in time.
  auto older = prepare_data_cleanup(state_, *env_.production, t0);
  // Only one ticket is held at a time, and this one takes the place of the older.
  auto newer = prepare_data_cleanup(state_, *env_.production, t0);
  ASSERT_TRUE(older.ok() && newer.ok());
  // Trying the older token also spends the newer ticket, which is why a third preview follows.
  EXPECT_EQ(text(confirm_data_cleanup(state_, *env_.production, secrets_, token_of(*older), t0)), invalid);
  auto again = prepare_data_cleanup(state_, *env_.production, t0);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(text(confirm_data_cleanup(state_, *env_.production, secrets_, token_of(*again), t0 + kCleanupTicketLife))
                  .starts_with("ok {\"cleared\""));
  EXPECT_FALSE(exists_nofollow(home() + "/logs"));
}

TEST_F(Cleanup, TicketOfAnotherApplicationIsRefused) {
  // The ticket remembers the application it was made for. The id is changed between the two steps,
  // so the confirm would otherwise clear a directory that the preview never showed.
  auto preview = prepare_data_cleanup(state_, *env_.production, Clock::now());
  ASSERT_TRUE(preview.ok());
  (*state_.plan.lock())->config.app.id = "com.example.other";
  EXPECT_EQ(text(confirm_data_cleanup(state_, *env_.production, secrets_, token_of(*preview), Clock::now())),
            "error Data cleanup confirmation ticket is invalid or expired");
}

TEST_F(Cleanup, LinksAreRefusedAndNothingIsDeleted) {
  const std::string outside = root_.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  test::write_file(outside + "/precious", "p");
  // Gives the cleanup something to delete, so that a partial deletion would show. The second file
  // also creates "logs/x", where the first link is placed.
  put("sessions/s.json", "1");
  put("logs/x/l", "l");
  const struct {
    std::string link;  // relative to the data directory
    std::string message;
  } cases[] = {
      {"logs/x/into", "Application data cleanup tree cannot contain symbolic links or junctions"},
      {"temp", "Application data cleanup directory cannot be a symbolic link or junction"},
  };
  for (const auto& c : cases) {
    const std::string link = home() + "/" + c.link;
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0) << c.link;
    // A link is refused both as a category directory and anywhere inside one, with a different
    // message for each.
    EXPECT_EQ(call("data_cleanup_prepare"), "error " + c.message);
    // Planted after a good preview, the confirm's own scan refuses it.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    // The link is out of the way for this preview, so the ticket is good and only the second scan
    // can stop the confirm.
    auto preview = prepare_data_cleanup(state_, *env_.production, Clock::now());
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(call("data_cleanup_confirm", "{\"confirmToken\": \"" + token_of(*preview) + "\"}"), "error " + c.message);
    // The files in the other directories are still there, so all five are scanned before the first
    // deletion. Scanning and deleting one directory at a time could lose the sessions before the
    // link is found.
    EXPECT_EQ(test::read_file(home() + "/sessions/s.json"), "1");
    EXPECT_EQ(test::read_file(home() + "/logs/x/l"), "l");
    EXPECT_EQ(test::read_file(outside + "/precious"), "p");
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  // A link whose target is missing is nothing at all, and is left.
  ASSERT_EQ(::symlink((outside + "/missing").c_str(), (home() + "/temp").c_str()), 0);
  auto preview = prepare_data_cleanup(state_, *env_.production, Clock::now());
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_TRUE(text(confirm_data_cleanup(state_, *env_.production, secrets_, token_of(*preview), Clock::now()))
                  .starts_with("ok {\"cleared\":[\"knowledge_cache\",\"sessions\",\"logs\",\"temp\",\"credentials\"]"));
  // The check looks at the link itself. One that followed it would report nothing here, because
  // the target does not exist.
  EXPECT_TRUE(exists_nofollow(home() + "/temp"));
  EXPECT_FALSE(exists_nofollow(home() + "/logs"));
}

// The race the descriptors close: a directory scanned as a directory and
// swapped for a link before the deletion reaches it.
TEST(CleanupRemoval, LinkSwappedInAfterTheScanIsRemovedNotFollowed) {
  test::TempDir dir;
  const std::string victim = dir.file("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  test::write_file(victim + "/keep", "k");
  ASSERT_TRUE(create_dir_all(dir.file("home/logs/sub/deeper")).ok());
  test::write_file(dir.file("home/logs/sub/deeper/f"), "f");
  // The scan passes because "sub" is still a real directory, so from here only the removal can
  // protect the victim.
  ASSERT_TRUE(scan_cleanup_tree(dir.file("home/logs")).ok());
  // The swap: "sub" becomes a link to the victim, "temp" too.
  ASSERT_EQ(::rename(dir.file("home/logs/sub").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("home/logs/sub").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("home/temp").c_str()), 0);
  // The removal starts from this descriptor and a name, not from a full path, so what it opens is
  // decided at the moment of deletion and not by the earlier scan.
  Fd home(::open(dir.file("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(home);
  // The link inside the tree is unlinked like a file, and the call below does the same for a link
  // in the place of the tree's root.
  EXPECT_TRUE(remove_tree_at(home.get(), "logs").ok());
  EXPECT_TRUE(remove_tree_at(home.get(), "temp").ok());
  // A name that is not there counts as removed, so categories that were never created need no
  // special case.
  EXPECT_TRUE(remove_tree_at(home.get(), "missing").ok());
  EXPECT_FALSE(exists_nofollow(dir.file("home/logs")));
  EXPECT_FALSE(exists_nofollow(dir.file("home/temp")));
  EXPECT_EQ(test::read_file(victim + "/keep"), "k");
  // The tree that was moved away keeps its file: removal works on what is under the name now, not
  // on what the scan saw.
  EXPECT_EQ(test::read_file(dir.file("moved/deeper/f")), "f");
}

TEST(CleanupRemoval, DeepTreeWithoutNativeRecursion) {
  test::TempDir dir;
  std::string path = dir.file("home/logs");
  // 200 levels nested in "logs", each a single directory, so scan and removal have to go all the
  // way down and come back up.
  for (int i = 0; i < 200; ++i) path += "/d";
  ASSERT_TRUE(create_dir_all(path).ok());
  test::write_file(path + "/f", "12");
  auto scanned = scan_cleanup_tree(dir.file("home/logs"));
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  // Directories are not counted: 201 of them, but one file of two bytes.
  EXPECT_EQ(scanned->files, 1u);
  EXPECT_EQ(scanned->bytes, 2u);
  Fd home(::open(dir.file("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(remove_tree_at(home.get(), "logs").ok());
  EXPECT_FALSE(exists_nofollow(dir.file("home/logs")));
}

TEST(CleanupRules, Boundary) {
  // A target must be a direct child of the data directory. Doubled or trailing slashes do not
  // matter, but the directory itself, anything deeper and a sibling of it are refused.
  const struct {
    std::string target;
    bool inside;
  } cases[] = {
      {"/d/.app/logs", true}, {"/d/.app//logs/", true}, {"/d/.app", false}, {"/d/.app/logs/x", false}, {"/d/logs", false},
  };
  for (const auto& c : cases) {
    auto checked = ensure_inside_app_data("/d/.app", c.target);
    EXPECT_EQ(checked.ok(), c.inside) << c.target;
    if (!c.inside) {
      EXPECT_EQ(checked.error(), "Data cleanup target crosses the application-owned directory boundary");
    }
  }
}

TEST_F(Cleanup, PoisonedProductionLock) {
  try {
    // The guard is released by the exception, which poisons the lock. Both steps use the state
    // behind it, so both must refuse instead of working with a ticket that may be half written.
    auto guard = env_.production->fields.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "error Production desktop API state lock is poisoned";
  EXPECT_EQ(call("data_cleanup_prepare"), poisoned);
  EXPECT_EQ(call("data_cleanup_confirm", R"({"confirmToken": "t"})"), poisoned);
}

}  // namespace
}  // namespace qx
