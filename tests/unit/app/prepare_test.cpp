// Launch preparation: copies of bundle resources, server.qx and the App VM
// worker of a plan, and what a failing step leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_vm.h"
#include "app/launch_plan.h"
#include "app/materialize.h"
#include "task/env_overrides.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// The span borrows the characters and copies nothing, so they must outlive each EmbeddedFile built
// from it. The string literals passed here last for the whole run.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Looks at the entry itself, without following a symbolic link. A path that cannot be examined
// gives 0, which the tests read as "not there".
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts direct children only, hidden names included but not "." and "..". The iterator's
// constructor throws when dir cannot be opened.
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(Materialize, CopiesEveryResourceForThisUserOnly) {
  test::TempDir tmp;
  const EmbeddedFile files[] = {{"index.html", bytes_of("<i>")}, {"lib/deep/x.qx", bytes_of("fn x() {}")},
                                {"./dot.txt", bytes_of("d")}};
  // With the mask cleared, the modes checked below are the ones materialize_copy asked for. A mask
  // of 077 would turn a requested 0777 into 0700 and hide the difference. The mask belongs to the
  // whole process, so it is put back before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(0);
  auto copy = materialize_copy(Vfs(EmbeddedSource{files}), CopyUse::AppVm, tmp.path(), "qx-app-vm-7", 1000);
  ::umask(old_mask);
  ASSERT_TRUE(copy.ok()) << copy.error().display();
  // The last argument, 1000, is the first number tried, joined to the stem with a dash.
  EXPECT_EQ(copy.value(), tmp.file("qx-app-vm-7-1000"));
  EXPECT_EQ(test::read_file(copy.value() + "/lib/deep/x.qx"), "fn x() {}");
  // The leading "./" of the bundle path is dropped, so the file lands at the top of the copy.
  EXPECT_EQ(test::read_file(copy.value() + "/dot.txt"), "d");
  EXPECT_EQ(mode_of(copy.value()), 0700u);
  EXPECT_EQ(mode_of(copy.value() + "/lib"), 0700u);
  EXPECT_EQ(mode_of(copy.value() + "/lib/deep/x.qx"), 0600u);
}

TEST(Materialize, TakenNamesAndUnsafePaths) {
  const EmbeddedFile ok[] = {{"a.txt", bytes_of("a")}};
  struct Case {
    CopyUse use;
    int taken;  // names stem-1000 .. stem-(1000+taken-1) exist beforehand
    std::vector<EmbeddedFile> files;
    std::string expected;  // the copy's name, or the error's display text
  };
  // One taken name moves the copy on to 1001. With 1000 to 1099 all taken it gives up, and the
  // wording of each error depends on the use. The first absolute path comes after a good file, so
  // the refusal must leave nothing of that one either.
  const Case cases[] = {
      {CopyUse::AppVm, 1, {ok[0]}, "stem-1001"},
      {CopyUse::AppVm, 100, {ok[0]}, "Runtime error: failed to create App VM temporary directory"},
      {CopyUse::Server, 100, {ok[0]},
       "Runtime error: Failed to create a temporary directory for the desktop web service"},
      {CopyUse::AppVm, 0, {ok[0], {"/x", bytes_of("x")}}, "Bundle error: Bundle materialization rejects absolute path: /x"},
      {CopyUse::AppVm, 0, {{"a/../b", bytes_of("x")}}, "Bundle error: Bundle materialization rejects unsafe path: a/../b"},
      {CopyUse::Server, 0, {{"/x", bytes_of("x")}}, "Bundle error: Bundle extraction does not allow absolute paths: /x"},
      {CopyUse::Server, 0, {{"..", bytes_of("x")}}, "Bundle error: Bundle extraction does not allow unsafe paths: .."},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the taken names of one case out of the next.
    test::TempDir tmp;
    for (int i = 0; i < c.taken; ++i) ASSERT_EQ(::mkdir(tmp.file("stem-" + std::to_string(1000 + i)).c_str(), 0700), 0);
    auto copy = materialize_copy(Vfs(EmbeddedSource{c.files}), c.use, tmp.path(), "stem", 1000);
    // Skips the directory and the slash after it, which leaves a bare name such as "stem-1001" to
    // compare.
    EXPECT_EQ(copy.ok() ? copy.value().substr(tmp.path().size() + 1) : copy.error().display(), c.expected);
    // Nothing is left of a failed copy.
    EXPECT_EQ(entries_in(tmp.path()), static_cast<size_t>(c.taken) + (copy.ok() ? 1 : 0));
  }
}

TEST(Materialize, ServerNamePart) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(copy_name_stem(CopyUse::AppVm, "whatever"), "qx-app-vm-" + pid);
  // The space becomes an underscore, while letters, digits and the dash stay.
  EXPECT_EQ(copy_name_stem(CopyUse::Server, "My App-2"), "qx-app-server-My_App-2-" + pid);
  EXPECT_EQ(copy_name_stem(CopyUse::Server, ""), "qx-app-server-app-" + pid);
  // Three two-byte characters give three underscores, not six: the replacement goes by character
  // and not by byte.
  EXPECT_EQ(copy_name_stem(CopyUse::Server, "\xc3\xa9\xc3\xa9\xc3\xa9"), "qx-app-server-___-" + pid);
  // Forty characters are cut to 32, and the process id still follows in full.
  EXPECT_EQ(copy_name_stem(CopyUse::Server, std::string(40, 'x')), "qx-app-server-" + std::string(32, 'x') + "-" + pid);
}

// A .qxr plan run through prepare_launch with TMPDIR pointing at a test directory.
class PrepareQxr : public ::testing::Test {
 protected:
  // The old value has to be read before the override replaces it, and the override must stand
  // before a test calls prepare_launch, since the copies are looked for under tmp_.
  void SetUp() override {
    previous_ = get_env_var("TMPDIR");
    ASSERT_TRUE(env_override_write("TMPDIR", tmp_.path()).ok());
  }
  // Runs after a failed assertion too, and before the members are destroyed, so TMPDIR no longer
  // names tmp_ when that goes away.
  void TearDown() override { (void)env_override_write("TMPDIR", previous_); }
  std::optional<std::string> previous_;

  // Packs the base entries and the given files into a zip in memory and reads it back as a bundle,
  // so the plan's config is the one parsed from app_json.
  LaunchPlan qxr_plan(const std::string& app_json, std::vector<test::FixtureEntry> files) {
    auto entries = test::qxr_base(app_json);
    for (auto& f : files) entries.push_back(std::move(f));
    auto bundle = QxrBundle::from_bytes(test::make_zip(entries), "app.qxr");
    EXPECT_TRUE(bundle.ok()) << (bundle.ok() ? "" : bundle.error().display());
    // A copy of its own, so moving it into the plan leaves the bundle's config as it was.
    AppJson config = bundle.value()->app();
    return LaunchPlan(Vfs(bundle.value()), ".", std::move(config), ResourceOrigin::ExternalQxr);
  }
  test::TempDir tmp_;
};

TEST_F(PrepareQxr, TheWorkersCopyLivesWithThePlan) {
  LaunchPlan plan = prepare_launch(qxr_plan("{}", {test::fixture_file("index.html", "<i>"),
                                                   test::fixture_file("main.qx", "include \"lib/add.qx\"\n"),
                                                   test::fixture_file("lib/add.qx", "fn add(a, b) { return a + b }\n")}));
  // The text after << is evaluated only when the check fails, and then the optional holds a value.
  // The same goes for the other checks written this way.
  ASSERT_FALSE(plan.startup_error.has_value()) << *plan.startup_error;
  ASSERT_TRUE(plan.app_vm && plan.app_vm_dir && plan.app_vm_dir->path());
  // Copied out as a string because stop_services clears app_vm_dir, and the path is still needed
  // afterwards to see that the directory is gone.
  const std::string copy = *plan.app_vm_dir->path();
  // rfind with position 0 tests for a prefix. The number after the process id is left open.
  EXPECT_EQ(copy.rfind(tmp_.file("qx-app-vm-" + std::to_string(::getpid()) + "-"), 0), 0u) << copy;
  EXPECT_EQ(mode_of(copy), 0700u);

  // The reply half travels to the worker with the call; the answer half stays here to be waited
  // on.
  auto [reply, answer] = OneShot<VmReply>::make();
  VmCall call{"add", json_parse("[2, 40]").value(), std::move(reply)};
  {
    // The queue stays locked just for the send: the guard ends with this block, before the wait
    // below.
    auto calls = plan.app_vm->calls.lock();
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ((*calls)->value().try_send(call), QueueSend::Sent);
  }
  auto got = answer.wait();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value().as_int(), 42);

  plan.stop_services();
  EXPECT_FALSE(plan.app_vm || plan.app_vm_dir);
  EXPECT_EQ(mode_of(copy), 0u);  // removed
  EXPECT_EQ(entries_in(tmp_.path()), 0u);
}

TEST_F(PrepareQxr, FailuresRemoveTheirCopies) {
  struct Case {
    std::string app_json;
    std::vector<test::FixtureEntry> files;
    std::string error_start;
    bool keeps_local_service;
  };
  std::vector<Case> cases;
  // The script does not parse, so neither a worker nor its directory may remain in the plan.
  cases.push_back({"{}", {test::fixture_file("index.html", "<i>"), test::fixture_file("main.qx", "fn x( {")},
                   "Runtime error: ", false});
  // Here server.qx runs through first and the missing app.main is found after it, so the plan
  // carries an error and a local service at once.
  cases.push_back({R"({"app": {"main": "lib/x.qx"}})",
                   {test::fixture_file("index.html", "<i>"), test::fixture_file("server.qx", "let a = 1\n")},
                   "Configuration error: app.main file does not exist: lib/x.qx", true});
  // What the script printed before it threw opens the error text.
  cases.push_back({"{}", {test::fixture_file("index.html", "<i>"), test::fixture_file("server.qx", "println \"up\"\nthrow \"no\"\n")},
                   "Configuration error: up\n", false});
  cases.push_back({"{}", {test::fixture_file("index.html", "<i>"), test::fixture_file("server.qx", "# TPL\n<p>\n")},
                   "Configuration error: ", false});
  for (Case& c : cases) {
    LaunchPlan plan = prepare_launch(qxr_plan(c.app_json, std::move(c.files)));
    ASSERT_TRUE(plan.startup_error.has_value()) << c.error_start;
    EXPECT_EQ(plan.startup_error->rfind(c.error_start, 0), 0u) << *plan.startup_error;
    EXPECT_FALSE(plan.app_vm || plan.app_vm_dir);
    EXPECT_EQ(plan.local_service.has_value(), c.keeps_local_service) << c.error_start;
    // Only the copy of a server.qx run that went through is kept, with its service.
    EXPECT_EQ(entries_in(tmp_.path()), c.keeps_local_service ? 1u : 0u) << *plan.startup_error;
    // Must work on a failed plan as well: where a service was kept, this takes the count from 1 to
    // 0.
    plan.stop_services();
    EXPECT_EQ(entries_in(tmp_.path()), 0u);
  }
}

TEST(PrepareDirectory, ServerModeChecksTheEntryAndNeverTouchesTheProject) {
  test::TempDir dir;
  test::write_file(dir.file("server.qx"), std::string_view("let started = true\n"));
  test::write_file(dir.file("index.html"), std::string_view("<i>"));
  AppJson config;
  config.app.mode = "server";
  config.app.entry = "ftp://h/";
  // The plan gets a copy of config, so the same object can be changed and used again below.
  LaunchPlan refused =
      prepare_launch(LaunchPlan(Vfs(DirectorySource{dir.path()}), dir.path(), config, ResourceOrigin::DevelopmentDirectory));
  EXPECT_EQ(refused.startup_error.value_or(""),
            "Configuration error: Server-mode entry must start with http:// or https://");
  EXPECT_FALSE(refused.local_service.has_value());

  // The spaces around the address are trimmed before it becomes the service's url.
  config.app.entry = " http://127.0.0.1:18280 ";
  {
    LaunchPlan served = prepare_launch(
        LaunchPlan(Vfs(DirectorySource{dir.path()}), dir.path(), config, ResourceOrigin::DevelopmentDirectory));
    EXPECT_FALSE(served.startup_error.has_value()) << *served.startup_error;
    ASSERT_TRUE(served.local_service.has_value());
    EXPECT_EQ(served.local_service->url.value_or(""), "http://127.0.0.1:18280");
    // A project directory is used in place, so the service has no copy to name.
    EXPECT_FALSE(served.local_service->dir->path().has_value());
  }
  // Read after the served plan is destroyed, so its cleanup is covered along with the run itself.
  EXPECT_EQ(test::read_file(dir.file("server.qx")), "let started = true\n");
}

}  // namespace
}  // namespace qx
