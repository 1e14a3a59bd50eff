// Script-relative paths, the option-field readers, member reads and calls by name.
#include <gtest/gtest.h>

#include <string>

#include "vm/global_names.h"
#include "test_support.h"
#include "vm/vm.h"

namespace qx {
namespace {

// Gives a path test a VM that looks as if it were running a script in script_dir, without
// compiling or running one. The pushed module entry supplies the directory that relative paths
// start from; with an empty module stack they start from the base directory instead.
Vm vm_in_script(const std::string& base, const std::string& script_dir) {
  Vm vm = Vm::with_base_dir_str(base);
  auto entry = make_rc<ModuleEntry>();
  entry->path = script_dir + "/main.qx";
  entry->dir = script_dir;
  vm.module_stack.push_back(entry);
  return vm;
}

// Plain relative names start at the script's directory, and a leading `@` switches to the base
// directory, with either slash after it. Dot segments are folded after joining: `./a/../b.txt`
// becomes `/proj/sub/a/../b.txt` and then `/proj/sub/b.txt`. An absolute path ignores both
// directories but is still folded.
TEST(ScriptPath, ResolvesAgainstScriptAndBase) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"data.txt", "/proj/sub/data.txt"},
      {"./a/../b.txt", "/proj/sub/b.txt"},
      {"../up.txt", "/proj/up.txt"},
      {"@", "/proj"},
      {"@/data.txt", "/proj/data.txt"},
      {"@\\data.txt", "/proj/data.txt"},
      {"/abs/./x/../y", "/abs/y"},
  };
  const Vm vm = vm_in_script("/proj", "/proj/sub");
  for (const Case& c : cases) EXPECT_EQ(vm.resolve_script_path(c.input), c.expected) << c.input;
}

// With no module entry pushed, the current script file is reported as the base directory itself,
// so callers get a directory here and not a file name.
TEST(ScriptPath, NoRunningScriptUsesBaseDir) {
  const Vm vm = Vm::with_base_dir_str("/proj");
  EXPECT_EQ(vm.current_script_file(), "/proj");
  EXPECT_EQ(vm.resolve_script_path("x.txt"), "/proj/x.txt");
}

// An argument counts as missing when the pointer is null, the text is empty or the value is Empty,
// and the caller's message then comes back unchanged. Script null is not missing: it is turned
// into text like the integer 42 and resolved as a file name.
TEST(ScriptPath, StringArgumentRefusesAbsentAndEmpty) {
  const Vm vm = vm_in_script("/proj", "/proj/sub");
  const Value empty_text = Value::string("");
  const Value empty;
  // The cast gives the braced list a single element type; a bare nullptr beside two Value pointers
  // would not compile.
  for (const Value* arg : {static_cast<const Value*>(nullptr), &empty_text, &empty}) {
    auto r = vm.string_argument(arg, "fs() requires a path argument", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "fs() requires a path argument");
  }
  const Value null = Value::null();
  EXPECT_EQ(vm.string_argument(&null, "m", 0).value(), "/proj/sub/null");
  const Value number = Value::integer(42);
  EXPECT_EQ(vm.string_argument(&number, "m", 0).value(), "/proj/sub/42");
}

// The first argument is resolved as a path and the rest keep their type and position, so the
// integer 7 must come back as an integer. With an empty list there is nothing to resolve, and the
// error text is the given call name followed by the requirement.
TEST(ScriptPath, CallWithPathArgumentReplacesOnlyTheFirst) {
  const Vm vm = vm_in_script("/proj", "/proj/sub");
  auto r = vm.call_with_path_argument({Value::string("@/f.txt"), Value::integer(7)}, "send_file()", 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].to_string(), "/proj/f.txt");
  EXPECT_EQ(r.value()[1].as_int(), 7);
  auto missing = vm.call_with_path_argument({}, "send_file()", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "send_file() requires a path argument");
}

// The binary flag accepts the integer 1 as true, and options that are not an object read as false.
// A callback field is returned only if it holds a function: a string under the key and an absent
// key both give no value, so a caller cannot tell these two apart.
TEST(OptionFields, BinaryFlagAndCallbacks) {
  ObjectMap m;
  m.insert("binary", Value::integer(1));
  m.insert("on_message", Value::string("not a function"));
  m.insert("on_close", Value::function_ref(0));
  const Value options = Value::object_from_map(std::move(m));
  EXPECT_TRUE(options_binary_flag(options));
  EXPECT_FALSE(options_binary_flag(Value::integer(1)));
  // Nothing is added to this program, so function number 0 refers to no body in it; the lookup
  // below accepts the value by its kind and does not run it.
  const Rc<Chunk> program = Chunk::create();
  EXPECT_FALSE(object_callback_field(*program, options, "on_message"));
  EXPECT_FALSE(object_callback_field(*program, options, "on_error"));
  const std::optional<Value> cb = object_callback_field(*program, options, "on_close");
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->is(Kind::ProgramFunction));
  EXPECT_FALSE(object_get_field(Value::integer(3), "binary"));
}

// The two lookups keep functions and constant objects apart: `date` is found only by the first and
// `JSON_PRETTY` only by the second. The object displays as its own name.
TEST(BuiltinNames, Recognisers) {
  EXPECT_TRUE(builtin_function_value("date"));
  EXPECT_TRUE(builtin_function_value("send_file"));
  EXPECT_FALSE(builtin_function_value("JSON_PRETTY"));
  EXPECT_EQ(builtin_object_value("JSON_PRETTY")->to_string(), "JSON_PRETTY");
  EXPECT_FALSE(builtin_object_value("date"));
}

// An array index may be an integer, a numeric string or a whole float, so 1, "1" and 1.0 all reach
// the element 20. Indexes -1 and 3 lie outside the three elements and give Empty; negative indexes
// do not count from the end.
TEST(MemberRead, ByKindTable) {
  const Value arr = Value::array({Value::integer(10), Value::integer(20), Value::integer(30)});
  struct Case {
    Value receiver;
    Value key;
    const char* expected;  // display text, "<bound>" for a bound method, "<empty>"
  } cases[] = {
      {arr, Value::integer(1), "20"},
      {arr, Value::string("1"), "20"},
      {arr, Value::floating(1.0), "20"},
      {arr, Value::integer(-1), "<empty>"},
      {arr, Value::integer(3), "<empty>"},
      {arr, Value::string("push"), "<bound>"},
      {arr, Value::string("nope"), "<empty>"},
      {Value::string("abc"), Value::integer(0), "<empty>"},
      {Value::string("abc"), Value::string("len"), "<bound>"},
      {Value::module(Kind::Math), Value::string("PI"), "3.141592653589793"},
      {Value::module(Kind::Math), Value::string("max"), "<bound>"},
      {Value::module(Kind::Math), Value::string("nope"), "<empty>"},
      {Value::module(Kind::QX), Value::string("VERSION"), "1.1.3"},
      {Value::module(Kind::QX), Value::string("POINTER_WIDTH"), "64"},
      {Value::net_handle(Kind::TcpClient, "1.2.3.4:5", 1), Value::string("type"), "tcp"},
      {Value::net_handle(Kind::TcpClient, "1.2.3.4:5", 1), Value::string("read_bytes"), "<bound>"},
      {Value::net_handle(Kind::TcpServer, "a", 1), Value::string("send"), "<empty>"},
      // Its dispatcher refuses a name it does not know, by name.
      {Value::net_handle(Kind::WsServer, "a", 1), Value::string("send"), "<bound>"},
      {Value::null(), Value::string("len"), "<empty>"},
  };
  for (const Case& c : cases) {
    auto r = Vm::get_member(nullptr, false, c.receiver, c.key, false);
    // A member that does not exist is still a successful read with an Empty value, so even the
    // `<empty>` rows must pass this check.
    ASSERT_TRUE(r.ok()) << c.expected;
    const Value& v = r.value();
    // Bound methods and Empty are sorted out by kind before conversion to text, so an absent
    // member shows as `<empty>` and cannot pass for an empty string.
    const std::string shown = v.is(Kind::BoundNativeMethod) ? "<bound>" : v.is_empty() ? "<empty>" : v.to_string();
    EXPECT_EQ(shown, c.expected) << c.receiver.type_name() << "." << c.key.to_string();
  }
}

// An entry stored in the object is looked up before a method of that name, so `keys` reads as 5.
// `values` is not stored and binds as a method, while the stored function `f` comes back bound too
// and not as a bare function number.
TEST(MemberRead, ObjectKeyWinsAndFunctionEntriesBind) {
  ObjectMap m;
  m.insert("keys", Value::integer(5));
  m.insert("f", Value::function_ref(0));
  const Value obj = Value::object_from_map(std::move(m));
  EXPECT_EQ(Vm::get_member(nullptr, false, obj, Value::string("keys"), false).value().as_int(), 5);
  EXPECT_TRUE(Vm::get_member(nullptr, false, obj, Value::string("f"), false).value().is(Kind::BoundNativeMethod));
  EXPECT_TRUE(
      Vm::get_member(nullptr, false, obj, Value::string("values"), false).value().is(Kind::BoundNativeMethod));
}

TEST(MemberRead, FfiBufferInWebRequestFailsFirst) {
  auto buf = make_rc<FfiBufferState>();
  // Closing the buffer makes both refusals apply at once, so the web read below shows which is
  // checked first. The second read, outside a web request, reaches the closed check.
  buf->closed = true;
  const Value v = Value::ffi_buffer(buf);
  auto web = Vm::get_member(nullptr, true, v, Value::string("len"), false);
  ASSERT_FALSE(web.ok());
  EXPECT_EQ(web.error(), "FFI resource property cannot be accessed in the context of a web request");
  auto closed = Vm::get_member(nullptr, false, v, Value::string("len"), false);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "FFI Buffer has been closed");
}

TEST(CallByName, Messages) {
  Vm vm;
  // Running the script leaves its globals in the VM, which the calls by name below depend on. An
  // unknown name and a global that is not a function are refused with different messages, the
  // latter naming the current type.
  EXPECT_EQ(vmtest::run(vm, "let n = 3\nfn twice(x) { return x * 2 }\n"), "");
  auto missing = vm.call_function_by_name("nothing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Callable QX function not found `nothing`");
  auto number = vm.call_function_by_name("n", {});
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().message, "`n` is not a callable function, the current type is Int");
  const Value arg = Value::integer(21);
  auto ok = vm.call_function_by_name("twice", std::span<const Value>(&arg, 1));
  ASSERT_TRUE(ok.ok()) << ok.error().fmt();
  EXPECT_EQ(ok.value().as_int(), 42);
}

// call_value does not run these callees: it answers a native function, a bound method and a plain
// integer alike with success and Empty. call_callable does run a bound method, so `len` on "abc"
// gives 3.
TEST(CallValue, BuiltinsAndBoundMethodsGiveEmpty) {
  Vm vm;
  const Rc<Chunk> program = Chunk::create();
  const Value args[] = {Value::integer(1)};
  for (const Value& callee : {Value::native_function("exit"),
                              Value::bound_method("len", Value::string("abc"), 0), Value::integer(3)}) {
    auto r = vm.call_value(*program, callee, args, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_empty());
  }
  // Had `exit` really been run, it would have left an exit value on the VM; an Empty result alone
  // would not show that it was skipped.
  EXPECT_FALSE(vm.exit_value);
  auto bound = vm.call_callable(*program, Value::bound_method("len", Value::string("abc"), 0), {}, 0);
  ASSERT_TRUE(bound.ok()) << bound.error().fmt();
  EXPECT_EQ(bound.value().as_int(), 3);
}

}  // namespace
}  // namespace qx
