// The dispatcher over all 90 rows, with a recording body in every row:
// arguments in order by kind, the reasons of a failed argument, the check
// after the arguments, the raw-bytes payload; then the helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "app/commands/command_table.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "fakes.h"
#include "vm/permissions.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::Answer;

// What the recording body saw last.
size_t g_seen_args = 0;  // read after the answer, which orders it
std::string g_seen_first;

// Answers with the command's name, so a test can tell from the answer that the body ran and for
// which row.
void recording_body(CommandEnv&, ArgList& args, CommandCall& call) {
  g_seen_args = args.size();
  g_seen_first.clear();
  if (args.size() > 0) {
    const ArgValue& v = args.at(0);
    if (auto* s = std::get_if<std::string>(&v)) g_seen_first = *s;
  }
  // Must come last: asynchronous rows run on the pool, and the test reads the globals as soon as
  // the answer is there.
  call.responder.ok(JsonValue::make_string("ran " + call.command));
}

// The same function goes into every slot, so that each row of the table can run here, whether or
// not the real table has a body for it.
CommandBodies recording_bodies() {
  CommandBodies bodies{};
  bodies.fill(&recording_body);
  return bodies;
}

// A fitting JSON value for each kind, and one that does not fit with the
// reason the reader gives for it.
std::string good_value(ArgKind kind) {
  // The integers are values at the edge of their range, to show that the limit itself is still
  // accepted: the largest u64 and u32 and the smallest i32. There is no default label, so a
  // compiler that warns about switches can point out a kind added later.
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::Path: return "\"t\"";
    case ArgKind::Bool: return "true";
    case ArgKind::U64: return "18446744073709551615";
    case ArgKind::I32: return "-2147483648";
    case ArgKind::U32: return "4294967295";
    case ArgKind::Json: return "[1, {\"a\": null}]";
    case ArgKind::OptionalText: return "\"o\"";
    case ArgKind::TextList: return "[\"a\", \"b\"]";
    case ArgKind::Record: return "{\"x\": 1}";
    // An empty array is a fitting record, since records may be written as arrays.
    case ArgKind::OptionalRecord: return "[]";
    case ArgKind::RecordList: return "[{}, []]";
  }
  return "null";
}

// One value that must be refused, as JSON text, with the reason expected behind the common head of
// the error.
struct Bad {
  std::string json;
  std::string reason;  // "{}" stands for the record words
};

std::vector<Bad> bad_values(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return {{"5", "invalid type: integer `5`, expected a string"}, {"null", "invalid type: null, expected a string"}};
    case ArgKind::Path:
      // Raw strings keep the backslash, so the JSON parser makes the NUL byte and not the C++
      // compiler. A path refuses it in the middle as well as alone.
      return {{"5", "invalid type: integer `5`, expected a string"},
              {R"("a.txt\u0000zz")", "file name contained an unexpected NUL byte"},
              {R"("\u0000")", "file name contained an unexpected NUL byte"}};
    case ArgKind::Bool: return {{"\"true\"", "invalid type: string \"true\", expected a boolean"}, {"1", "invalid type: integer `1`, expected a boolean"}};
    case ArgKind::U64:
      // Two different refusals: -1 is an integer out of range, an invalid value, while 1.0 is an
      // invalid type although its value is whole.
      return {{"-1", "invalid value: integer `-1`, expected u64"}, {"1.0", "invalid type: floating point `1.0`, expected u64"}};
    case ArgKind::I32:
      // One past each end of the range, then a number written as a string, which is not converted.
      return {{"2147483648", "invalid value: integer `2147483648`, expected i32"},
              {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
              {"\"1\"", "invalid type: string \"1\", expected i32"}};
    case ArgKind::U32:
      return {{"-1", "invalid value: integer `-1`, expected u32"},
              {"4294967296", "invalid value: integer `4294967296`, expected u32"},
              {"1.5", "invalid type: floating point `1.5`, expected u32"}};
    // Any JSON fits this kind, so the loop over bad values has nothing to do.
    case ArgKind::Json: return {};
    // Null is not listed here as it is for Text, because for an optional kind it means the value
    // is absent.
    case ArgKind::OptionalText: return {{"5", "invalid type: integer `5`, expected a string"}};
    case ArgKind::TextList:
      // First the argument itself is no array, then a single element has the wrong type; the
      // second reason speaks of the element.
      return {{"\"a\"", "invalid type: string \"a\", expected a sequence"}, {"[\"a\", 1]", "invalid type: integer `1`, expected a string"}};
    case ArgKind::Record:
    case ArgKind::OptionalRecord:
      return {{"\"x\"", "invalid type: string \"x\", expected {}"}, {"{\"a\": 1, \"a\": 2}", "duplicate field `a`"}};
    case ArgKind::RecordList: return {{"{}", "invalid type: map, expected a sequence"}, {"[5]", "invalid type: integer `5`, expected {}"}};
  }
  return {};
}

// For these kinds a key that is missing or null is no error, and the body still runs.
bool optional_kind(ArgKind kind) { return kind == ArgKind::OptionalText || kind == ArgKind::OptionalRecord; }

// The payload of the row's keys, one of them replaced or left out, and a key
// no row knows.
std::string payload(const CommandSpec& spec, size_t special = SIZE_MAX, const std::string* value = nullptr) {
  std::string out = "{";
  for (size_t i = 0; i < spec.args.size(); ++i) {
    if (i == special && !value) continue;
    out += "\"" + std::string(spec.args[i].key) + "\": " + (i == special ? *value : good_value(spec.args[i].kind)) + ", ";
  }
  // The unknown key also closes the list: every entry before it ends in a comma, so the text stays
  // valid JSON even when the row has no keys.
  return out + "\"unknown\": 1}";
}

// Runs single rows of the table against a chosen permission set and chosen bodies. No desktop
// fakes are installed, because the recording body never touches the desktop.
class DispatcherTable : public ::testing::Test {
 protected:
  DispatcherTable()
      : state_(LaunchPlan(Vfs(DirectorySource{dir_.path()}), dir_.path(), error_page_config(),
                          ResourceOrigin::DevelopmentDirectory),
               false) {}

  // The answer of one call; nothing when the handler gave the call back.
  std::optional<std::string> run(const CommandSpec& spec, IpcPayload body, const PermissionSet& permissions,
                                 const CommandBodies& bodies) {
    // The counter, the permissions and the answer are used by reference. That holds because run
    // waits for the answer before it returns.
    std::atomic<uint64_t> denials{0};
    CommandEnv env{state_, app_, IpcPool::shared(),
                   [&](unsigned capability) { return permissions.check(capability, denials); }};
    Answer answer;
    CommandCall call{std::string(spec.name), std::move(body), nullptr, answer.responder()};
    if (!invoke_handler(env, std::move(call), bodies)) return std::nullopt;
    return answer.wait();  // the asynchronous rows answer from the pool
  }
  std::optional<std::string> run_json(const CommandSpec& spec, const std::string& text, const PermissionSet& p,
                                      const CommandBodies& bodies) {
    auto json = json_parse(text);
    EXPECT_TRUE(json.ok()) << text;
    return run(spec, IpcPayload::json(std::move(json).value()), p, bodies);
  }

  test::TempDir dir_;
  AppState state_;
  test::FakeApp app_;
};

// Gives each check a readable key for the counts in the table test.
std::string check_words(CommandCheck check) {
  switch (check) {
    case CommandCheck::None: return "none";
    case CommandCheck::Desktop: return "desktop";
    case CommandCheck::DesktopScreen: return "desktop+screen";
    case CommandCheck::Screen: return "screen";
    case CommandCheck::DesktopFs: return "desktop+fs";
    case CommandCheck::DesktopProcess: return "desktop+process";
    case CommandCheck::DesktopHttp: return "desktop+http";
  }
  return "?";
}

TEST(CommandTable, NinetyDistinctRowsAndTheTwoEventCommands) {
  std::set<std::string_view> names;
  std::map<std::string, int> checks;
  int asynchronous = 0, windowed = 0;
  // By reference, because the lookup below is compared by address: find_command must return this
  // very row and not an equal copy.
  for (const CommandSpec& spec : command_specs()) {
    // The second part of insert's result is false when the name was there before, so a duplicate
    // is reported by name.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    EXPECT_TRUE(is_page_command(spec.name));
    ++checks[check_words(spec.check)];
    // Flags added as 0 or 1, counted apart from the checks.
    asynchronous += spec.async;
    windowed += spec.window;
  }
  // The counts per check below add up to the same number: 1 + 4 + 2 + 58 + 15 + 9 + 1 = 90. A new
  // row therefore changes this number and one of those, and perhaps the two flag counts.
  EXPECT_EQ(names.size(), 90u);
  EXPECT_EQ(checks["none"], 1);  // qx_call alone: the access rules guard it
  EXPECT_EQ(checks["screen"], 4);
  EXPECT_EQ(checks["desktop+screen"], 2);
  EXPECT_EQ(checks["desktop"], 58);
  // Files, programs and HTTP also need the capability of what they do.
  EXPECT_EQ(checks["desktop+fs"], 15);
  EXPECT_EQ(checks["desktop+process"], 9);
  EXPECT_EQ(checks["desktop+http"], 1);
  EXPECT_EQ(asynchronous, 3);
  EXPECT_EQ(windowed, 35);
  // A page may call two more names than the table holds, and they are found by is_page_command
  // alone.
  EXPECT_TRUE(is_page_command("plugin:event|listen"));
  EXPECT_TRUE(is_page_command("plugin:event|unlisten"));
  EXPECT_EQ(find_command("plugin:event|listen"), nullptr);  // the framework's, not the dispatcher's
  // Names are compared exactly: another case, a blank at either end, a mere prefix or a different
  // event command is not accepted.
  for (const char* name : {"Window_Set_Title", "window_set_title ", " qx_call", "plugin:event|emit", "", "qx"})
    EXPECT_FALSE(is_page_command(name)) << name;
}

// Goes through the table row by row and spoils one thing at a time, so the expected texts are
// built from the row itself. A new row is covered without a change here, as long as its argument
// kinds have values in the two functions above.
TEST_F(DispatcherTable, EveryRowTakesItsArgumentsThenChecksThenRuns) {
  const CommandBodies bodies = recording_bodies();
  const PermissionSet open = PermissionSet::from_lists(std::nullopt, std::nullopt);
  // Both capabilities are refused here, so an argument error under this set proves that the
  // arguments are read before the check.
  const PermissionSet closed = PermissionSet::from_lists(std::nullopt, std::string_view("desktop,screen"));
  const PermissionSet no_screen = PermissionSet::from_lists(std::nullopt, std::string_view("screen"));
  const std::string refusal_desktop =
      "error Permission denied: capability `desktop` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";
  const std::string refusal_screen =
      "error Permission denied: capability `screen` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";
  for (const CommandSpec& spec : command_specs()) {
    SCOPED_TRACE(std::string(spec.name));
    const std::string ran = "ok \"ran " + std::string(spec.name) + "\"";
    const std::string prefix = "error invalid args `";
    // All arguments fit: the body sees them all, in order.
    EXPECT_EQ(run_json(spec, payload(spec), open, bodies).value_or("<none>"), ran);
    // The payload has one key more than the row; the body must not see it.
    EXPECT_EQ(g_seen_args, spec.args.size());
    for (size_t i = 0; i < spec.args.size(); ++i) {
      const ArgSpec& arg = spec.args[i];
      const std::string head = prefix + std::string(arg.key) + "` for command `" + std::string(spec.name) + "`: ";
      // Missing, and missing with every capability refused: the argument
      // comes first.
      const std::string missing = optional_kind(arg.kind)
                                      ? ran
                                      : head + "command " + std::string(spec.name) + " missing required key " +
                                            std::string(arg.key);
      EXPECT_EQ(run_json(spec, payload(spec, i), open, bodies).value_or("<none>"), missing) << arg.key;
      // Left out for the optional kinds: without them the call is still valid, so it would reach
      // the check and be refused there.
      if (!optional_kind(arg.kind)) {
        EXPECT_EQ(run_json(spec, payload(spec, i), closed, bodies).value_or("<none>"), missing) << arg.key;
      }
      if (optional_kind(arg.kind)) {
        // A named string, because payload takes a pointer to the value.
        const std::string null = "null";
        EXPECT_EQ(run_json(spec, payload(spec, i, &null), open, bodies).value_or("<none>"), ran) << arg.key;
      }
      for (const Bad& bad : bad_values(arg.kind)) {
        std::string reason = bad.reason;
        // Record reasons name the expected type in words that belong to the argument, so the two
        // characters of the placeholder are replaced by them. Reasons without a placeholder stay
        // as they are.
        if (size_t at = reason.find("{}"); at != std::string::npos) reason.replace(at, 2, arg.words);
        EXPECT_EQ(run_json(spec, payload(spec, i, &bad.json), closed, bodies).value_or("<none>"), head + reason)
            << arg.key << " = " << bad.json;
      }
    }
    // A binary body fails at the first argument; a command without any runs.
    const std::string bytes_answer =
        spec.args.empty() ? ran
                          : prefix + std::string(spec.args[0].key) + "` for command `" + std::string(spec.name) +
                                "`: command " + std::string(spec.name) + " expected a value for key " +
                                std::string(spec.args[0].key) + " but the IPC call used a bytes payload";
    EXPECT_EQ(run(spec, IpcPayload::bytes("\x01\x02"), open, bodies).value_or("<none>"), bytes_answer);
    // The check, after arguments that all fit.
    const std::string with_both_refused = spec.check == CommandCheck::None ? ran
                                          : spec.check == CommandCheck::Screen ? refusal_screen
                                                                               : refusal_desktop;
    EXPECT_EQ(run_json(spec, payload(spec), closed, bodies).value_or("<none>"), with_both_refused);
    // Desktop is open now, so rows that need both get past the first check and stop at the second.
    const std::string without_screen =
        spec.check == CommandCheck::Screen || spec.check == CommandCheck::DesktopScreen ? refusal_screen : ran;
    EXPECT_EQ(run_json(spec, payload(spec), no_screen, bodies).value_or("<none>"), without_screen);
    // The second capability alone refused: only the rows that need it stop.
    for (const auto& [check, word] : {std::pair{CommandCheck::DesktopFs, "fs"},
                                      std::pair{CommandCheck::DesktopProcess, "process"},
                                      std::pair{CommandCheck::DesktopHttp, "http"}}) {
      // Desktop stays allowed, so the refusal can only come from the second capability. Refusing
      // `fs`, for example, stops the 15 rows that need it, and the other 75 still run.
      const PermissionSet without = PermissionSet::from_lists(std::nullopt, std::string_view(word));
      const std::string refused = "error Permission denied: capability `" + std::string(word) +
                                  "` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";
      EXPECT_EQ(run_json(spec, payload(spec), without, bodies).value_or("<none>"), spec.check == check ? refused : ran)
          << word;
    }
  }
}

TEST_F(DispatcherTable, RowsWithoutABodyAreUnknownAndExactNamesOnly) {
  const PermissionSet open = PermissionSet::from_lists(std::nullopt, std::nullopt);
  // The names expected to have a real body. The list is kept by hand, so giving a command a body
  // means adding its name here, unless its prefix is one of the two handled below.
  std::set<std::string_view> landed = {"qx_call", "app_version", "app_engine_version", "app_platform",
                                       "app_quit", "app_args",
                                       // Dialogs, clipboard, notifications and global shortcuts.
                                       "dialog_open_file", "dialog_open_files", "dialog_open_dir",
                                       "dialog_save_file", "dialog_message", "dialog_confirm",
                                       "clipboard_read_text", "clipboard_write_text", "clipboard_clear",
                                       "notify_permission_state", "notify_request_permission", "notify_show",
                                       "shortcut_register", "shortcut_unregister", "shortcut_unregister_all",
                                       // production
                                       "data_store", "data_load", "data_cleanup_prepare", "data_cleanup_confirm",
                                       "credential_store", "credential_has", "credential_delete",
                                       // workspaces, native processes, streaming requests
                                       "workspace_open", "workspace_close", "workspace_list", "workspace_read",
                                       "workspace_atomic_write", "process_start", "process_status", "process_stop",
                                       "process_stop_task", "http_stream_start", "http_stream_cancel",
                                       // screen tools
                                       "screen_pick_color", "screen_capture_area", "screen_overlay_sample",
                                       "screen_overlay_pick", "screen_overlay_capture", "screen_overlay_cancel",
                                       // Application commands, path watching.
                                       "app_info", "app_run", "app_open_url", "app_open_path",
                                       "app_reveal_path", "app_documents_dir", "app_watch_path",
                                       "app_unwatch_path", "project_create", "project_restart"};
  // window commands and the tray
  for (const CommandSpec& spec : command_specs())
    if (spec.name.starts_with("window_") || spec.name.starts_with("tray_")) landed.insert(spec.name);
  for (const CommandSpec& spec : command_specs()) {
    // The table of bodies runs parallel to the rows: command_index gives a name's slot, and a null
    // slot means the command is not there yet.
    const bool has_body = landed_command_bodies()[command_index(spec.name)] != nullptr;
    // Compared both ways: a body whose name is not listed fails just as a listed row without a
    // body does.
    EXPECT_EQ(has_body, landed.count(spec.name) == 1) << spec.name;
  }
  EXPECT_EQ(command_not_found("Window_Set_Title"), "Command Window_Set_Title not found");
  // A name differing in case or by a blank finds no row, whatever its body.
  std::atomic<uint64_t> denials{0};
  // `open` refuses nothing, so a call that does not run below was not stopped by a permission.
  CommandEnv env{state_, app_, IpcPool::shared(), [&](unsigned c) { return open.check(c, denials); }};
  for (const char* name : {"Window_Set_Title", "window_set_title ", "APP_PLATFORM"}) {
    Answer answer;
    CommandCall call{name, IpcPayload::json(JsonValue::make_object()), nullptr, answer.responder()};
    // Every row has a body here, so false can only come from the name. The handler sends no answer
    // of its own in this case, which leaves the reply to its caller.
    EXPECT_FALSE(invoke_handler(env, std::move(call), recording_bodies())) << name;
    // Asked with now() and not wait(), since no answer is going to come.
    EXPECT_FALSE(answer.now().has_value());
  }
}

// require_non_empty trims only to decide: a text that passes comes back with its blanks, and a
// refused one is named by the label given.
TEST(CommandHelpers, NonEmptyAndPaths) {
  EXPECT_EQ(require_non_empty(" a b ", "window title").value(), " a b ");
  EXPECT_EQ(require_non_empty("   ", "window title").error(), "window title cannot be empty");
  // U+3000, the ideographic space, counts as blank too, so the test for emptiness goes beyond the
  // ASCII blanks.
  EXPECT_EQ(require_non_empty("\u3000\t", "URL").error(), "URL cannot be empty");
  EXPECT_EQ(require_non_empty("", "Path").error(), "Path cannot be empty");
  EXPECT_EQ(operation_failed("Set window title", "no window"), "Set window title failed: no window");

  test::TempDir dir;
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end; otherwise later tests would run in a directory that may be gone.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  char here[4096];
  // Asked again instead of using dir.path(), because getcwd returns the path with symbolic links
  // resolved, which may differ from the one passed to chdir.
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // The path is only put behind the working directory, not tidied: `..` stays, and in the next
  // line so does the `.` of an absolute path.
  EXPECT_EQ(absolute_display_path("docs/../a").value(), std::string(here) + "/docs/../a");
  EXPECT_EQ(absolute_display_path("/x/./y").value(), "/x/./y");
  // A backslash is turned into a slash, so a\b names b inside the directory a.
  EXPECT_EQ(absolute_display_path("a\\b").value(), std::string(here) + "/a/b");
  // Back out of the temporary directory before `dir` goes out of scope.
  EXPECT_EQ(::chdir(before), 0);
}

}  // namespace
}  // namespace qx
