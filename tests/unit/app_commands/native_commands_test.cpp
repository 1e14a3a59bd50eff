// Workspaces, native processes and streaming requests through the real
// dispatcher: real directories, /bin/sh children, a python3 loopback peer,
// and a window that records its page events.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/api/production/http_stream.h"
#include "app/api/production/native_commands.h"
#include "libs/reqwest/stream_peer.h"
#include "process_wait.h"
#include "production_fixture.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad text the
// test is marked failed and goes on with a default value.
JsonValue parse(const std::string& text) {
  Result<JsonValue> v = json_parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

std::string field(const JsonValue& v, std::string_view key) {
  const JsonValue* f = v.find(key);
  if (!f) return "<none>";
  if (f->is_string()) return f->as_string();
  return json_value_text(*f);
}


// Records page events into a log it shares: output readers may still send
// after a test has ended, so the log lives as long as the last of them.
class SharedLogWindow final : public CallingWindow {
 public:
  explicit SharedLogWindow(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::string label() const override { return "main"; }
  void dispatch_page_event(std::string_view name, std::string payload_json) override {
    // events() finds entries by this exact form, "event", name and payload separated by single
    // spaces, so the two must change together.
    log_->add("event " + std::string(name) + " " + payload_json);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// Sends commands through invoke_handler as a page would and offers two ways to see the outcome:
// the direct answer as text, and the page events that gather in log_. Processes and streams go on
// after their answer, so tests poll the log for what happens later.
class NativeCommands : public ProductionFixture {
 protected:
  // Runs before log_, window_ and the inherited env_ are destroyed, so processes and streams a
  // test left running are stopped while the state they use still exists. Members of derived
  // fixtures are already gone by then.
  ~NativeCommands() override { shutdown_production_state(*env_.production); }

  // The answer ("ok <json>" / "error <text>") of a call from the window.
  std::string call_in(const std::string& command, JsonValue payload) {
    // The responder keeps a pointer to this local object, so the function must not return before
    // the answer is in; wait() below blocks for that, up to its time limit.
    Answer answer;
    CommandCall c{command, IpcPayload::json(std::move(payload)), window_, answer.responder()};
    EXPECT_TRUE(invoke_handler(env_, std::move(c))) << command;
    // The fallback starts with neither "ok " nor "error ", so a call that got no answer fails
    // whatever comparison the test makes.
    return answer.wait().value_or("no answer");
  }
  std::string call_in(const std::string& command, const std::string& payload) {
    return call_in(command, parse(payload));
  }
  JsonValue ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    // Dropping three characters removes "ok " and leaves the JSON. After an error answer the
    // caller gets a default value, with the failure already recorded above.
    return answer.starts_with("ok ") ? parse(answer.substr(3)) : JsonValue();
  }
  // The payloads of one event name so far.
  std::vector<JsonValue> events(std::string_view name) {
    std::vector<JsonValue> out;
    // The trailing space ends the name, so an event whose name merely begins with this one does
    // not match.
    const std::string prefix = "event " + std::string(name) + " ";
    // entries() returns a copy made under the log's lock, so output readers may add events while
    // this loop runs.
    for (const std::string& e : log_->entries())
      if (e.starts_with(prefix)) out.push_back(parse(e.substr(prefix.size())));
    return out;
  }
  // Waits until an event of `name` satisfies `pred`.
  template <class Pred>
  bool wait_event(std::string_view name, Pred pred, std::chrono::milliseconds limit = 60s) {
    // Polls the whole log from its beginning each time, so an event that arrived before the call
    // counts as well, and a test need not start waiting before it triggers something. The steady
    // clock keeps the limit unaffected by changes of the system time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const JsonValue& e : events(name))
        if (pred(e)) return true;
      std::this_thread::sleep_for(5ms);
    }
    // Running out of time is reported to the caller and is not a failure in itself; tests wrap the
    // call in ASSERT or EXPECT.
    return false;
  }

  std::string open_workspace(const std::string& dir) {
    // The directory goes in as a JSON value, not as pasted text, so a path with quotes or
    // backslashes needs no escaping.
    JsonValue args = JsonValue::make_object();
    args.add_member("root", JsonValue::make_string(dir));
    return field(ok(call_in("workspace_open", std::move(args))), "workspace_id");
  }

  // Must stay declared before window_, whose initializer copies this pointer.
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<CallingWindow> window_ = std::make_shared<SharedLogWindow>(log_);
};

// ---- workspaces ------------------------------------------------------------------------------

TEST_F(NativeCommands, WorkspaceRegistrations) {
  const std::string dir = root_.file("my work");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/docs").c_str(), 0755);
  // These three bytes are the "bytes":3 of the listing below.
  write_file(dir + "/docs/a.md", std::string_view("# a"));
  ::symlink(dir.c_str(), root_.file("ws-link").c_str());
  // The expected root is the resolved path. The temporary directory may itself lie behind a
  // symbolic link, so comparing with dir could fail for no good reason.
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.c_str(), real));

  JsonValue args = JsonValue::make_object();
  // The root is given through a symbolic link and with a space on either side; the answer must
  // still be the real directory. The space inside "my work" has to survive the trimming.
  args.add_member("root", JsonValue::make_string(" " + root_.file("ws-link") + " "));
  JsonValue opened = ok(call_in("workspace_open", std::move(args)));
  EXPECT_EQ(field(opened, "root"), real);
  const std::string first = field(opened, "workspace_id");
  // "workspace-" takes 10 of the 42 characters, which leaves 32 for the part that differs between
  // registrations.
  EXPECT_EQ(first.size(), 42u);
  EXPECT_TRUE(first.starts_with("workspace-"));

  const std::string listed =
      call_in("workspace_list", "{\"workspaceId\":\"" + first + "\",\"relative\":\"docs\",\"recursive\":true}");
  EXPECT_EQ(listed, "ok [{\"path\":\"docs/a.md\",\"kind\":\"file\",\"bytes\":3}]");
  const std::string wrote = call_in(
      "workspace_atomic_write", "{\"workspaceId\":\"" + first + "\",\"relative\":\"docs/b.md\",\"content\":\"hi\"}");
  // docs/b.md did not exist before this write, so there is no earlier content to give a hash of,
  // and the member is null rather than left out.
  EXPECT_NE(wrote.find("\"previous_sha256\":null"), std::string::npos) << wrote;
  // A maxBytes of 0 is raised to 1, as the message shows, and the two bytes of "hi" exceed it.
  EXPECT_EQ(call_in("workspace_read", "{\"workspaceId\":\"" + first + "\",\"relative\":\"docs/b.md\",\"maxBytes\":0}"),
            "error File exceeds the 1-byte read limit");

  // Eight stay registered: one of the nine ids is gone.
  std::vector<std::string> ids = {first};
  // With first this makes nine registrations of one directory: opening it again adds a new id
  // instead of returning the old one.
  for (int i = 0; i < 8; ++i) ids.push_back(open_workspace(dir));
  int gone = 0;
  for (const std::string& id : ids) {
    const std::string r = call_in("workspace_read", "{\"workspaceId\":\"" + id + "\",\"relative\":\"docs/a.md\",\"maxBytes\":10}");
    // The comparison adds 1 for each id that is no longer known. Counting them avoids assuming
    // which of the nine was dropped.
    gone += r == "error Workspace registration does not exist or has been closed";
  }
  EXPECT_EQ(gone, 1);
  const std::string last = ids.back();
  // The answer true also shows that the newest registration was not the one dropped.
  EXPECT_EQ(call_in("workspace_close", "{\"workspaceId\":\"" + last + "\"}"), "ok true");
  EXPECT_EQ(call_in("workspace_close", "{\"workspaceId\":\"" + last + "\"}"), "ok false");
  // A malformed id is an error, while a well-formed one that is already closed, as just above, is
  // answered with false.
  EXPECT_EQ(call_in("workspace_close", "{\"workspaceId\":\"a b\"}"), "error Invalid workspace_id format");
}

// ---- native processes ----------------------------------------------------------------------

class NativeProcesses : public NativeCommands {
 protected:
  void SetUp() override {
    dir_ = root_.file("ws");
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/sub").c_str(), 0755);
    // A regular file inside the workspace, for the case in BadOptionsAndReferences where cwd names
    // something that is not a directory.
    write_file(dir_ + "/file", std::string_view("x"));
    workspace_ = open_workspace(dir_);
  }
  // process_start of `sh -c script` with extra option members.
  std::string start(const std::string& script, const std::string& extra = "", const std::string& task = "t1") {
    // The options are pasted as text, so extra must begin with a comma and hold valid JSON
    // members. The script is added afterwards as a value, which spares it any JSON escaping.
    JsonValue args = parse("{\"options\":{\"task_id\":\"" + task + "\",\"program\":\"sh\",\"workspace_id\":\"" +
                           workspace_ + "\"" + extra + "}}");
    // items()[0] is the options object, the only member of args. The reference edits it in place,
    // so args must not be moved before the script has been added.
    JsonValue& o = args.items()[0];
    JsonValue list = JsonValue::make_array();
    list.push_back(JsonValue::make_string("-c"));
    list.push_back(JsonValue::make_string(script));
    o.add_member("args", std::move(list));
    return call_in("process_start", std::move(args));
  }
  // Names a process by the id, task and identity of its snapshot. Passing an identity replaces the
  // real one, which is how the tests build references that must be refused.
  std::string ref(const JsonValue& snap, const std::string& identity = "") {
    return "{\"processId\":\"" + field(snap, "id") + "\",\"taskId\":\"" + field(snap, "task_id") +
           "\",\"identity\":\"" + (identity.empty() ? field(snap, "identity") : identity) + "\"}";
  }
  bool kind_seen(const std::string& id, const std::string& kind) {
    // Both id and kind must match, so events of other processes in the same log do not satisfy the
    // wait.
    return wait_event("qx://process/event",
                      [&](const JsonValue& e) { return field(e, "process_id") == id && field(e, "kind") == kind; });
  }
  std::string dir_, workspace_;
};

TEST_F(NativeProcesses, OutputExitAndEvents) {
  // The script writes one byte to each stream without a newline, so the captured texts can be
  // compared exactly, and 3 is an exit code that a plain success or a kill would not give.
  JsonValue snap = ok(start("printf x; printf e >&2; exit 3"));
  const std::string id = field(snap, "id");
  EXPECT_EQ(field(snap, "identity").size(), 64u);
  // Opening the same directory again yields its resolved path, which is where a process without a
  // cwd option must run.
  EXPECT_EQ(field(snap, "cwd"), field(ok(call_in("workspace_open", "{\"root\":\"" + dir_ + "\"}")), "root"));
  ASSERT_TRUE(kind_seen(id, "exit"));
  std::vector<JsonValue> seen = events("qx://process/event");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(field(seen.front(), "kind"), "start");
  std::string out;
  for (const JsonValue& e : seen)
    if (field(e, "kind") == "stdout") out += field(e, "data");
  // Output events may follow "exit"; the snapshot waits for nothing.
  for (int i = 0; i < 4000; ++i) {
    // The exit event does not mean that the output has been read to its end. Up to 4000 rounds of
    // 5 ms give the readers at least 20 seconds, and the checks after the loop report what is
    // still missing.
    JsonValue now = ok(call_in("process_status", ref(snap)));
    if (field(now, "stdout") == "x" && field(now, "stderr") == "e") break;
    std::this_thread::sleep_for(5ms);
  }
  JsonValue status = ok(call_in("process_status", ref(snap)));
  EXPECT_EQ(field(status, "running"), "false");
  EXPECT_EQ(field(status, "exit_code"), "3");
  EXPECT_EQ(field(status, "stdout"), "x");
  EXPECT_EQ(field(status, "stderr"), "e");
  // Stopping an ended process still answers and sends "stopped".
  EXPECT_TRUE(call_in("process_stop", ref(snap)).starts_with("ok "));
  EXPECT_TRUE(kind_seen(id, "stopped"));
}

TEST_F(NativeProcesses, OutputKeepsTheNewestBytes) {
  // The script writes 100000 times y and then z, 100001 bytes in all. An output_limit of 0 acts as
  // 1, so the last byte stays and the 100000 before it are counted as dropped.
  JsonValue snap = ok(start("head -c 100000 /dev/zero | tr '\\0' y; printf z", ",\"output_limit\":0"));
  ASSERT_TRUE(kind_seen(field(snap, "id"), "exit"));
  JsonValue status;
  for (int i = 0; i < 2000; ++i) {
    status = ok(call_in("process_status", ref(snap)));
    // Waits for the full count, because the reader may still be working through the pipe after the
    // exit event. An earlier snapshot would show a y and a smaller number.
    if (field(status, "stdout_dropped") == "100000") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(field(status, "stdout"), "z");
  EXPECT_EQ(field(status, "stdout_dropped"), "100000");
}

TEST_F(NativeProcesses, TimeOutKillsTheProcess) {
  const auto began = std::chrono::steady_clock::now();
  // exec makes sleep take the shell's place, so the process that is timed out is the sleep itself
  // and no child is left behind.
  JsonValue snap = ok(start("exec sleep 1000", ",\"timeout_ms\":1000"));
  ASSERT_TRUE(kind_seen(field(snap, "id"), "timeout"));
  const auto took = std::chrono::steady_clock::now() - began;
  // The clock was started before the process, so a timeout of 1000 ms cannot properly come before
  // 900. No upper bound is checked, since a busy machine may take much longer.
  EXPECT_GE(took, 900ms);
  JsonValue status = ok(call_in("process_status", ref(snap)));
  EXPECT_EQ(field(status, "timed_out"), "true");
  // The process was killed and has no exit code of its own, so -1 stands in for one; timed_out
  // tells this end from other kills.
  EXPECT_EQ(field(status, "exit_code"), "-1");
  EXPECT_EQ(field(status, "running"), "false");
}

TEST_F(NativeProcesses, BadOptionsAndReferences) {
  // The two members that most rows share. Rows that test the task id or a missing program build on
  // this or replace it, so that each has a single thing wrong that decides the message.
  const std::string base = "\"task_id\":\"t\",\"workspace_id\":\"" + workspace_ + "\"";
  // Several rows sit right at an edge: 86400001 ms is one more than 24 hours, and a program of
  // three spaces counts as empty. The "t t" row also names a workspace that was not opened, yet
  // the task id is what gets reported.
  const struct {
    std::string options;
    std::string error;
  } cases[] = {
      {"{" + base + ",\"program\":\"   \"}", "Native process program cannot be empty or exceed 32768 characters"},
      {"{" + base + ",\"program\":\"sh\",\"environment\":{\"A=B\":\"x\"}}",
       "Native process environment is invalid or exceeds its limit"},
      {"{" + base + ",\"program\":\"sh\",\"timeout_ms\":86400001}", "Native process timeout_ms cannot exceed 24 hours"},
      {"{" + base + ",\"program\":\"sh\",\"cwd\":\"..\"}", "Workspace path must be a relative path without `..`"},
      {"{" + base + ",\"program\":\"sh\",\"cwd\":\"file\"}", "Process cwd must be a directory within the workspace"},
      {"{" + base + ",\"program\":\"qx-no-such-program\"}",
       "Failed to start native process: No such file or directory (os error 2)"},
      {"{\"task_id\":\"t t\",\"workspace_id\":\"w\",\"program\":\"sh\"}", "Invalid task_id format"},
      {"{" + base + ",\"program\":\"sh\",\"shell\":true}",
       "invalid args `options` for command `process_start`: unknown field `shell`, expected one of `task_id`, "
       "`program`, `args`, `workspace_id`, `cwd`, `environment`, `timeout_ms`, `output_limit`"},
      {"{" + base + "}", "invalid args `options` for command `process_start`: missing field `program`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_in("process_start", "{\"options\":" + c.options + "}"), "error " + c.error) << c.options;

  JsonValue snap = ok(start("exec sleep 300"));
  std::string upper = field(snap, "identity");
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The altered identity keeps its length and passes the check of its form, then fails the
  // comparison, so letter case counts. The 63-character one below is stopped earlier, by its form.
  EXPECT_EQ(call_in("process_status", ref(snap, upper)), "error Process identity or task ownership does not match");
  EXPECT_EQ(call_in("process_status", ref(snap, std::string(63, 'a'))), "error Process identity is invalid");
  EXPECT_EQ(call_in("process_status", "{\"processId\":\"process-x\",\"taskId\":\"t1\",\"identity\":\"" +
                                          std::string(64, 'a') + "\"}"),
            "error Native process record does not exist");
}

TEST_F(NativeProcesses, RegistrationLimitAndTaskStop) {
  std::vector<JsonValue> running;
  // Fills all 32 places: i = 0 and 1 belong to the task "first", the other 30 to "rest". The
  // sleeps are long enough that none ends by itself during the test.
  for (int i = 0; i < 32; ++i) running.push_back(ok(start("exec sleep 300", "", i < 2 ? "first" : "rest")));
  EXPECT_EQ(start("exec sleep 300"), "error Native process registration limit of 32 reached");
  // One ended: the next start takes its place.
  ASSERT_TRUE(call_in("process_stop", ref(running[5])).starts_with("ok "));
  EXPECT_TRUE(start("exec sleep 300", "", "rest").starts_with("ok "));
  // Making room removed the record of the stopped process, so its otherwise correct reference
  // finds nothing.
  EXPECT_EQ(call_in("process_status", ref(running[5])), "error Native process record does not exist");

  JsonValue stopped = ok(call_in("process_stop_task", "{\"taskId\":\"first\"}"));
  // Two processes carry the task "first". running[5], stopped earlier, belonged to "rest" and so
  // does not change this number.
  ASSERT_EQ(stopped.size(), 2u);
  for (const JsonValue& s : stopped.items()) {
    // The returned snapshots already show the end, so the command answers after the processes are
    // gone and not merely after signalling them.
    EXPECT_EQ(field(s, "running"), "false");
    EXPECT_EQ(field(s, "exit_code"), "-1");
  }
  // A task without processes is answered with an empty list, not with an error.
  EXPECT_EQ(call_in("process_stop_task", "{\"taskId\":\"none\"}"), "ok []");
}

TEST_F(NativeProcesses, ShutdownLeavesNoProcessOfAGroup) {
  // The shell starts one sleep in the background and prints its process id through $!, then stays
  // busy with a second sleep. The test thus knows a process that process_start did not start
  // itself.
  JsonValue snap = ok(start("sleep 300 & echo $!; sleep 300"));
  ASSERT_TRUE(wait_event("qx://process/event", [](const JsonValue& e) { return field(e, "kind") == "stdout"; }));
  pid_t background = 0;
  for (const JsonValue& e : events("qx://process/event"))
    if (field(e, "kind") == "stdout") background = std::stoi(field(e, "data"));
  // An id of 0 would mean that no output was found; the checks below would then not be about a
  // real process.
  ASSERT_GT(background, 0);
  const pid_t leader = static_cast<pid_t>(std::stoi(field(snap, "pid")));
  // The fixture's destructor calls this again, so a second shutdown of the same state has to be
  // harmless.
  shutdown_production_state(*env_.production);
  EXPECT_TRUE(ends_soon(leader));
  // Ending just the started process would leave this one running, so this check is what shows that
  // the whole group is ended.
  EXPECT_TRUE(ends_soon(background));
}

// ---- streaming requests --------------------------------------------------------------------

class StreamCommands : public NativeCommands {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ready()); }
  std::string start(const std::string& id, const std::string& url, const std::string& extra = "") {
    // A test that passes its own method in extra must not get GET as well, or the options would
    // hold the member twice.
    const std::string method = extra.find("\"method\"") == std::string::npos ? ",\"method\":\"GET\"" : "";
    return call_in("http_stream_start",
                   "{\"options\":{\"request_id\":\"" + id + "\",\"url\":\"" + url + "\"" + method + extra + "}}");
  }
  std::vector<JsonValue> of(const std::string& id) {
    std::vector<JsonValue> out;
    // events() returns a fresh vector, so its elements can be moved out without touching the log.
    // Their order is kept, which expect_sequence relies on.
    for (JsonValue& e : events("qx://http/stream"))
      if (field(e, "request_id") == id) out.push_back(std::move(e));
    return out;
  }
  bool final_seen(const std::string& id) {
    return wait_event("qx://http/stream", [&](const JsonValue& e) {
      // One of these three kinds ends a stream, whatever its outcome, so the wait also returns for
      // a stream that failed and the test can then look at which kind it was.
      const std::string k = field(e, "kind");
      return field(e, "request_id") == id && (k == "done" || k == "error" || k == "cancelled");
    });
  }
  // Numbered 1..n, one final event, last.
  void expect_sequence(const std::vector<JsonValue>& seen) {
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(field(seen[i], "sequence"), std::to_string(i + 1));
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector. The last
    // event is left out here; callers check its kind themselves.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      const std::string k = field(seen[i], "kind");
      EXPECT_TRUE(k == "start" || k == "headers" || k == "chunk") << k;
    }
  }
  StreamPeer peer_;
};

TEST_F(StreamCommands, EventsOfAStream) {
  EXPECT_EQ(start("sse", peer_.url("/sse")),
            "ok {\"request_id\":\"sse\",\"active_limit\":8,\"max_response_bytes\":4000000}");
  ASSERT_TRUE(final_seen("sse"));
  std::vector<JsonValue> seen = of("sse");
  // The least a stream with a body can give is start, headers, one chunk and done. The number of
  // chunks depends on how the data arrives, so it is not fixed.
  ASSERT_GE(seen.size(), 4u);
  expect_sequence(seen);
  EXPECT_EQ(field(seen[0], "kind"), "start");
  EXPECT_EQ(field(seen[1], "kind"), "headers");
  EXPECT_EQ(field(seen[1], "status"), "200");
  EXPECT_EQ(field(seen.back(), "kind"), "done");
  EXPECT_EQ(field(seen.back(), "data"), "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
  // Each of the three events is 13 characters plus two newlines, 15 bytes, which makes 45. The
  // final event repeats the whole body, so a page need not join the chunks.
  EXPECT_EQ(field(seen.back(), "received_bytes"), "45");

  // 404 is an answer, not an error; limits count the body exactly.
  const struct {
    // A max_response_bytes of 0 acts as 1: a body of one byte passes and one of two fails. A body
    // of 1000 bytes under a limit of 1000 passes too, so the limit itself is still allowed.
    std::string id, path, extra, last, message;
  } cases[] = {
      {"missing", "/missing", "", "done", ""},
      {"one", "/bytes/1", ",\"max_response_bytes\":0", "done", ""},
      {"two", "/bytes/2", ",\"max_response_bytes\":0", "error", "Streaming response exceeds the 1-byte limit"},
      {"exact", "/bytes/1000", ",\"max_response_bytes\":1000", "done", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start(c.id, peer_.url(c.path), c.extra).starts_with("ok ")) << c.id;
    ASSERT_TRUE(final_seen(c.id)) << c.id;
    std::vector<JsonValue> s = of(c.id);
    expect_sequence(s);
    EXPECT_EQ(field(s.back(), "kind"), c.last) << c.id;
    EXPECT_EQ(field(s.back(), "message"), c.message) << c.id;
  }
  EXPECT_EQ(field(of("missing")[1], "status"), "404");
  EXPECT_EQ(field(of("missing").back(), "data"), "not here");
  // A finished id can be used again.
  EXPECT_TRUE(start("one", peer_.url("/bytes/1")).starts_with("ok "));
}

TEST_F(StreamCommands, CancelAndLimits) {
  ASSERT_TRUE(start("quiet", peer_.url("/silent")).starts_with("ok "));
  // Cancelling only after the start event has been seen makes the numbering certain: start is 1
  // and the cancellation is 2.
  ASSERT_TRUE(wait_event("qx://http/stream", [](const JsonValue& e) { return field(e, "kind") == "start"; }));
  EXPECT_EQ(call_in("http_stream_cancel", "{\"requestId\":\"quiet\"}"), "ok true");
  EXPECT_EQ(call_in("http_stream_cancel", "{\"requestId\":\"quiet\"}"), "ok false");
  // Gives a late event from the cancelled request time to show up, so that the exact count of two
  // below means something.
  std::this_thread::sleep_for(300ms);
  std::vector<JsonValue> seen = of("quiet");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(field(seen[1], "kind"), "cancelled");
  EXPECT_EQ(field(seen[1], "sequence"), "2");
  EXPECT_EQ(field(seen[1], "message"), "Request cancelled; subsequent events have been disabled");

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(start("s" + std::to_string(i), peer_.url("/silent")).starts_with("ok "));
  EXPECT_EQ(start("ninth", peer_.url("/silent")), "error At most 8 streaming requests may run concurrently");
  // s0 is a duplicate and the limit is reached as well; the limit is reported, so it is checked
  // first. Once s7 has freed a place, the same call below reports the duplicate.
  EXPECT_EQ(start("s0", peer_.url("/silent")), "error At most 8 streaming requests may run concurrently");
  EXPECT_EQ(call_in("http_stream_cancel", "{\"requestId\":\"s7\"}"), "ok true");
  EXPECT_EQ(start("s0", peer_.url("/silent")), "error Streaming request_id already exists");
  // s7 is already cancelled, so the seven left are s0 to s6.
  for (int i = 0; i < 7; ++i) call_in("http_stream_cancel", "{\"requestId\":\"s" + std::to_string(i) + "\"}");
}

TEST_F(StreamCommands, BadRequests) {
  // The method in the first row has 17 letters, and the timeouts 999 and 600001 lie one step
  // outside either end of the range. Each row must be refused in the answer itself, before a
  // stream exists.
  const struct {
    std::string extra;
    std::string error;
  } cases[] = {
      {",\"method\":\"ABCDEFGHIJKLMNOPQ\"", "Invalid streaming request method"},
      {",\"method\":\"GE-T\"", "Invalid streaming request method"},
      {",\"headers\":{\"COOKIE\":\"a\"}", "Sensitive request headers must be injected by the native secure credential layer"},
      {",\"headers\":{\"Authorization: Bearer x\":\"a\"}", "Invalid streaming request header name or value"},
      {",\"headers\":{\"X\":\"a\\nb\"}", "Invalid streaming request header name or value"},
      {",\"timeout_ms\":999", "Streaming request timeout_ms must be within 1000..600000"},
      {",\"timeout_ms\":600001", "Streaming request timeout_ms must be within 1000..600000"},
      {",\"credential_id\":\"a b\"", "Invalid credential_id format"},
      {",\"userAgent\":\"x\"",
       "invalid args `options` for command `http_stream_start`: unknown field `userAgent`, expected one of "
       "`request_id`, `url`, `method`, `headers`, `body`, `credential_id`, `timeout_ms`, `max_response_bytes`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_in("http_stream_start", "{\"options\":{\"request_id\":\"r\",\"url\":\"" + peer_.url("/") + "\"" +
                                               c.extra + "}}"),
              "error " + c.error)
        << c.extra;
  EXPECT_EQ(start("r", "ftp://127.0.0.1/"), "error Streaming request URL must be an absolute HTTP/HTTPS URL");
  EXPECT_EQ(start("r", "not a url"), "error Invalid streaming request URL");
  EXPECT_EQ(start("r", "http://example.com/", ",\"credential_id\":\"key\""),
            "error Streaming request credentials require HTTPS or a loopback host");
  // The log holds page events alone, so this shows that a request refused in its answer sends
  // none, not even a start event.
  EXPECT_TRUE(log_->entries().empty());

  // Failures after the start are final events.
  int closed = 0;
  {
    // The peer exists just for this block. Its port number is kept for the "closed" row below,
    // which expects the connection to fail.
    StreamPeer gone;
    closed = gone.port;
  }
  // An empty method gets past the start, unlike "GE-T" above, and fails as an event. The last row
  // has no expected message because the text of a failed connection may vary; it is checked for
  // being non-empty and on one line.
  const struct {
    std::string id, url, extra, message;
  } late[] = {
      {"empty-method", peer_.url("/"), ",\"method\":\"\"", "Invalid streaming request method"},
      {"no-credential", peer_.url("/"), ",\"credential_id\":\"absent\"",
       "Application credential does not exist or cannot be read"},
      {"closed", "http://127.0.0.1:" + std::to_string(closed) + "/", "", ""},
  };
  for (const auto& c : late) {
    ASSERT_TRUE(start(c.id, c.url, c.extra).starts_with("ok ")) << c.id;
    ASSERT_TRUE(final_seen(c.id)) << c.id;
    std::vector<JsonValue> s = of(c.id);
    // Exactly two events, start and error: the failure came before there were any response
    // headers, which is also why the status is 0.
    ASSERT_EQ(s.size(), 2u) << c.id;
    expect_sequence(s);
    EXPECT_EQ(field(s[1], "kind"), "error");
    EXPECT_EQ(field(s[1], "status"), "0");
    if (!c.message.empty()) {
      EXPECT_EQ(field(s[1], "message"), c.message);
    }
    EXPECT_EQ(field(s[1], "message").find('\n'), std::string::npos);
    EXPECT_FALSE(field(s[1], "message").empty());
  }
}

TEST_F(StreamCommands, TheCredentialReachesOnlyTheFirstServer) {
  // Stored as a page stores it: the secret in the (fake) secret store, the
  // record in the application's data directory.
  ASSERT_EQ(call("credential_store", "{\"credentialId\":\"key\",\"secret\":\"s3cret\"}"), "ok null");
  ASSERT_TRUE(start("auth", peer_.url("/redirect"), ",\"credential_id\":\"key\"").starts_with("ok "));
  ASSERT_TRUE(final_seen("auth"));
  // The text comes from /after on the peer's second port, so the redirect was followed to its end.
  EXPECT_EQ(field(of("auth").back(), "data"), "second");
  // Each entry is port, method, path and the credential received, with - for none. The secret goes
  // with /redirect but not with /after, although both share a host: another port is another
  // server.
  EXPECT_EQ(peer_.requests(), (std::vector<std::string>{std::to_string(peer_.port) + " GET /redirect Bearer s3cret",
                                                        std::to_string(peer_.second) + " GET /after -"}));
  // Nothing sent to the page, including the events of the redirected stream, may carry the secret.
  for (const std::string& e : log_->entries()) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
}

}  // namespace
}  // namespace qx::test
