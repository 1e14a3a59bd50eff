// Field reads, field writes and method calls on class instances, and entry
// reads of objects. The member instructions answer the plain cases on a
// short path (a readable field, an existing writable field, the method a
// loop reads every turn, an object entry), so these pin that every other
// case still gets the general rules: receivers that change, keys that
// change, bound methods held elsewhere, fields added or replaced, cycles and
// private members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::compile;
using vmtest::run;

// One class for the tables below; each case appends its own statements.
constexpr const char* kCounter =
    "class C {\n"
    "  pub v: 1\n"
    "  secret: 2\n"
    "  pub a() { return \"a\" + this.v }\n"
    "  pub b() { return \"b\" + this.v }\n"
    "  pub peek() { return this.secret }\n"
    "  pub poke(x) {\n"
    "    this.secret = x\n"
    "    this.fresh = x + 1\n"
    "    return this.fresh\n"
    "  }\n"
    "  hidden() { return \"hidden \" + this.v }\n"
    "  pub via() { return this.hidden() }\n"
    "  pub swap() {\n"
    "    this.swap = 7\n"
    "    return \"swapped\"\n"
    "  }\n"
    "}\n"
    "let x = C::new()\n"
    "let y = C::new()\n"
    "y.v = 2\n";  // 21 lines: a case's first statement is on line 22

// Shared by the two output tables. Rows of the first are appended to kCounter and can use `x` and
// `y`; the rows on object entries run alone, so they must define everything they name.
struct Case {
  const char* what;
  const char* source;  // after kCounter
  // The whole printed output, compared exactly, so a final newline counts: `println` ends its text
  // with one, while `exit("out")` prints its value without.
  const char* expected;
};

// Each source builds `x` and `y` anew before its own statements, so a row starts with `x.v` 1 and
// `y.v` 2 whatever an earlier row stored. The different values show which receiver a method ran
// on: `a1` came from `x`, `a2` from `y`.
TEST(InstanceMembers, ReadsWritesAndCallsFollowTheGeneralRules) {
  // Rows that change something between turns are the ones a remembered lookup could get wrong. In
  // the replaced-method row the first turn pushes `a1` and then stores a closure in `x.a`, so
  // turns two and three must call the closure and give `new 1`. In the self-replacing row `swap`
  // stores 7 over itself while it runs and still returns its text; afterwards `x.swap` is 7,
  // calling it gives null, and `y` keeps its own method.
  const std::vector<Case> cases = {
      {"a method read every turn follows a changing receiver",
       "let out = []\nfor o in [x, y, x, y] { out.push(o.a()) }\nprintln out\n", "[\"a1\",\"a2\",\"a1\",\"a2\"]\n"},
      {"a method read every turn follows a changing key",
       "let out = []\nfor n in [\"a\", \"b\", \"b\", \"a\"] { out.push(x[n]()) }\nprintln out\n",
       "[\"a1\",\"b1\",\"b1\",\"a1\"]\n"},
      {"bound methods kept from a loop keep their own receivers",
       "let kept = []\nfor o in [x, y] {\n  let m = o.b\n  kept.push(m)\n}\nprintln [kept[0](), kept[1]()]\n",
       "[\"b1\",\"b2\"]\n"},
      {"a bound method called in a loop after being kept",
       "let m = x.a\nlet out = []\nfor i in 3 { out.push(m()) }\nx.v = 5\nout.push(m())\nprintln out\n",
       "[\"a1\",\"a1\",\"a1\",\"a5\"]\n"},
      {"private fields and methods through this; a field added through this",
       "println [x.peek(), x.poke(5), x.peek(), x.via(), y.peek()]\n", "[2,6,5,\"hidden 1\",2]\n"},
      {"a method that replaces itself runs to its end; the field then reads as the new value",
       "println x.swap()\nprintln [x.swap, x.swap(), y.swap()]\n", "swapped\n[7,null,\"swapped\"]\n"},
      {"a method replaced between turns of a loop",
       "let out = []\nfor i in 3 {\n  out.push(x.a())\n  x.a = fn() { return \"new \" + this.v }\n}\nprintln out\n",
       "[\"a1\",\"new 1\",\"new 1\"]\n"},
      {"a field that stops holding a method reads as its value",
       "let out = []\nfor i in 2 {\n  out.push(x.b)\n  x.b = i\n}\nout.push(x.b)\nprintln [type(out[0]), out[1], out[2]]\n",
       "[\"Fn\",0,1]\n"},
      {"a private field through this by keys that are not constants, with text and container values",
       "class D {\n  s: 4\n  pub get(k) { return this[k] }\n  pub set(k, v) {\n    this[k] = v\n    return this[k]\n  }\n}\n"
       "let d = D::new()\nprintln [d.get(\"s\"), d.set(\"s\", \"t\"), d.get(\"s\"), d.set(\"s\", [1]), d.get(\"s\" + \"\")]\n",
       "[4,\"t\",\"t\",[1],[1]]\n"},
      {"a plain function stored in a field runs with this",
       "fn helper() { return \"helper \" + this.v }\ny.h = helper\nprintln y.h()\n", "helper 2\n"},
      {"a closure made in a method shares that call's `this`, call after call",
       "class K {\n  pub v: 3\n  pub mk() {\n    let f = fn() { return this.v + 1 }\n    this.v = this.v + 10\n"
       "    return [f(), this.v]\n  }\n}\nlet k = K::new()\nprintln [k.mk(), k.mk()]\n",
       "[[14,13],[24,23]]\n"},
      {"a method called in a loop throws to a handler of the caller, turn after turn",
       "class T {\n  pub n: 0\n  pub step(i) {\n    if i == 2 { throw \"bad \" + i }\n    this.n = this.n + 1\n"
       "    return i * 10\n  }\n}\nfn go() {\n  let t = T::new()\n  let out = []\n"
       "  for i in 4 {\n    try { out.push(t.step(i)) } catch e { out.push(e) }\n  }\n  return [out, t.n]\n}\n"
       "println go()\n",
       "[[0,10,\"bad 2\",30],3]\n"},
      {"exit in a method called in a loop ends every level after that call",
       "class T {\n  pub stop(i) {\n    if i == 1 { exit(\"out\") }\n    return i\n  }\n}\n"
       "fn go() {\n  let t = T::new()\n  for i in 3 { println t.stop(i) }\n  println \"never\"\n}\ngo()\nprintln \"never\"\n",
       "0\nout"},
      {"a read gives the field's value: a shared container, a scalar copy",
       "x.v = [1, 2]\nlet a = x.v\na.push(3)\nlet n = y.v\nn = n + 1\nprintln [x.v, y.v, n]\n", "[[1,2,3],2,3]\n"},
      {"writes of every kind that cannot close a cycle land in the field",
       "let out = []\nfor v in [3, 2.5, \"s\", true, null, [1, [2]], {k: y}, y] {\n  x.v = v\n  out.push(x.v)\n}\n"
       "println out.len()\nprintln [out[0], out[1], out[2], out[3], out[4], out[5], out[6].k.v, out[7].v]\n",
       "8\n[3,2.5,\"s\",true,null,[1,[2]],2,2]\n"},
      {"a missing field reads Empty; a write from outside adds a public field",
       "println [x.nope == empty, type(x.nope)]\nx.added = \"o\"\nprintln x.added\nprintln x\n",
       // The display leaves private members out and shows the new field last.
       "[true,\"Empty\"]\no\n{\"v\":1,\"a\":\"fn\",\"b\":\"fn\",\"peek\":\"fn\",\"poke\":\"fn\",\"via\":\"fn\","
       "\"swap\":\"fn\",\"added\":\"o\"}\n"},
      {"a linked list walked by reading the next node into the same variable",
       "class Node {\n  pub val: 0\n  pub next: null\n}\n"
       "fn build(k) {\n  let head = null\n  for i in k {\n    let n = Node::new()\n    n.val = i\n    n.next = head\n"
       "    head = n\n  }\n  return head\n}\n"
       "fn walk(k) {\n  let n = build(k)\n  let s = \"\"\n  while n != null {\n    s = s + n.val\n    n = n.next\n  }\n"
       "  return s\n}\nprintln walk(5)\n",
       "43210\n"},
      {"an instance with many fields",
       "class Wide {\n  pub f0: 0\n  pub f1: 1\n  pub f2: 2\n  pub f3: 3\n  pub f4: 4\n  pub f5: 5\n  pub f6: 6\n"
       "  pub f7: 7\n  pub f8: 8\n  pub f9: 9\n  hid: 10\n  pub get() { return this.hid + this.f9 }\n"
       "  pub set(v) { this.hid = v; this.f9 = v }\n}\n"
       "let w = Wide::new()\nw.f8 = 80\nprintln [w.f0, w.f8, w.f9, w.get()]\nw.set(4)\nprintln [w.f9, w.get(), w.none == empty]\n",
       "[0,80,9,19]\n[4,8,true]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(std::string(kCounter) + c.source), c.expected) << c.what;
}

// Object entries by String key take a short path too, when they hold no
// function: an entry that holds one reads as a bound method on the object.
TEST(InstanceMembers, ObjectEntriesByStringKey) {
  // The first row keeps null and Empty apart: `n` exists and holds null, so it does not equal
  // `empty`, while the absent `nope` does. In the last row `o` is both source and destination of
  // each read and holds the only reference to the outer object, so the inner value has to be
  // secured before the old object is released; three turns go through the nested objects to `end`.
  const std::vector<Case> cases = {
      {"an entry wins over the method of that name, and null is a value",
       "let o = {keys: 5, n: null}\nprintln [o.keys, o[\"keys\"], o.n == null, o.n == empty, o.nope == empty]\n",
       "[5,5,true,false,true]\n"},
      {"a missing entry reads the object method of that name", "let o = {a: 1}\nprintln [type(o.keys), o.keys()]\n",
       "[\"Fn\",[\"a\"]]\n"},
      {"an entry that becomes a function reads as a method with this",
       "let o = {v: 3, f: 1}\nlet out = []\nfor i in 2 {\n  out.push(type(o.f))\n  o.f = fn() { return this.v * 2 }\n}\n"
       "println [out, o.f()]\n",
       "[[\"Int\",\"Fn\"],6]\n"},
      {"reading an entry into the variable that held the only reference to the object",
       "fn dig() {\n  let o = {inner: {inner: {inner: \"end\"}}}\n  for i in 3 { o = o.inner }\n  return o\n}\nprintln dig()\n",
       "end\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.what;
}

// The first line of an error run: "ERROR: file:line:column: VM error (...): message".
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// Checks both ends of the first output line: where the error is placed and what it says. Text
// between `VM error` and the message is left open.
TEST(InstanceMembers, RefusedReadsAndWritesKeepTheirMessagesAndPositions) {
  // Shared by the four rows that would close a reference cycle: the instance itself, an array that
  // nests it, a bound method, which holds its receiver, and a closure that captures it. A value
  // that merely contains another instance is accepted, as `{k: y}` written to `x.v` in the first
  // test shows.
  const std::string kCycle =
      "cannot write the object, array, class instance or function that captures it back to itself, otherwise it "
      "will form an Rc circular reference and cause the resident process to be unable to release the memory.";
  struct ErrorCase {
    const char* what;
    const char* source;    // after kCounter
    // Lines count from the start of kCounter, so 22 is the row's first statement. A refused read
    // points at the member name and a refused write at the start of the target: `println x.secret`
    // fails at column 11, where `secret` begins, while `x.secret = 3` fails at column 1.
    const char* position;  // "line:column"
    std::string message;
  };
  // Access is decided by how the receiver is written, not by which instance it is. `d.get(d)`
  // passes the very instance that `this` refers to, and `let me = this` copies it, yet `o.s` and
  // `me.s` are refused even inside the class. A field is also private when a method first creates
  // it through `this`, as `poke` does with `fresh`.
  const std::vector<ErrorCase> cases = {
      {"a private field read from outside", "println x.secret\n", "22:11",
       "member `secret` is a private member of class `C` and can only be accessed via `this.secret` within the class"},
      {"a private field read from outside, after a read through this", "x.peek()\nprintln x.secret\n", "23:11",
       "member `secret` is a private member of class `C` and can only be accessed via `this.secret` within the class"},
      {"a field added through this is private", "x.poke(1)\nprintln x.fresh\n", "23:11",
       "member `fresh` is a private member of class `C` and can only be accessed via `this.fresh` within the class"},
      {"a private field written from outside", "x.secret = 3\n", "22:1",
       "member `secret` is a private member of class `C` and can only be accessed within the class through "
       "`this.secret`"},
      {"a private field written from outside in a loop", "for i in 3 { x.secret = i }\n", "22:14",
       "member `secret` is a private member of class `C` and can only be accessed within the class through "
       "`this.secret`"},
      {"a private method read from outside", "x.hidden()\n", "22:3",
       "method `hidden` is a private method of class `C` and can only be accessed via `this.hidden` within the "
       "class"},
      {"a private field read inside its class through another receiver",
       "class D {\n  s: 4\n  pub get(o) { return o.s }\n}\nlet d = D::new()\nprintln d.get(d)\n", "24:25",
       "member `s` is a private member of class `D` and can only be accessed via `this.s` within the class"},
      {"a private field written inside its class through another receiver",
       "class D {\n  s: 4\n  pub put(o) { o.s = 1 }\n}\nlet d = D::new()\nd.put(d)\n", "24:16",
       "member `s` is a private member of class `D` and can only be accessed within the class through `this.s`"},
      {"a private field read through a copy of this",
       "class D {\n  s: 4\n  pub get() {\n    let me = this\n    return me.s\n  }\n}\nprintln D::new().get()\n", "26:15",
       "member `s` is a private member of class `D` and can only be accessed via `this.s` within the class"},
      {"the instance written into its own field", "x.v = x\n", "22:1", kCycle},
      {"the instance written into its own field inside an array", "x.v = [1, [x]]\n", "22:1", kCycle},
      {"a bound method of the instance written into its field", "x.m = x.a\n", "22:1", kCycle},
      {"a closure that captures the instance written into its field",
       "fn wrap() {\n  let c = C::new()\n  c.f = () -> c\n  return c\n}\nwrap()\n", "24:3", kCycle},
  };
  for (const ErrorCase& c : cases) {
    const std::string line = first_line(run(std::string(kCounter) + c.source));
    // `rfind` with start 0 can match only at the beginning of the line, which makes this a prefix
    // test; the colon after the position keeps `22:1` from matching `22:11`.
    EXPECT_EQ(line.rfind(std::string("ERROR: test.qx:") + c.position + ": VM error", 0), 0u) << c.what << "\n" << line;
    // Compares the tail of the line. `std::min` keeps the subtraction from wrapping below zero: a
    // line of 10 characters and a message of 100 give start 0, so the short line is compared whole
    // and the row fails instead of `substr` throwing.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.message.size())), c.message) << c.what;
  }
}

// The host takes the borrow of `x` by hand, then runs script functions that write to the same
// instance. Both writes must fail with the borrow error, and a write must work again once the
// borrow is given back.
TEST(InstanceMembers, AnInstanceBeingReadRefusesEveryWrite) {
  Vm vm;
  // `set_old` overwrites the existing field `v`, while `set_new` would add `w`; both kinds of
  // write have to respect the borrow.
  Rc<Chunk> chunk = compile(std::string(kCounter) +
                            "fn set_old(o) { o.v = 5 }\nfn set_new(o) { o.w = 5 }\nfn get(o) { return o.v }\n");
  ASSERT_TRUE(vm.run_top_level(chunk).ok());
  const std::optional<Value> x = vm.get_global("x");
  ASSERT_TRUE(x && x->is_instance());
  // A reference into the cell that the global `x` also uses, so script writes show through it. The
  // optional `x` above must outlive it.
  InstanceCell& cell = x->as_instance();
  ASSERT_TRUE(cell.borrow.try_borrow());
  for (const char* setter : {"set_old", "set_new"}) {
    auto r = vm.call_function_by_name(setter, std::vector<Value>{*x});
    ASSERT_FALSE(r.ok()) << setter;
    EXPECT_NE(r.error().fmt().find("class instance cannot be written while it is being read"), std::string::npos)
        << setter << ": " << r.error().fmt();
  }
  // Reads are still allowed, and the refused writes changed nothing.
  auto got = vm.call_function_by_name("get", std::vector<Value>{*x});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->as_int(), 1);
  // `field` gives a null pointer for a name the instance lacks, so the refused `set_new` left no
  // half-added `w` behind.
  EXPECT_EQ(cell.field("w"), nullptr);
  cell.borrow.release();
  ASSERT_TRUE(vm.call_function_by_name("set_old", std::vector<Value>{*x}).ok());
  EXPECT_EQ(cell.field("v")->value.as_int(), 5);
}

// Goes straight to `call_method`, so the privacy rule is checked at the call itself. In a script
// `x.hidden()` is already refused when the member is read, with the other wording `can only be
// accessed via`.
TEST(InstanceMembers, PrivateMethodCallsNeedThis) {
  Vm vm;
  Rc<Chunk> chunk = compile(kCounter);
  ASSERT_TRUE(vm.run_top_level(chunk).ok());
  const std::optional<Value> x = vm.get_global("x");
  ASSERT_TRUE(x && x->is_instance());
  // The `false` here and the `true` below are the only difference between the two calls: it tells
  // `call_method` whether the receiver counts as `this`.
  auto refused = vm.call_method(chunk.get(), *x, "hidden", {}, false, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().fmt().find("method `hidden` is a private method of class `C` and can only be called "
                                       "through `this.hidden` within the class"),
            std::string::npos)
      << refused.error().fmt();
  auto allowed = vm.call_method(chunk.get(), *x, "hidden", {}, true, 0);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->as_string(), "hidden 1");
  // A field that holds no function, and a name that no field has, call to Null.
  for (const char* name : {"v", "nope"}) {
    auto r = vm.call_method(chunk.get(), *x, name, {}, false, 0);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_TRUE(r->is_null()) << name;
  }
}

}  // namespace
}  // namespace qx
