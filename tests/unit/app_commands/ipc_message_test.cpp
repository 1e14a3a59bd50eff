// The main thread's part of a page's call: the message's form, the key, the
// origin of the page against the view's, the catalogue and the access rules;
// the framework's event listeners; the bridge's texts.
#include <gtest/gtest.h>

#include "app/access.h"
#include "app/api/screen/shell_screen.h"
#include "app/commands/bridge.h"
#include "app/commands/ipc_json.h"
#include "app/commands/ipc_message.h"
#include "app/commands/ipc_pool.h"
#include "fakes.h"
#include "app/launch_plan.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// The body of args is a variant: is_bytes() tells which side to read, JsonValue for ordinary
// arguments or std::string for raw bytes. Reading the other side would throw, so each form is
// asserted before std::get.
TEST(IpcMessage, Forms) {
  auto full = parse_ipc_message(R"({"key":"k","url":"qx://app/","cmd":"qx_call","args":{"name":"add"}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->key, "k");
  EXPECT_EQ(full->url, "qx://app/");
  EXPECT_EQ(full->cmd, "qx_call");
  ASSERT_FALSE(full->args.is_bytes());
  EXPECT_EQ(json_value_text(std::get<JsonValue>(full->args.body)), R"({"name":"add"})");

  // A message with neither key nor args still parses. The key comes back empty and args becomes an
  // empty object, so later steps can read args without asking whether the page sent any.
  auto bare = parse_ipc_message(R"({"url":"qx://app/","cmd":"app_platform"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->key, "");  // refused later, as a call like any other
  EXPECT_EQ(json_value_text(std::get<JsonValue>(bare->args.body)), "{}");

  // A bytes member in place of args selects the binary form: the text AQID arrives as the three
  // bytes 1, 2 and 3.
  auto bytes = parse_ipc_message(R"({"key":"k","url":"u","cmd":"c","bytes":"AQID"})");
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(bytes->args.is_bytes());
  // Building the expected string from a literal works here because none of the three bytes is
  // zero; a zero byte would cut it short.
  EXPECT_EQ(std::get<std::string>(bytes->args.body), std::string("\x01\x02\x03"));

  // The bridge puts a page's arguments text last: members it would add after
  // them never stand for the key, location or command written before.
  auto injected = parse_ipc_message(
      R"({"key":"k","url":"qx://app/","cmd":"app_platform","args":{},"key":"x","url":"https://e.test/",)"
      R"("cmd":"app_quit","args":{"a":1}})");
  ASSERT_TRUE(injected.ok()) << injected.error();
  EXPECT_EQ(std::tuple(injected->key, injected->url, injected->cmd), std::tuple("k", "qx://app/", "app_platform"));
  // The second args member, {"a":1}, loses to the first one too, so the first-one-wins rule covers
  // args as well as key, url and cmd.
  EXPECT_EQ(json_value_text(std::get<JsonValue>(injected->args.body)), "{}");

  // The brackets balance, so this is well-formed JSON and its nesting depth is the one reason left
  // for refusing it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // In order: empty text, a value that is not an object, no cmd, a cmd that is not a string, no
  // url, bytes that do not decode, and an object that is not closed.
  const char* bad[] = {"", "[]", "{\"url\":\"u\"}", "{\"url\":\"u\",\"cmd\":5}", "{\"cmd\":\"c\"}",
                       "{\"url\":\"u\",\"cmd\":\"c\",\"bytes\":\"%%\"}", "{\"url\":\"u\",\"cmd\":\"c\""};
  for (const char* text : bad) {
    auto r = parse_ipc_message(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 can match at the start alone, so this is a prefix test. The detail
    // after the prefix is left open.
    EXPECT_EQ(r.error().rfind("Invalid IPC message: ", 0), 0u) << r.error();
  }
  EXPECT_FALSE(parse_ipc_message(R"({"url":"u","cmd":"c","args":)" + deep + "}").ok());
}

TEST(IpcMessage, KeysAreFreshAndHexadecimal) {
  const std::string a = make_ipc_key(), b = make_ipc_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Addresses are compared, not texts: both calls must return the same object, since a key made
  // anew for each call would not match the one a page was given.
  EXPECT_EQ(&ipc_process_key(), &ipc_process_key());
}

// Routes hand-built messages, so the parser plays no part in these results. The access rules are
// replaced by a callback that notes each question in asked_, which shows whether a refusal came
// from the rules or from an earlier step.
class IpcRouteTest : public ::testing::Test {
 protected:
  // The plan reads dir_.path(), so dir_ must stay declared before state_: members are constructed
  // in declaration order, whatever the order written here.
  IpcRouteTest()
      : state_(LaunchPlan(Vfs(DirectorySource{dir_.path()}), dir_.path(), error_page_config(),
                          ResourceOrigin::DevelopmentDirectory),
               false) {}

  // sent_url is what the message claims and view_uri is what the view shows. Keeping them apart
  // lets a test play a view that moved on while its call was under way.
  IpcRouting route(const std::string& cmd, const std::string& key, const std::string& sent_url,
                   const std::string& view_uri, const std::string& label = "main") {
    IpcMessage message{key, sent_url, cmd, IpcPayload::json(JsonValue::make_object())};
    return route_ipc_message(message, kKey, label, view_uri, state_, allowed_);
  }

  // It has the 32 characters that make_ipc_key() yields, so altered copies can differ in content
  // alone or in length alone.
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  test::TempDir dir_;
  AppState state_;
  std::vector<std::string> asked_;  // what the access rules were asked, with the page they were given
  // Local pages of "main" get everything but the overlay commands; the
  // plan is what the rules read their remote origin from.
  AccessCheck allowed_ = [this](std::string_view command, std::string_view label, std::string_view url,
                                const LaunchPlan& plan) {
    // The question is noted before the verdict, so a call that the rules refuse leaves an entry as
    // well.
    asked_.push_back(std::string(command) + " " + std::string(url) + " " + plan.config.app.mode);
    // The lengths 5 and 15 match the two literals. substr returns what there is when the text is
    // shorter, so a short command or URL compares unequal instead of throwing.
    return label == "main" && url.substr(0, 5) == "qx://" && command.substr(0, 15) != "screen_overlay_";
  };
};

// Each row is judged on three results: route, error text and whether the rules were asked. The
// refusals share one wording, so the page cannot tell from the text which step refused; asked is
// what separates them here.
TEST_F(IpcRouteTest, Decisions) {
  const std::string key(kKey);
  const std::string page = "qx://app/index.html";
  struct Case {
    std::string cmd, key, sent, view, label;
    IpcRoute route;
    std::string error;
    bool asked;  // the access rules were consulted
  };
  // Of the wrong keys, key.substr(1) + "0" has the right length but shifted digits, and key + "0"
  // is the right key plus one character, so a length check or a prefix check alone would let one
  // through. For URLs the origin counts: other.html#x passes against index.html, while ports 18280
  // and 18281 differ. The example.com pair shares an origin and so gets as far as the rules.
  const Case cases[] = {
      {"qx_call", key, page, page, "main", IpcRoute::Invoke, "", true},
      {"app_platform", key, "qx://app/other.html#x", page, "main", IpcRoute::Invoke, "", true},
      {"plugin:event|listen", key, page, page, "main", IpcRoute::Listen, "", true},
      {"plugin:event|unlisten", key, page, page, "main", IpcRoute::Unlisten, "", true},
      // A frame without the bridge, or a page guessing.
      {"qx_call", "", page, page, "main", IpcRoute::Refuse, "Command qx_call not allowed by ACL", false},
      {"qx_call", key.substr(1) + "0", page, page, "main", IpcRoute::Refuse, "Command qx_call not allowed by ACL", false},
      {"qx_call", key + "0", page, page, "main", IpcRoute::Refuse, "Command qx_call not allowed by ACL", false},
      // The view moved on to another origin while the call was on its way.
      {"qx_call", key, page, "https://example.com/", "main", IpcRoute::Refuse, "Command qx_call not allowed by ACL", false},
      {"qx_call", key, "http://127.0.0.1:18280/", "http://127.0.0.1:18281/", "main", IpcRoute::Refuse,
       "Command qx_call not allowed by ACL", false},
      {"qx_call", key, "not a url", page, "main", IpcRoute::Refuse, "Command qx_call not allowed by ACL", false},
      // Outside the 92 names: unknown, before the rules are asked.
      {"Window_Set_Title", key, page, page, "main", IpcRoute::Refuse, "Command Window_Set_Title not allowed by ACL", false},
      {"window_set_title ", key, page, page, "main", IpcRoute::Refuse, "Command window_set_title  not allowed by ACL", false},
      {"plugin:opener|open_url", key, page, page, "main", IpcRoute::Refuse,
       "Command plugin:opener|open_url not allowed by ACL", false},
      // Known but not granted.
      {"screen_overlay_pick", key, page, page, "main", IpcRoute::Refuse,
       "Command screen_overlay_pick not allowed by ACL", true},
      {"qx_call", key, "https://example.com/a", "https://example.com/b", "main", IpcRoute::Refuse,
       "Command qx_call not allowed by ACL", true},
      {"qx_call", key, page, page, "other", IpcRoute::Refuse, "Command qx_call not allowed by ACL", true},
  };
  for (const Case& c : cases) {
    // Without this the entries of earlier rows would add up and the count below would no longer
    // belong to this row.
    asked_.clear();
    const IpcRouting r = route(c.cmd, c.key, c.sent, c.view, c.label);
    EXPECT_EQ(r.route, c.route) << c.cmd << " " << c.sent << " " << c.view;
    EXPECT_EQ(r.error, c.error) << c.cmd;
    EXPECT_EQ(asked_.size(), c.asked ? 1u : 0u) << c.cmd;
  }
  // The rules judge the view's own URL, with the current plan.
  asked_.clear();
  (void)route("qx_call", key, "qx://app/sent.html", "qx://app/shown.html");
  ASSERT_EQ(asked_.size(), 1u);
  // sent.html and shown.html share an origin, so the call passes the origin check, and the entry
  // then shows which of the two URLs the rules received.
  EXPECT_EQ(asked_[0], "qx_call qx://app/shown.html static");
}

TEST_F(IpcRouteTest, APoisonedStateAnswersItsText) {
  // The exception leaves the block while guard is still held, and unwinding releases the lock in
  // that state. This is what poisons it; a guard released normally would not.
  EXPECT_THROW(
      {
        auto guard = state_.plan.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // Key, origin and command are all acceptable, so the poisoned plan is what causes the refusal.
  // It comes back as a routing result with its own text, not as an exception.
  const IpcRouting r = route("qx_call", std::string(kKey), "qx://app/", "qx://app/");
  EXPECT_EQ(r.route, IpcRoute::Refuse);
  EXPECT_EQ(r.error, "Runtime error: desktop runtime state lock is poisoned");
}

TEST_F(IpcRouteTest, TheHandlerAnswersEveryMessageOnce) {
  test::CallLog log;
  test::FakeApp app;
  CommandEnv env{state_, app, IpcPool::shared(), {}};
  PageEventListeners listeners;
  const std::string page = "qx://app/index.html";
  // The source holds pointers to listeners and allowed_, so both must outlive it and every call
  // made with it.
  PageMessageSource source{kKey, page, std::make_shared<test::FakeWindow>("main", log), &listeners, &allowed_};
  const std::string key(kKey);
  // args is pasted in as raw JSON and the other parts go in unescaped, so callers pass valid JSON
  // and plain names.
  const auto message = [&](const std::string& cmd, const std::string& args, const std::string& k) {
    return R"({"key":")" + k + R"(","url":")" + page + R"(","cmd":")" + cmd + R"(","args":)" + args + "}";
  };
  struct Case {
    std::string text;
    std::string answer;
  };
  // The rows share one listeners object and depend on their order: the listen row is answered with
  // id 1, and the unlisten row after it removes that same id.
  const Case cases[] = {
      {message("app_platform", "{}", key), "ok \"linux\""},
      {message("app_quit", "{}", ""), "error Command app_quit not allowed by ACL"},
      {message("Window_Set_Title", "{}", key), "error Command Window_Set_Title not allowed by ACL"},
      {message("screen_overlay_pick", "{}", key), "error Command screen_overlay_pick not allowed by ACL"},
      {message("plugin:event|listen", R"({"event":"qx://shortcut/triggered","target":{"kind":"Any"},"handler":3})", key),
       "ok 1"},
      {message("plugin:event|unlisten", R"({"event":"qx://shortcut/triggered","eventId":1})", key), "ok null"},
      {message("plugin:event|listen", R"({"event":"e"})", key),
       "error invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "handler"},
      {message("qx_call", R"({"args":[]})", key),
       "error invalid args `name` for command `qx_call`: command qx_call missing required key name"},
      {"{", "error Invalid IPC message: "},
  };
  for (const Case& c : cases) {
    test::Answer answer;
    // The responder points into answer, which lives for one pass of the loop, so the wait below
    // must come before the pass ends.
    handle_page_message(env, c.text, source, answer.responder());
    const std::string got = answer.wait().value_or("<none>");
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.text;
    // An expected text that ends in a space is a prefix whose tail is left open, as for the
    // unparsable message; the others must match in full.
    if (c.answer.back() != ' ') {
      EXPECT_EQ(got, c.answer) << c.text;
    }
  }
  EXPECT_TRUE(app.exits.empty());  // the refused quit did not run
  // One listener was added and removed again, and the listen call without a handler must not have
  // left an entry behind.
  EXPECT_EQ(listeners.size(), 0u);
  // The answers are absent from this log because responder() was called without it, so an entry
  // here could only be a page event.
  EXPECT_TRUE(log.entries().empty());
}

// The parse result is unwrapped unchecked, so callers must pass well-formed JSON.
IpcPayload args_of(const std::string& text) { return IpcPayload::json(json_parse(text).value()); }

TEST(PageEventListenersTest, ListenDeliverUnlistenClear) {
  PageEventListeners listeners;
  auto a = args_of(R"({"event":"qx://shortcut/triggered","target":{"kind":"Any"},"handler":7})");
  auto b = args_of(R"({"event":"qx://shortcut/triggered","target":{"kind":"Any"},"handler":9})");
  // 4294967295 is the largest value that fits the u32 handler. The target member is left out, and
  // the listen call must succeed without it.
  auto other = args_of(R"({"event":"qx://other","handler":4294967295})");
  const uint32_t id_a = listeners.listen(a).value();
  const uint32_t id_b = listeners.listen(b).value();
  ASSERT_TRUE(listeners.listen(other).ok());
  EXPECT_NE(id_a, id_b);
  // Three listeners are registered but one is for another event, so two scripts come back, in the
  // order of registration.
  const auto scripts = listeners.delivery_scripts("qx://shortcut/triggered", R"({"shortcut_id":"s"})");
  ASSERT_EQ(scripts.size(), 2u);
  // Handler 7 becomes the page function window["_7"]. The typeof test makes the script do nothing
  // if the page has dropped that function, and the payload is inserted as JSON, not as a quoted
  // string.
  EXPECT_EQ(scripts[0],
            "(function(){var f=window[\"_7\"];if(typeof f===\"function\")f({\"event\":\"qx://shortcut/triggered\",\"id\":" +
                std::to_string(id_a) + ",\"payload\":{\"shortcut_id\":\"s\"}});})();");
  EXPECT_NE(scripts[1].find("window[\"_9\"]"), std::string::npos);

  auto off_a = args_of(R"({"event":"qx://shortcut/triggered","eventId":)" + std::to_string(id_a) + "}");
  ASSERT_TRUE(listeners.unlisten(off_a).ok());
  auto off_again = args_of(R"({"event":"qx://shortcut/triggered","eventId":)" + std::to_string(id_a) + "}");
  EXPECT_TRUE(listeners.unlisten(off_again).ok());  // already gone: no error
  // Removing a left b in place, so one script remains for this event.
  EXPECT_EQ(listeners.delivery_scripts("qx://shortcut/triggered", "null").size(), 1u);

  auto no_handler = args_of(R"({"event":"e"})");
  EXPECT_EQ(listeners.listen(no_handler).error(),
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key "
            "handler");
  auto negative = args_of(R"({"event":"e","handler":-1})");
  EXPECT_EQ(listeners.listen(negative).error(),
            "invalid args `handler` for command `plugin:event|listen`: invalid value: integer `-1`, expected u32");
  // Two listeners, b and other, are still registered here, since the failed listen calls added
  // none.
  listeners.clear();  // a new document committed
  EXPECT_EQ(listeners.size(), 0u);
}

TEST(PageScripts, TheKeyGoesOnlyIntoTheBridgesOwnWorld) {
  // The page world's script holds neither the key nor its place.
  EXPECT_EQ(page_bridge_template().find("%QX_IPC_KEY%"), std::string_view::npos);
  EXPECT_EQ(page_bridge_template().find("KEY"), std::string_view::npos);
  EXPECT_EQ(screen_overlay_bridge_template().find("KEY"), std::string_view::npos);
  EXPECT_NE(page_bridge_script().find("window.__QX_IPC__"), std::string::npos);
  const std::string key = make_ipc_key();
  const std::string relay = ipc_relay_script(key, {"qx://app", "http://127.0.0.1:18280"});
  EXPECT_EQ(relay.find("%QX_IPC_KEY%"), std::string::npos);
  // The quotes are part of the search: the key must stand in the script as a complete string
  // literal.
  EXPECT_NE(relay.find("\"" + key + "\""), std::string::npos);
  EXPECT_NE(relay.find("\"qx://app http://127.0.0.1:18280\""), std::string::npos);
  // An origin that could end the script's text is left out.
  const std::string odd = ipc_relay_script(key, {"qx://app", "http://a\";alert(1);//"});
  EXPECT_NE(odd.find("\"qx://app\".split"), std::string::npos);
  EXPECT_NE(devtools_keys_script().find("window_open_devtools"), std::string_view::npos);
}

TEST(PageScripts, InjectionPatternsHoldHostsWithoutPorts) {
  // The port is cut, as in 18280 or the 9 after the bracket, while the colons inside [::1] belong
  // to the host and stay.
  EXPECT_EQ(bridge_host_patterns({"qx://app", "http://127.0.0.1:18280", "https://example.test", "http://[::1]:9"}),
            (std::vector<std::string>{"qx://app/*", "http://127.0.0.1/*", "https://example.test/*", "http://[::1]/*"}));
}

TEST(IpcAnswerText, BothForms) {
  EXPECT_EQ(ipc_answer_text(IpcAnswer(json_parse(R"({"a":[1,2.5,"x\n",null,true]})").value())),
            R"({"ok":true,"value":{"a":[1,2.5,"x\n",null,true]}})");
  EXPECT_EQ(ipc_answer_text(IpcAnswer(err(std::string("Command \"x\" not found")))),
            R"({"ok":false,"error":"Command \"x\" not found"})");
  // 18446744073709551615 is the largest 64-bit unsigned value. A detour through a double would
  // round it, so its digits must come out unchanged.
  EXPECT_EQ(ipc_answer_text(IpcAnswer(JsonValue::make_uint(18446744073709551615u))),
            R"({"ok":true,"value":18446744073709551615})");
}

}  // namespace
}  // namespace qx
