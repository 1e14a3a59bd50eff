// The QX object: environment and PATH through the overrides, the system
// information and the runtime id.
#include "libs/qx/qx_object.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "task/env_overrides.h"
#include "vm/system_info.h"
#include "libs/library_test.h"
#include "vm/vm.h"

namespace qx {
namespace {

// The receiver is built anew for each call. Whatever carries over from one call to the next, such
// as an override, therefore lives outside it.
libtest::CallOutcome call(Vm& vm, const char* name, std::vector<Value> args = {}) {
  return libtest::call(vm, Value::module(Kind::QX), name, std::move(args));
}

// Puts the answer and the failure into one string, so a table can list either as its expected
// text.
std::string shown(const libtest::CallOutcome& r) { return r.ok ? r.value.to_string() : "error: " + r.message; }

TEST(QxObject, ArgumentAndNameMessages) {
  Vm vm;
  struct Row {
    const char* method;
    std::vector<Value> args;
    const char* message;
  };
  // Method names and modes are matched exactly: `Env` is unknown and `PREPEND` is refused. An
  // Empty argument counts as missing, just like the empty string. An unknown method is reported
  // without the parentheses of the other messages.
  const Row rows[] = {
      {"env", {}, "QX.env() requires a non-empty environment variable name"},
      {"env", {Value::string("")}, "QX.env() requires a non-empty environment variable name"},
      {"set_env", {}, "QX.set_env() requires a non-empty environment variable name"},
      {"remove_env", {Value()}, "QX.remove_env() requires a non-empty environment variable name"},
      {"has_env", {}, "QX.has_env() requires a non-empty environment variable name"},
      {"add_path", {}, "QX.add_path() requires a non-empty path"},
      {"remove_path", {Value::string("")}, "QX.remove_path() requires a non-empty path"},
      {"has_path", {}, "QX.has_path() requires a non-empty path"},
      {"add_path", {Value::string("/d"), Value::string("PREPEND")}, "QX.add_path() mode must be `append` or `prepend`"},
      {"add_path", {Value::string("/d"), Value::string("first")}, "QX.add_path() mode must be `append` or `prepend`"},
      {"Env", {}, "QX has no method `Env`"},
      {"stat", {}, "QX has no method `stat`"},
  };
  for (const Row& r : rows) {
    libtest::CallOutcome out = call(vm, r.method, r.args);
    ASSERT_FALSE(out.ok) << r.method;
    EXPECT_EQ(out.message, r.message) << r.method;
  }
}

TEST(QxObject, OverridesAreSeenByEveryReadAndNeverReachTheProcess) {
  Vm vm;
  ::setenv("QXT_QX_REAL", "real", 1);
  struct Step {
    const char* method;
    std::vector<Value> args;
    const char* expected;
  };
  // The steps run in order, and each relies on the overrides left by those before it. set_env and
  // remove_env answer the value seen until then, which is why removing the same name a second time
  // gives the empty text. An explicit null, unlike an Empty argument, is turned into the text
  // `null` and serves as a name.
  const Step steps[] = {
      {"env", {Value::string("QXT_QX_NOWHERE")}, ""},
      {"has_env", {Value::string("QXT_QX_NOWHERE")}, "false"},
      {"set_env", {Value::string("QXT_QX_NOWHERE"), Value::integer(5)}, ""},  // Empty: no earlier value
      {"env", {Value::string("QXT_QX_NOWHERE")}, "5"},
      {"has_env", {Value::string("QXT_QX_NOWHERE")}, "true"},
      {"set_env", {Value::string("QXT_QX_NOWHERE")}, "5"},  // a name only stores the empty text
      {"has_env", {Value::string("QXT_QX_NOWHERE")}, "true"},
      {"env", {Value::string("QXT_QX_REAL")}, "real"},
      {"remove_env", {Value::string("QXT_QX_REAL")}, "real"},
      {"has_env", {Value::string("QXT_QX_REAL")}, "false"},
      {"remove_env", {Value::string("QXT_QX_REAL")}, ""},
      {"set_env", {Value::null(), Value::boolean(true)}, ""},  // the name "null"
      {"env", {Value::string("null")}, "true"},
  };
  for (const Step& s : steps) EXPECT_EQ(shown(call(vm, s.method, s.args)), s.expected) << s.method;
  // getenv reads the process's own table, which must show neither the removal nor the added name.
  EXPECT_STREQ(::getenv("QXT_QX_REAL"), "real");
  EXPECT_EQ(::getenv("QXT_QX_NOWHERE"), nullptr);
}

TEST(QxObject, EnvsOverlaysTheTableAndSkipsNonUtf8) {
  Vm vm;
  ::setenv("QXT_ENVS_KEEP", "k", 1);
  ::setenv("QXT_ENVS_GONE", "g", 1);
  ::setenv("QXT_ENVS_BAD", "\xC3(", 1);
  ::setenv("QXT_ENVS_SWAP", "old", 1);
  // Of the four process variables one is hidden, one replaced and one unreadable as UTF-8, while
  // the fourth stays untouched as the control. The name added last exists only as an override.
  ASSERT_TRUE(call(vm, "remove_env", {Value::string("QXT_ENVS_GONE")}).ok);
  ASSERT_TRUE(call(vm, "set_env", {Value::string("QXT_ENVS_SWAP"), Value::string("new")}).ok);
  ASSERT_TRUE(call(vm, "set_env", {Value::string("QXT_ENVS_ADDED"), Value::string("a")}).ok);
  libtest::CallOutcome out = call(vm, "envs");
  ASSERT_TRUE(out.ok);
  // A reference into the outcome, which has to stay alive for as long as the map is used.
  const ObjectMap& m = out.value.as_object();
  ASSERT_TRUE(m.find("QXT_ENVS_KEEP"));
  EXPECT_EQ(m.find("QXT_ENVS_KEEP")->to_string(), "k");
  EXPECT_FALSE(m.find("QXT_ENVS_GONE"));
  // 0xC3 needs a continuation byte after it and `(` is not one, so the value is invalid and the
  // variable is left out instead of failing the whole call.
  EXPECT_FALSE(m.find("QXT_ENVS_BAD"));
  ASSERT_TRUE(m.find("QXT_ENVS_SWAP"));
  EXPECT_EQ(m.find("QXT_ENVS_SWAP")->to_string(), "new");
  // A replaced value keeps its place in the process's order; a new name
  // comes after every process variable.
  EXPECT_LT(m.index_of("QXT_ENVS_KEEP"), m.index_of("QXT_ENVS_SWAP"));
  EXPECT_LT(m.index_of("QXT_ENVS_SWAP"), m.index_of("QXT_ENVS_ADDED"));
}

TEST(QxObject, PathListIsEditedThroughTheOverride) {
  // A fixed base directory makes the relative entry predictable: `bin` resolves to `/srv/app/bin`.
  Vm vm = Vm::with_base_dir("/srv/app");
  // Copied before the override hides it, so that the last line of the test can put the same text
  // back.
  const std::string real = ::getenv("PATH") ? ::getenv("PATH") : "";
  ASSERT_TRUE(env_override_write("PATH", EnvOverride()).ok());
  struct Step {
    const char* method;
    std::vector<Value> args;
    const char* result;
    const char* path;  // PATH afterwards; null: unset
  };
  // Each row starts from the list the previous one left. `/d/` counts as the `/d` already present,
  // so adding it answers false and does not move the entry even with prepend. An empty mode means
  // append. A path that contains a colon cannot be stored in a colon-separated list; that call
  // fails and the list stays as it was.
  const Step steps[] = {
      {"path_entries", {}, "[]", nullptr},
      {"has_path", {Value::string("/d")}, "false", nullptr},
      {"add_path", {Value::string("/d")}, "true", "/d"},
      {"add_path", {Value::string("/d/"), Value::string("prepend")}, "false", "/d"},
      {"add_path", {Value::string("/first"), Value::string("prepend")}, "true", "/first:/d"},
      {"add_path", {Value::string("bin"), Value::string("")}, "true", "/first:/d:/srv/app/bin"},
      {"has_path", {Value::string("bin")}, "true", "/first:/d:/srv/app/bin"},
      {"add_path", {Value::string("/a:b")}, "error: ", "/first:/d:/srv/app/bin"},
      {"remove_path", {Value::string("/d")}, "true", "/first:/srv/app/bin"},
      {"remove_path", {Value::string("/d")}, "false", "/first:/srv/app/bin"},
      {"path_entries", {}, "[\"/first\",\"/srv/app/bin\"]", "/first:/srv/app/bin"},
  };
  for (const Step& s : steps) {
    const std::string r = shown(call(vm, s.method, s.args));
    if (std::string(s.result) == "error: ") {
      // Only the start of the message is compared, since the reason that follows it is not fixed
      // here.
      EXPECT_EQ(r.rfind("error: Failed to update QX PATH: ", 0), 0u) << r;
    } else {
      EXPECT_EQ(r, s.result) << s.method;
    }
    // Checked after every step, so a refused or pointless call that still altered the list would
    // be caught.
    const std::optional<std::string> path = get_env_var("PATH");
    if (s.path) {
      EXPECT_EQ(path, std::optional<std::string>(s.path)) << s.method;
    } else {
      EXPECT_FALSE(path) << s.method;
    }
  }

  // Empty segments survive every stored list; a literal relative entry is not
  // the path that the same relative text resolves to.
  ASSERT_TRUE(env_override_write("PATH", EnvOverride("a::bin")).ok());
  // Literal entries are listed as stored, with the empty segment between the two colons kept as an
  // entry.
  EXPECT_EQ(shown(call(vm, "path_entries")), "[\"a\",\"\",\"bin\"]");
  EXPECT_EQ(shown(call(vm, "remove_path", {Value::string("bin")})), "false");
  EXPECT_EQ(shown(call(vm, "add_path", {Value::string("/z")})), "true");
  // Adding joins the new entry to the old text without tidying it: the empty segment and the
  // relative `bin` are both still there.
  EXPECT_EQ(get_env_var("PATH"), std::optional<std::string>("a::bin:/z"));
  ASSERT_TRUE(env_override_write("PATH", EnvOverride(real)).ok());
}

TEST(QxObject, FeaturesAndHas) {
  Vm vm;
  // Compared as one string, so the order of the names is fixed along with their values.
  EXPECT_EQ(shown(call(vm, "features")),
            "{\"web\":true,\"desktop\":true,\"ffi\":true,\"net\":true,\"device\":true,\"mysql\":true,\"reqwest\":true,"
            "\"crypto\":true,\"fs\":true,\"process\":true,\"stats\":true,\"bytes\":true,\"modbus\":true}");
  struct Row {
    std::vector<Value> args;
    bool expected;
  };
  // Upper and lower case are treated alike, but spaces are not trimmed, and a call without a name
  // answers false rather than failing.
  const Row rows[] = {
      {{Value::string("web")}, true}, {{Value::string("WEB")}, true}, {{Value::string("Modbus")}, true},
      {{Value::string("gui")}, false}, {{}, false}, {{Value::string(" web")}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(shown(call(vm, "has", r.args)), r.expected ? "true" : "false");
}

TEST(QxObject, SystemInformationAndRuntimeId) {
  Vm vm;
  // Read before the test changes directory, so there is a value to compare with afterwards.
  const std::string cwd = working_directory();
  libtest::CallOutcome info = call(vm, "info");
  ASSERT_TRUE(info.ok);
  const ObjectMap& m = info.value.as_object();
  const char* keys[] = {"version", "name", "os", "arch", "family", "debug", "exe_name",
                        "exe_ext", "lib_ext", "pointer_width", "threads", "cwd", "exe_path"};
  // The size check together with the position of each key fixes the whole layout: a new, missing
  // or moved key fails here.
  ASSERT_EQ(m.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(m.index_of(keys[i]), i) << keys[i];
  EXPECT_EQ(m.find("exe_ext")->to_string(), "");
  EXPECT_EQ(m.find("lib_ext")->to_string(), ".so");
  // The name of the test program itself, so renaming that target means changing this line.
  EXPECT_EQ(m.find("exe_name")->to_string(), "libs_tests");
  EXPECT_GE(m.find("threads")->as_int(), 1);
  EXPECT_EQ(m.find("cwd")->to_string(), cwd);

  // Changing directory later does not change what the run reports.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(working_directory(), cwd);
  // Goes back to the directory saved above, because the working directory belongs to the whole
  // process and later tests share it.
  ASSERT_EQ(::chdir(here), 0);

  libtest::CallOutcome rt = call(vm, "runtime");
  ASSERT_TRUE(rt.ok);
  const ObjectMap& r = rt.value.as_object();
  EXPECT_EQ(r.index_of("uptime"), 0u);
  EXPECT_LT(r.find("uptime")->as_int(), 60);
  // Both sides report one start time for the process, so they must agree exactly rather than
  // roughly.
  EXPECT_EQ(static_cast<uint64_t>(r.find("start_time")->as_int()), process_start_time());

  const std::string id = shown(call(vm, "runtime_id"));
  // The prefix `qx-qx_app-` has 10 characters and 16 lowercase hexadecimal digits follow, which
  // makes 26. The search for any other character therefore starts at position 10.
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.rfind("qx-qx_app-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  // A second call must give the same text: the id belongs to the run, not to the call.
  EXPECT_EQ(shown(call(vm, "runtime_id")), id);
}

}  // namespace
}  // namespace qx
