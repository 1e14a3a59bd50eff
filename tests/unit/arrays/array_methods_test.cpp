/*
 * Exercises the built-in methods of script arrays, from index rules and element edits to callbacks
 * and sorting, and the growth of array storage. Rows without callbacks go through run_cases, which
 * parses a fresh receiver, calls the method by name through a FakeVm and compares the result's
 * kind and JSON as well as the receiver afterwards. Callback tests build script functions with
 * vm.fn and read vm.log, where the argument list of each call is recorded, so the number and order
 * of calls are checked too. A const Value is a handle to a shared cell: a method changes the array
 * behind it, and identity() tells whether two handles share one cell. The sort tests compare
 * against std::stable_sort or model_merge_sort, a plain merge that also predicts which pairs the
 * comparator is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace qx {
namespace {

using namespace qx::test;

// The extreme indices are here because arithmetic on them overflows: kMin cannot be negated, and
// start + count wraps when one of them is kMax. The tables pass them as indices, counts, sizes and
// depths and expect the same answers as for any other value far out of range.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A method call without callbacks on a fresh receiver: the result and the
// receiver afterwards.
struct Case {
  const char* receiver;  // JSON
  const char* method;
  std::vector<Value> args;
  std::string result;  // show() of the result
  std::string after;   // the receiver's JSON afterwards
};

// Each row gets its own VM and receiver, so no row depends on an earlier one. The checks are
// EXPECTs, which lets the rest of the table run after a mismatch, and the streamed text names the
// row that failed.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    FakeVm vm;
    // The handle is const but the array behind it is not: the method edits the shared cell, which
    // is why the same handle can be serialized afterwards to see the change.
    const Value receiver = J(c.receiver);
    EXPECT_EQ(show(vm.array(receiver, c.method, c.args)), c.result)
        << c.receiver << "." << c.method << " with " << c.args.size() << " argument(s)";
    EXPECT_EQ(receiver.to_json(), c.after) << c.receiver << "." << c.method << " (receiver afterwards)";
    // These rows pass no functions, so a logged call would mean that a method tried to run
    // something.
    EXPECT_TRUE(vm.log.empty()) << c.method;
  }
}

// The loop casts 0 to kArrayMethodCount - 1 to the enum, so the enumerators have to run without
// gaps from 0. A method with a missing or duplicated name fails here, because its name does not
// lead back to the same enumerator.
TEST(ArrayMethods, NamesRoundTrip) {
  for (int i = 0; i < kArrayMethodCount; ++i) {
    const auto m = static_cast<ArrayMethod>(i);
    EXPECT_EQ(find_array_method(array_method_name(m)), m) << array_method_name(m);
  }
  EXPECT_FALSE(find_array_method("Push").has_value());
  EXPECT_FALSE(find_array_method("").has_value());
  FakeVm vm;
  // Calling an unknown name is not an error: the answer is Empty, which show() writes as its kind
  // followed by the JSON null.
  EXPECT_EQ(show(vm.array(J("[1]"), "no_such_method", {I(1)})), "Empty:null");
}

// Negative indices count from the end, so -1 of 3 is element 2 and -3 of 3 is element 0. The two
// functions differ outside the array: normalize_index reports 3 and -4 of 3 as out of range, while
// clamp_position moves them to 3 and 0. The clamped value may equal the length, since inserting at
// the end is allowed.
TEST(ArrayMethods, IndexRules) {
  struct IndexCase {
    int64_t index;
    size_t length;
    bool in_range;
    size_t position;  // element index
    size_t clamped;   // clamped position
  };
  const IndexCase cases[] = {
      {0, 3, true, 0, 0},  {2, 3, true, 2, 2},   {3, 3, false, 0, 3},    {-1, 3, true, 2, 2},
      {-3, 3, true, 0, 0}, {-4, 3, false, 0, 0}, {kMin, 3, false, 0, 0}, {kMax, 3, false, 0, 3},
      {0, 0, false, 0, 0}, {-1, 0, false, 0, 0}, {kMin, 0, false, 0, 0}, {99, 0, false, 0, 0},
  };
  for (const IndexCase& c : cases) {
    const ElementIndex e = normalize_index(c.index, c.length);
    EXPECT_EQ(e.in_range, c.in_range) << c.index << " of " << c.length;
    // The position means something only for an index in range; the zeros in the other rows are
    // fillers and are not compared.
    if (e.in_range) {
      EXPECT_EQ(e.position, c.position) << c.index << " of " << c.length;
    }
    EXPECT_EQ(clamp_position(c.index, c.length), c.clamped) << c.index << " of " << c.length;
  }
}

// insert takes a clamped position and puts the new elements before the one standing there. For -1
// of [1,2,3] the position is 2, so "x" lands before the 3 and not at the end; 99 clamps to 3 and
// appends. A text position is read as a number, and without any elements to add the array stays as
// it is.
TEST(ArrayMethods, AddingElements) {
  run_cases({
      {"[1,2]", "push", {I(3), S("x")}, "Array:[1,2,3,\"x\"]", "[1,2,3,\"x\"]"},
      {"[1,2]", "push", {}, "Array:[1,2]", "[1,2]"},
      {"[]", "push", {N()}, "Array:[null]", "[null]"},
      {"[3]", "unshift", {I(1), I(2)}, "Array:[1,2,3]", "[1,2,3]"},
      {"[3]", "unshift", {}, "Array:[3]", "[3]"},
      {"[1,2,3]", "insert", {I(1), S("x"), S("y")}, "Array:[1,\"x\",\"y\",2,3]", "[1,\"x\",\"y\",2,3]"},
      {"[1,2,3]", "insert", {I(-1), S("x")}, "Array:[1,2,\"x\",3]", "[1,2,\"x\",3]"},
      {"[1,2,3]", "insert", {I(99), S("x")}, "Array:[1,2,3,\"x\"]", "[1,2,3,\"x\"]"},
      {"[1,2,3]", "insert", {I(-99), S("x")}, "Array:[\"x\",1,2,3]", "[\"x\",1,2,3]"},
      {"[1,2,3]", "insert", {I(kMin), S("x")}, "Array:[\"x\",1,2,3]", "[\"x\",1,2,3]"},
      {"[1,2,3]", "insert", {S("2"), S("x")}, "Array:[1,2,\"x\",3]", "[1,2,\"x\",3]"},
      {"[1,2,3]", "insert", {I(1)}, "Array:[1,2,3]", "[1,2,3]"},
      {"[1,2,3]", "insert", {}, "Array:[1,2,3]", "[1,2,3]"},
  });
}

// fill takes a value, a start and an exclusive end, both clamped like other positions. On four
// elements, start 1 and end -1 become 1 and 3, which overwrites elements 1 and 2. A start past the
// end, as in 3 and 1, selects nothing instead of swapping the two.
TEST(ArrayMethods, ReorderingAndFilling) {
  run_cases({
      {"[1,2,3]", "reverse", {}, "Array:[3,2,1]", "[3,2,1]"},
      {"[]", "reverse", {}, "Array:[]", "[]"},
      {"[1,2,3]", "clear", {}, "Array:[]", "[]"},
      {"[1,2,3,4]", "fill", {I(0)}, "Array:[0,0,0,0]", "[0,0,0,0]"},
      {"[1,2,3,4]", "fill", {I(0), I(1), I(3)}, "Array:[1,0,0,4]", "[1,0,0,4]"},
      {"[1,2,3,4]", "fill", {I(0), I(-2)}, "Array:[1,2,0,0]", "[1,2,0,0]"},
      {"[1,2,3,4]", "fill", {I(0), I(1), I(-1)}, "Array:[1,0,0,4]", "[1,0,0,4]"},
      {"[1,2,3,4]", "fill", {I(0), I(3), I(1)}, "Array:[1,2,3,4]", "[1,2,3,4]"},
      {"[1,2,3,4]", "fill", {I(0), I(-99), I(99)}, "Array:[0,0,0,0]", "[0,0,0,0]"},
      {"[]", "fill", {I(0)}, "Array:[]", "[]"},
  });
  // A missing fill value is Empty, not Null.
  FakeVm vm;
  // JSON writes both Null and Empty as null, so only kinds() can tell which of them was stored.
  const Value a = J("[1,2]");
  ASSERT_TRUE(vm.array(a, "fill", {}).ok());
  EXPECT_EQ(kinds(a), "Empty,Empty");
}

// delete and remove_at read indices differently. delete answers whether it removed something and
// does not count from the end, so -1 gives false and leaves the array alone. remove_at answers the
// removed element, takes -3 of 3 as element 0 and defaults to the last element. Fractions are cut
// off, so 1.9 removes element 1.
TEST(ArrayMethods, RemovingElements) {
  run_cases({
      {"[1,2]", "pop", {}, "Int:2", "[1]"},
      {"[]", "pop", {}, "Empty:null", "[]"},
      {"[1,2]", "shift", {}, "Int:1", "[2]"},
      {"[]", "shift", {}, "Empty:null", "[]"},
      {"[1,2,3]", "delete", {I(1)}, "Bool:true", "[1,3]"},
      {"[1,2,3]", "delete", {I(-1)}, "Bool:false", "[1,2,3]"},
      {"[1,2,3]", "delete", {I(3)}, "Bool:false", "[1,2,3]"},
      {"[1,2,3]", "delete", {}, "Bool:false", "[1,2,3]"},
      {"[1,2,3]", "delete", {F(1.9)}, "Bool:true", "[1,3]"},
      {"[1,2,3]", "delete", {S("0")}, "Bool:true", "[2,3]"},
      {"[1,2,3]", "remove_at", {}, "Int:3", "[1,2]"},
      {"[1,2,3]", "remove_at", {I(0)}, "Int:1", "[2,3]"},
      {"[1,2,3]", "remove_at", {I(-3)}, "Int:1", "[2,3]"},
      {"[1,2,3]", "remove_at", {I(-4)}, "Empty:null", "[1,2,3]"},
      {"[1,2,3]", "remove_at", {I(3)}, "Empty:null", "[1,2,3]"},
      {"[]", "remove_at", {}, "Empty:null", "[]"},
  });
}

// The arguments are a start, a count and the elements to put in; the result holds what was taken
// out. A missing start is 0 and a missing count reaches to the end, so a call without arguments
// empties the array. The count is limited to what follows the start: with start 2 of 5, both 100
// and kMax remove three elements, and a negative count removes none.
TEST(ArrayMethods, Splice) {
  run_cases({
      {"[1,2,3,4,5]", "splice", {I(1), I(2)}, "Array:[2,3]", "[1,4,5]"},
      {"[1,2,3,4,5]", "splice", {I(-2)}, "Array:[4,5]", "[1,2,3]"},
      {"[1,2,3,4,5]", "splice", {I(1), I(0), S("x")}, "Array:[]", "[1,\"x\",2,3,4,5]"},
      {"[1,2,3,4,5]", "splice", {I(1), I(1), S("a"), S("b")}, "Array:[2]", "[1,\"a\",\"b\",3,4,5]"},
      {"[1,2,3,4,5]", "splice", {}, "Array:[1,2,3,4,5]", "[]"},
      {"[1,2,3,4,5]", "splice", {I(2), I(100)}, "Array:[3,4,5]", "[1,2]"},
      {"[1,2,3,4,5]", "splice", {I(2), I(kMax)}, "Array:[3,4,5]", "[1,2]"},
      {"[1,2,3,4,5]", "splice", {I(1), I(-5), S("x")}, "Array:[]", "[1,\"x\",2,3,4,5]"},
      {"[1,2,3,4,5]", "splice", {I(99), I(1), S("x")}, "Array:[]", "[1,2,3,4,5,\"x\"]"},
      {"[1,2,3,4,5]", "splice", {I(-99), I(2)}, "Array:[1,2]", "[3,4,5]"},
      {"[]", "splice", {I(0), I(1), S("x")}, "Array:[]", "[\"x\"]"},
  });
}

// at converts its argument to an integer before applying the index rules: 1.7 becomes 1 and gives
// the second element, the text "2" gives the third, and a text that is no number counts as 0 and
// gives the first. Out of range is Empty, not an error.
TEST(ArrayMethods, Reading) {
  run_cases({
      {"[1,2]", "len", {}, "Int:2", "[1,2]"},
      {"[]", "len", {}, "Int:0", "[]"},
      {"[]", "is_empty", {}, "Bool:true", "[]"},
      {"[0]", "is_empty", {}, "Bool:false", "[0]"},
      {"[1,2]", "first", {}, "Int:1", "[1,2]"},
      {"[1,2]", "last", {}, "Int:2", "[1,2]"},
      {"[]", "first", {}, "Empty:null", "[]"},
      {"[]", "last", {}, "Empty:null", "[]"},
      {"[1,2,3]", "at", {}, "Int:1", "[1,2,3]"},
      {"[1,2,3]", "at", {I(-1)}, "Int:3", "[1,2,3]"},
      {"[1,2,3]", "at", {I(-3)}, "Int:1", "[1,2,3]"},
      {"[1,2,3]", "at", {I(-4)}, "Empty:null", "[1,2,3]"},
      {"[1,2,3]", "at", {I(3)}, "Empty:null", "[1,2,3]"},
      {"[1,2,3]", "at", {I(kMin)}, "Empty:null", "[1,2,3]"},
      {"[1,2,3]", "at", {F(1.7)}, "Int:2", "[1,2,3]"},
      {"[1,2,3]", "at", {S("2")}, "Int:3", "[1,2,3]"},
      {"[1,2,3]", "at", {S("x")}, "Int:1", "[1,2,3]"},
  });
}

TEST(ArrayMethods, SearchingByStrictEquality) {
  run_cases({
      {"[1,\"1\",[1]]", "contains", {I(1)}, "Bool:true", "[1,\"1\",[1]]"},
      {"[1,\"1\",[1]]", "contains", {S("1")}, "Bool:true", "[1,\"1\",[1]]"},
      {"[1,\"1\",[1]]", "contains", {F(1.0)}, "Bool:false", "[1,\"1\",[1]]"},
      {"[1,\"1\",[1]]", "contains", {J("[1]")}, "Bool:false", "[1,\"1\",[1]]"},
      {"[1,\"1\",[1]]", "contains", {}, "Bool:false", "[1,\"1\",[1]]"},
      {"[1]", "contains", {B(true)}, "Bool:false", "[1]"},
      {"[null]", "contains", {N()}, "Bool:true", "[null]"},
      {"[null]", "contains", {E()}, "Bool:false", "[null]"},
      {"[1,2,1]", "index_of", {I(1)}, "Int:0", "[1,2,1]"},
      {"[1,2,1]", "last_index_of", {I(1)}, "Int:2", "[1,2,1]"},
      {"[1,2,1]", "index_of", {I(3)}, "Int:-1", "[1,2,1]"},
      {"[1,2,1]", "last_index_of", {I(3)}, "Int:-1", "[1,2,1]"},
      {"[1,2,1]", "index_of", {}, "Int:-1", "[1,2,1]"},
      {"[1,2,1]", "last_index_of", {}, "Int:-1", "[1,2,1]"},
      {"[1.5,0.0]", "index_of", {F(-0.0)}, "Int:1", "[1.5,0]"},
      {"[]", "index_of", {I(1)}, "Int:-1", "[]"},
  });
  FakeVm vm;
  const double nan = std::nan("");
  // NaN is unequal even to itself, so searching for it fails although the array holds one.
  const Value a = A({F(nan), I(7)});
  EXPECT_EQ(show(vm.array(a, "index_of", {F(nan)})), "Int:-1");
  EXPECT_EQ(show(vm.array(a, "contains", {F(nan)})), "Bool:false");
  // The same shared cell is found; an equal copy is not.
  const Value inner = J("[1]");
  const Value outer = A({I(0), inner});
  EXPECT_EQ(show(vm.array(outer, "index_of", {inner})), "Int:1");
  // The clone has the same contents but its own cell, which is what separates identity from
  // comparison by value.
  EXPECT_EQ(show(vm.array(outer, "index_of", {inner.deep_clone()})), "Int:-1");
}

// join puts the separator's display text between elements, so the Int 0 turns [1,2,3] into 10203.
// Strings at the top level appear without quotes, while nested arrays and maps appear as JSON.
// to_string switches to the indented form only for the exact text "JSON_PRETTY"; the lower-case
// spelling gives the compact form, and an empty array stays [] either way.
TEST(ArrayMethods, JoinAndToString) {
  run_cases({
      {"[1,2]", "join", {}, "String:\"1,2\"", "[1,2]"},
      {"[1,2]", "join", {S(" - ")}, "String:\"1 - 2\"", "[1,2]"},
      {"[1,2,3]", "join", {I(0)}, "String:\"10203\"", "[1,2,3]"},
      {"[1,2]", "join", {S("")}, "String:\"12\"", "[1,2]"},
      {"[]", "join", {}, "String:\"\"", "[]"},
      {"[\"a\"]", "join", {S("-")}, "String:\"a\"", "[\"a\"]"},
      {"[1,null,\"a\",[1,2],true,1.5,{\"k\":\"v\"}]",
       "join",
       {},
       R"(String:"1,null,a,[1,2],true,1.5,{\"k\":\"v\"}")",
       R"([1,null,"a",[1,2],true,1.5,{"k":"v"}])"},
      {"[1,{\"a\":true}]", "to_string", {}, R"(String:"[1,{\"a\":true}]")", R"([1,{"a":true}])"},
      {"[1,{\"a\":true}]",
       "to_string",
       {S("JSON_PRETTY")},
       R"(String:"[\n  1,\n  {\n    \"a\": true\n  }\n]")",
       R"([1,{"a":true}])"},
      {"[1,{\"a\":true}]", "to_string", {S("json_pretty")}, R"(String:"[1,{\"a\":true}]")", R"([1,{"a":true}])"},
      {"[]", "to_string", {S("JSON_PRETTY")}, "String:\"[]\"", "[]"},
  });
  // Empty elements display as the empty text.
  FakeVm vm;
  // Three elements give two separators even when the outer texts are empty, so nothing is skipped.
  EXPECT_EQ(show(vm.array(A({E(), I(1), E()}), "join", {})), "String:\",1,\"");
}

// These methods answer a new array and leave the receiver alone, which the last column checks.
// concat opens an array argument by one level, so [4,[5]] adds 4 and [5]. flat with depth 1 turns
// [[],[[]],1] into [[],1]: the first element has nothing to give, and the second gives its inner
// empty array. A chunk size of zero or less answers an empty array rather than failing, and depths
// of zero or less flatten nothing.
TEST(ArrayMethods, BuildingNewArrays) {
  run_cases({
      {"[1,2,3]", "slice", {I(-2)}, "Array:[2,3]", "[1,2,3]"},
      {"[1,2,3]", "slice", {I(2), I(1)}, "Array:[]", "[1,2,3]"},
      {"[1,2,3]", "slice", {}, "Array:[1,2,3]", "[1,2,3]"},
      {"[1,2,3]", "slice", {I(1)}, "Array:[2,3]", "[1,2,3]"},
      {"[1,2,3]", "slice", {I(0), I(-1)}, "Array:[1,2]", "[1,2,3]"},
      {"[1,2,3]", "slice", {I(-99), I(99)}, "Array:[1,2,3]", "[1,2,3]"},
      {"[1,2,3]", "slice", {I(kMax), I(kMin)}, "Array:[]", "[1,2,3]"},
      {"[1,2]", "concat", {I(3), J("[4,[5]]")}, "Array:[1,2,3,4,[5]]", "[1,2]"},
      {"[1,2]", "concat", {}, "Array:[1,2]", "[1,2]"},
      {"[1]", "concat", {J("[]"), N()}, "Array:[1,null]", "[1]"},
      {"[5,6]", "keys", {}, "Array:[0,1]", "[5,6]"},
      {"[]", "keys", {}, "Array:[]", "[]"},
      {"[5,6]", "values", {}, "Array:[5,6]", "[5,6]"},
      {"[5,6]", "entries", {}, "Array:[[0,5],[1,6]]", "[5,6]"},
      {"[1,\"1\",1]", "unique", {}, "Array:[1,\"1\"]", "[1,\"1\",1]"},
      {"[\"a\",\"b\",\"a\",\"b\"]", "unique", {}, "Array:[\"a\",\"b\"]", "[\"a\",\"b\",\"a\",\"b\"]"},
      {"[0.0,-0.0,1.5,1.5]", "unique", {}, "Array:[0,1.5]", "[0,-0,1.5,1.5]"},
      {"[null,true,null,false,true]", "unique", {}, "Array:[null,true,false]", "[null,true,null,false,true]"},
      {"[]", "unique", {}, "Array:[]", "[]"},
      {"[1,2,3,4,5]", "chunk", {I(2)}, "Array:[[1,2],[3,4],[5]]", "[1,2,3,4,5]"},
      {"[1,2,3,4,5]", "chunk", {I(0)}, "Array:[]", "[1,2,3,4,5]"},
      {"[1,2,3,4,5]", "chunk", {I(-1)}, "Array:[]", "[1,2,3,4,5]"},
      {"[1,2,3]", "chunk", {}, "Array:[[1],[2],[3]]", "[1,2,3]"},
      {"[1,2,3]", "chunk", {I(kMax)}, "Array:[[1,2,3]]", "[1,2,3]"},
      {"[]", "chunk", {I(2)}, "Array:[]", "[]"},
      {"[1,[2,[3]]]", "flat", {}, "Array:[1,2,[3]]", "[1,[2,[3]]]"},
      {"[1,[2,[3]]]", "flat", {I(2)}, "Array:[1,2,3]", "[1,[2,[3]]]"},
      {"[1,[2,[3]]]", "flat", {I(kMax)}, "Array:[1,2,3]", "[1,[2,[3]]]"},
      {"[1,[2,[3]]]", "flat", {I(0)}, "Array:[1,[2,[3]]]", "[1,[2,[3]]]"},
      {"[1,[2,[3]]]", "flat", {I(-5)}, "Array:[1,[2,[3]]]", "[1,[2,[3]]]"},
      {"[1,[2,[3]]]", "flat", {S("2")}, "Array:[1,2,3]", "[1,[2,[3]]]"},
      {"[[],[[]],1]", "flat", {I(1)}, "Array:[[],1]", "[[],[[]],1]"},
  });
  // unique: NaN never equals itself; Null and Empty differ; arrays by identity.
  FakeVm vm;
  const double nan = std::nan("");
  // Both NaN values stay because neither equals the other, while the second Null and the second
  // Empty are dropped: six elements become four.
  EXPECT_EQ(kinds(*vm.array(A({F(nan), F(nan), N(), E(), N(), E()}), "unique", {})), "Float,Float,Null,Empty");
  const Value x = J("[1]");
  // x appears twice as the same cell and collapses to one element, but the separately parsed [1]
  // is another cell and stays, which leaves two.
  const Value u = *vm.array(A({x, x, J("[1]")}), "unique", {});
  ASSERT_EQ(u.as_array().size(), 2u);
  EXPECT_EQ(u.as_array()[0].identity(), x.identity());
  EXPECT_NE(u.as_array()[1].identity(), x.identity());
}

// values and slice copy only the outer array, so their elements are the receiver's own cells;
// clone copies the nested ones as well. Comparing identities shows this directly, and the two
// pushes below show its effect.
TEST(ArrayMethods, CopiesShareOrNot) {
  FakeVm vm;
  const Value a = J("[[1],{\"k\":[2]}]");
  const Value shallow = *vm.array(a, "values", {});
  const Value deep = *vm.array(a, "clone", {});
  const Value sliced = *vm.array(a, "slice", {});
  EXPECT_NE(shallow.identity(), a.identity());
  EXPECT_EQ(shallow.as_array()[0].identity(), a.as_array()[0].identity());
  EXPECT_EQ(sliced.as_array()[1].identity(), a.as_array()[1].identity());
  EXPECT_NE(deep.as_array()[0].identity(), a.as_array()[0].identity());
  EXPECT_NE(deep.as_array()[1].identity(), a.as_array()[1].identity());
  // This push goes into the clone's inner array, so the receiver must not change.
  ASSERT_TRUE(vm.array(deep.as_array()[0], "push", {I(9)}).ok());
  EXPECT_EQ(a.to_json(), "[[1],{\"k\":[2]}]");
  // Here the inner array belongs to both the copy and the receiver, so the 9 shows up in a as
  // well.
  ASSERT_TRUE(vm.array(shallow.as_array()[0], "push", {I(9)}).ok());
  EXPECT_EQ(a.to_json(), "[[1,9],{\"k\":[2]}]");
  // The chainable methods answer the receiver's own shared cell.
  for (const char* m : {"push", "unshift", "insert", "reverse", "sort", "clear", "fill", "each"})
    EXPECT_EQ(vm.array(a, m, {}).value().identity(), a.identity()) << m;
}

// ---- callbacks ------------------------------------------------------------------------------

struct CallbackCase {
  // Parsed twice for each row: once as the receiver and once more afterwards, to check that the
  // call left it unchanged.
  const char* receiver;
  const char* method;
  int function;              // index into the functions below; -1: no argument
  std::vector<Value> extra;  // arguments after the callback
  // The show() text of the result. A failed call shows as "error:" followed by the message, so
  // errors and values fit in the same column.
  std::string result;
  std::string calls;  // the logged argument lists, the array shown as its JSON
};

// Logged calls read as element, position and array; folds put the accumulator in front. The log
// thus pins down the direction and the early stop: find over [1,2,3] for a value above 1 makes two
// calls, whereas find_last starts at position 2 and needs one. flat_map opens a returned array by
// one level, so [[x]] leaves [x], and adds any other result as it is.
TEST(ArrayMethods, CallbackMethods) {
  FakeVm vm;
  // The rows refer to these functions by position, so a new one belongs at the end; inserting one
  // earlier would silently give later rows a different callback.
  const std::vector<Value> fns = {
      // 0: doubles its first argument
      vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[0].to_i64() * 2); }),
      // 1: odd?
      vm.fn([](std::span<const Value> a) -> Result<Value> { return B(a[0].to_i64() % 2 != 0); }),
      // 2: greater than 1?
      vm.fn([](std::span<const Value> a) -> Result<Value> { return B(a[0].to_i64() > 1); }),
      // 3: [x, x]
      vm.fn([](std::span<const Value> a) -> Result<Value> {
        return A({a[0], a[0]});
      }),
      // 4: [[x]]
      vm.fn([](std::span<const Value> a) -> Result<Value> { return A({A({a[0]})}); }),
      // 5: the sum of the first two arguments
      vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[0].to_i64() + a[1].to_i64()); }),
      // 6: concatenation of the first two display texts
      vm.fn([](std::span<const Value> a) -> Result<Value> { return S(a[0].to_string() + a[1].to_string()); }),
      // 7: returns nothing (Empty)
      vm.fn([](std::span<const Value>) -> Result<Value> { return E(); }),
  };
  // A reduce without an initial value starts with the first element and calls from position 1: for
  // [1,2,3] it adds 1 + 2 and then 3 + 3. With 10 it starts at position 0 and makes three calls.
  // This also explains the rows without a callback: [1] answers its only element with no step to
  // take, while [1,2] takes one step, whose answer is Empty.
  const std::vector<CallbackCase> cases = {
      {"[1,2,3]", "map", 0, {}, "Array:[2,4,6]", "1 0 [1,2,3] | 2 1 [1,2,3] | 3 2 [1,2,3]"},
      {"[]", "map", 0, {}, "Array:[]", ""},
      {"[1,2,3]", "filter", 1, {}, "Array:[1,3]", "1 0 [1,2,3] | 2 1 [1,2,3] | 3 2 [1,2,3]"},
      {"[1,2,3]", "filter", 7, {}, "Array:[]", "1 0 [1,2,3] | 2 1 [1,2,3] | 3 2 [1,2,3]"},
      {"[1,2,3]", "flat_map", 3, {}, "Array:[1,1,2,2,3,3]", "1 0 [1,2,3] | 2 1 [1,2,3] | 3 2 [1,2,3]"},
      {"[1,2]", "flat_map", 4, {}, "Array:[[1],[2]]", "1 0 [1,2] | 2 1 [1,2]"},
      {"[1,2]", "flat_map", 0, {}, "Array:[2,4]", "1 0 [1,2] | 2 1 [1,2]"},
      {"[1,2,3]", "find", 2, {}, "Int:2", "1 0 [1,2,3] | 2 1 [1,2,3]"},
      {"[1,2,3]", "find_index", 2, {}, "Int:1", "1 0 [1,2,3] | 2 1 [1,2,3]"},
      {"[1,2,3]", "find_last", 2, {}, "Int:3", "3 2 [1,2,3]"},
      {"[1,2,3]", "find_last_index", 2, {}, "Int:2", "3 2 [1,2,3]"},
      {"[3,2,1]", "find_last", 2, {}, "Int:2", "1 2 [3,2,1] | 2 1 [3,2,1]"},
      {"[0,1]", "find", 2, {}, "Empty:null", "0 0 [0,1] | 1 1 [0,1]"},
      {"[0,1]", "find_index", 2, {}, "Int:-1", "0 0 [0,1] | 1 1 [0,1]"},
      {"[0,1]", "find_last", 2, {}, "Empty:null", "1 1 [0,1] | 0 0 [0,1]"},
      {"[0,1]", "find_last_index", 2, {}, "Int:-1", "1 1 [0,1] | 0 0 [0,1]"},
      {"[1,2,3]", "every", 1, {}, "Bool:false", "1 0 [1,2,3] | 2 1 [1,2,3]"},
      {"[1,3]", "every", 1, {}, "Bool:true", "1 0 [1,3] | 3 1 [1,3]"},
      {"[]", "every", 1, {}, "Bool:true", ""},
      {"[2,3,4]", "some", 1, {}, "Bool:true", "2 0 [2,3,4] | 3 1 [2,3,4]"},
      {"[2,4]", "some", 1, {}, "Bool:false", "2 0 [2,4] | 4 1 [2,4]"},
      {"[]", "some", 1, {}, "Bool:false", ""},
      {"[1,2]", "each", 0, {}, "Array:[1,2]", "1 0 [1,2] | 2 1 [1,2]"},
      // Folds: (accumulator, element, position, array).
      {"[1,2,3]", "reduce", 5, {}, "Int:6", "1 2 1 [1,2,3] | 3 3 2 [1,2,3]"},
      {"[1,2,3]", "reduce", 5, {I(10)}, "Int:16", "10 1 0 [1,2,3] | 11 2 1 [1,2,3] | 13 3 2 [1,2,3]"},
      {"[\"a\",\"b\",\"c\"]",
       "reduce",
       6,
       {},
       "String:\"abc\"",
       "a b 1 [\"a\",\"b\",\"c\"] | ab c 2 [\"a\",\"b\",\"c\"]"},
      {"[\"a\",\"b\",\"c\"]",
       "reduce_right",
       6,
       {},
       "String:\"cba\"",
       "c b 1 [\"a\",\"b\",\"c\"] | cb a 0 [\"a\",\"b\",\"c\"]"},
      {"[\"a\",\"b\"]", "reduce_right", 6, {S(">")}, "String:\">ba\"", "> b 1 [\"a\",\"b\"] | >b a 0 [\"a\",\"b\"]"},
      {"[]", "reduce", 5, {I(7)}, "Int:7", ""},
      {"[]", "reduce_right", 5, {I(7)}, "Int:7", ""},
      {"[4]", "reduce", 5, {}, "Int:4", ""},
      {"[]", "reduce", 5, {}, "error:runtime: empty array reduce() must provide an initial value", ""},
      {"[]", "reduce_right", 5, {}, "error:runtime: empty array reduce_right() must provide an initial value", ""},
      {"[]", "reduce", -1, {}, "error:runtime: empty array reduce() must provide an initial value", ""},
      // An explicit Empty initial value is an initial value.
      {"[]", "reduce", 5, {E()}, "Empty:null", ""},
      // Missing callbacks answer Empty and run nothing.
      {"[1,2]", "map", -1, {}, "Array:[null,null]", ""},
      {"[1,2]", "filter", -1, {}, "Array:[]", ""},
      {"[1,2]", "every", -1, {}, "Bool:false", ""},
      {"[]", "every", -1, {}, "Bool:true", ""},
      {"[1,2]", "some", -1, {}, "Bool:false", ""},
      {"[1,2]", "find", -1, {}, "Empty:null", ""},
      {"[1,2]", "find_index", -1, {}, "Int:-1", ""},
      {"[1,2]", "flat_map", -1, {}, "Array:[null,null]", ""},
      {"[1,2]", "each", -1, {}, "Array:[1,2]", ""},
      {"[1,2]", "reduce", -1, {}, "Empty:null", ""},
      {"[1]", "reduce", -1, {}, "Int:1", ""},
  };
  for (const CallbackCase& c : cases) {
    // One VM serves the whole table because the functions belong to it, so the log must be emptied
    // or a row would also see the calls of the rows before it.
    vm.log.clear();
    const Value receiver = J(c.receiver);
    std::vector<Value> args;
    // For -1 nothing is pushed in place of the function, so the method sees an absent argument and
    // not a Null or Empty one.
    if (c.function >= 0) args.push_back(fns[static_cast<size_t>(c.function)]);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(show(vm.array(receiver, c.method, args)), c.result) << c.receiver << "." << c.method;
    EXPECT_EQ(joined(vm.log), c.calls) << c.receiver << "." << c.method;
    // The receiver is compared with a second parse and not with the row's text, because
    // serializing may write a number or spacing differently from how the row spells it.
    EXPECT_EQ(receiver.to_json(), J(c.receiver).to_json()) << c.method << " changed its receiver";
  }
}

// The table above shows null for these elements, which would fit Null as well; kinds() shows that
// they are Empty. An Int in the callback's place behaves like a missing one.
TEST(ArrayMethods, MapWithoutCallbackGivesEmptyValues) {
  FakeVm vm;
  EXPECT_EQ(kinds(*vm.array(J("[1,2]"), "map", {})), "Empty,Empty");
  EXPECT_EQ(kinds(*vm.array(J("[1,2]"), "map", {I(5)})), "Empty,Empty");
}

TEST(ArrayMethods, NonScriptCallbacksAreNotCalled) {
  // Only script and extension functions reach call_value; the fake VM fails
  // the test for anything else.
  FakeVm vm;
  // Two elements are the fewest for which sort must compare and a fold without an initial value
  // must take a step, so a method that did try to use the argument would be caught. The calls
  // still succeed, because a value that cannot be called is no error.
  for (const Value& cb : {I(5), S("f"), Value::native_function("print"), N(), J("[1]")}) {
    for (const char* m : {"each", "map", "filter", "flat_map", "find", "find_index", "find_last", "find_last_index",
                          "every", "some", "reduce", "reduce_right", "sort"})
      EXPECT_TRUE(vm.array(J("[2,1]"), m, {cb}).ok()) << m;
  }
  EXPECT_TRUE(vm.log.empty());
}

// A callback may change the array it is being run over. The elements handed out are those present
// when the method started, while the array argument is the live one, so the log shows both: old
// elements next to the array's current contents.
TEST(ArrayMethods, CallbacksSeeASnapshot) {
  FakeVm vm;
  Value a = J("[1,2,3]");
  // Writes here are made as the interpreter and the methods make them: an
  // append as it is, every other write announced first (before_write).
  // each: pushes to the array and overwrites a later element.
  const Value grow = vm.fn([](std::span<const Value> args) -> Result<Value> {
    ArrayCell& cell = args[2].as_array();
    cell.items.push_back(I(args[0].to_i64() * 10));
    if (cell.size() > 2) {
      // The announcement comes before the overwrite. Afterwards the running method still hands out
      // the 3 that stood here, as the third logged call shows, although the array already holds
      // 99.
      cell.before_write();
      cell.items[2] = I(99);
    }
    return E();
  });
  // The first call appends 10 and sets element 2 to 99, which is the array the second call logs.
  // The third call still gets 3, and the appended elements are not visited, so there are three
  // calls and three appended values.
  ASSERT_TRUE(vm.array(a, "each", {grow}).ok());
  EXPECT_EQ(joined(vm.log), "1 0 [1,2,3] | 2 1 [1,2,99,10] | 3 2 [1,2,99,10,20]");
  EXPECT_EQ(a.to_json(), "[1,2,99,10,20,30]");

  // map: a callback that clears the array still sees every element.
  vm.log.clear();
  a = J("[1,2,3]");
  const Value clear_then_double = vm.fn([](std::span<const Value> args) -> Result<Value> {
    args[2].as_array().before_write();
    args[2].as_array().items.clear();
    return I(args[0].to_i64() * 2);
  });
  EXPECT_EQ(show(vm.array(a, "map", {clear_then_double})), "Array:[2,4,6]");
  EXPECT_EQ(a.to_json(), "[]");

  // reduce: the callback shrinks the array; the fold still visits the snapshot.
  vm.log.clear();
  // The fold adds 1 + 2, 3 + 3 and 6 + 4 and so makes three calls, each removing the last element.
  // That leaves [1] in the array, while the sum of 10 still includes the 3 and 4 that were gone
  // before their turn.
  a = J("[1,2,3,4]");
  const Value pop_and_sum = vm.fn([](std::span<const Value> args) -> Result<Value> {
    // In a fold the array is the fourth argument, after the accumulator, the element and the
    // position.
    args[3].as_array().before_write();
    auto& items = args[3].as_array().items;
    if (!items.empty()) items.pop_back();
    return I(args[0].to_i64() + args[1].to_i64());
  });
  EXPECT_EQ(show(vm.array(a, "reduce", {pop_and_sum})), "Int:10");
  EXPECT_EQ(a.to_json(), "[1]");
}

// Position 1 is the middle of three elements, so it is the second call whether a method runs
// forwards or backwards. That is why one expected count of 2 fits find_last as well as each.
TEST(ArrayMethods, CallbackErrorsStopAtOnce) {
  // The callback fails at position 1, after changing the array; `result` is
  // what it answers before that, chosen so that the method goes on.
  struct StopCase {
    const char* method;
    bool result;
  };
  const StopCase cases[] = {
      {"each", true},  {"map", true},   {"filter", true},      {"flat_map", true},   {"every", true},
      {"some", false}, {"find", false}, {"find_index", false}, {"find_last", false}, {"find_last_index", false},
  };
  FakeVm vm;
  int seen = 0;
  bool result = false;
  const Value fail_at_1 = vm.fn([&](std::span<const Value> args) -> Result<Value> {
    ++seen;
    // Each of the two calls appends a 0, including the one that then fails, which gives
    // [1,2,3,0,0]: an error ends the method but takes back nothing the callback did.
    args[2].as_array().items.push_back(I(0));  // a change before the failure stays
    if (args[1].as_int() == 1) return err("thrown: boom");
    return B(result);
  });
  for (const StopCase& c : cases) {
    seen = 0;
    // The callback holds this variable by reference, so it has to be set before the call. A true
    // from some or find would end the method at the first element, before the failure is reached.
    result = c.result;
    const Value a = J("[1,2,3]");
    EXPECT_EQ(show(vm.array(a, c.method, {fail_at_1})), "error:thrown: boom") << c.method;
    EXPECT_EQ(seen, 2) << c.method;
    EXPECT_EQ(a.to_json(), "[1,2,3,0,0]") << c.method;
  }
  const Value fail = vm.failing("in fold");
  EXPECT_EQ(show(vm.array(J("[1,2]"), "reduce", {fail})), "error:thrown: in fold");
  EXPECT_EQ(show(vm.array(J("[1,2]"), "reduce_right", {fail, I(0)})), "error:thrown: in fold");
}

// ---- sort ----------------------------------------------------------------------------------------

struct SortCase {
  const char* receiver;
  int comparator;  // index into the comparators; -1: none
  // The receiver's JSON after sorting; the result is checked separately by identity, since sort
  // works in place and answers the receiver.
  std::string after;
};

// A comparator result above 0 takes the right element first; zero or less keeps the left one,
// which makes ties stable. Without a comparator the display texts are compared byte by byte: 10
// comes before 9 because "1" is less than "9", -10 comes before -2, and "é" follows "z" because
// its first byte is larger.
TEST(ArrayMethods, Sort) {
  FakeVm vm;
  // Rows select a comparator by its position here. One that answers a positive number each time
  // reverses the input: [1,2,3] merges to [2,1] and [3], and then 3 is taken before the run [2,1].
  // NaN acts the same way because it is not at most 0.
  const std::vector<Value> cmps = {
      // 0: a - b
      vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[0].to_i64() - a[1].to_i64()); }),
      // 1: b - a
      vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[1].to_i64() - a[0].to_i64()); }),
      // 2: always 0
      vm.fn([](std::span<const Value>) -> Result<Value> { return I(0); }),
      // 3: NaN puts the right element first
      vm.fn([](std::span<const Value>) -> Result<Value> { return F(std::nan("")); }),
      // 4: true reads as 1
      vm.fn([](std::span<const Value>) -> Result<Value> { return B(true); }),
      // 5: false, Null, a numeric text "-1", a non-numeric text: all at most 0
      vm.fn([](std::span<const Value>) -> Result<Value> { return B(false); }),
      vm.fn([](std::span<const Value>) -> Result<Value> { return N(); }),
      vm.fn([](std::span<const Value>) -> Result<Value> { return S("-1"); }),
      vm.fn([](std::span<const Value>) -> Result<Value> { return S("later"); }),
      // 9: a text that reads as a positive number
      vm.fn([](std::span<const Value>) -> Result<Value> { return S("1e3"); }),
      // 10: compares only the first element of pairs (stability)
      vm.fn([](std::span<const Value> a) -> Result<Value> {
        return I(a[0].as_array()[0].to_i64() - a[1].as_array()[0].to_i64());
      }),
  };
  const std::vector<SortCase> cases = {
      {"[3,1,2]", -1, "[1,2,3]"},
      {"[10,9,1]", -1, "[1,10,9]"},
      {"[-1,-10,2,-2]", -1, "[-1,-10,-2,2]"},
      {"[\"b\",\"a\"]", -1, "[\"a\",\"b\"]"},
      {"[\"ab\",\"a\",\"abc\",\"\",\"b\"]", -1, "[\"\",\"a\",\"ab\",\"abc\",\"b\"]"},
      {"[\"abcdefghZ\",\"abcdefghA\",\"abcdefgh\",\"abcdefg\"]", -1,
       "[\"abcdefg\",\"abcdefgh\",\"abcdefghA\",\"abcdefghZ\"]"},
      {"[\"\u00e9\",\"z\",\"Z\"]", -1, "[\"Z\",\"z\",\"\u00e9\"]"},
      {"[true,null,false,1.5,[2],{\"a\":1}]", -1, "[1.5,[2],false,null,true,{\"a\":1}]"},
      {"[]", -1, "[]"},
      {"[1]", 0, "[1]"},
      {"[5,3,8,1,9,2,7]", 0, "[1,2,3,5,7,8,9]"},
      {"[5,3,8,1,9,2,7]", 1, "[9,8,7,5,3,2,1]"},
      {"[10,9,1]", 0, "[1,9,10]"},
      {"[3,1,2]", 2, "[3,1,2]"},
      {"[1,2,3]", 3, "[3,2,1]"},
      {"[1,2,3]", 4, "[3,2,1]"},
      {"[3,1,2]", 5, "[3,1,2]"},
      {"[3,1,2]", 6, "[3,1,2]"},
      {"[3,1,2]", 7, "[3,1,2]"},
      {"[3,1,2]", 8, "[3,1,2]"},
      {"[1,2,3]", 9, "[3,2,1]"},
      {"[[2,\"a\"],[1,\"b\"],[2,\"c\"],[1,\"d\"]]", 10, "[[1,\"b\"],[1,\"d\"],[2,\"a\"],[2,\"c\"]]"},
  };
  for (const SortCase& c : cases) {
    const Value a = J(c.receiver);
    std::vector<Value> args;
    if (c.comparator >= 0) args.push_back(cmps[static_cast<size_t>(c.comparator)]);
    const Result<Value> r = vm.array(a, "sort", args);
    // Has to stop the test on failure, since the next line reads the value inside the result.
    ASSERT_TRUE(r.ok()) << c.receiver;
    EXPECT_EQ(r->identity(), a.identity());
    EXPECT_EQ(a.to_json(), c.after) << c.receiver << " with comparator " << c.comparator;
  }
}

// Scripts can observe which pairs are compared and in what order, so the sequence itself is part
// of what is tested, beyond the sorted result. A sort comparator gets just the two elements, with
// no position or array.
TEST(ArrayMethods, SortComparatorOrder) {
  // Bottom-up: width 1 merges (3,1) then leaves 2 alone; width 2 merges [1,3] with [2].
  FakeVm vm;
  const Value cmp = vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[0].to_i64() - a[1].to_i64()); });
  const Value a = J("[3,1,2]");
  ASSERT_TRUE(vm.array(a, "sort", {cmp}).ok());
  EXPECT_EQ(joined(vm.log), "3 1 | 1 2 | 3 2");
  vm.log.clear();
  // Width 1 turns this into the runs [3,4] and [1,2]. Width 2 then compares 3 with 1 and 3 with 2;
  // the right run is used up, so 3 and 4 are copied without another call.
  const Value b = J("[4,3,2,1]");
  ASSERT_TRUE(vm.array(b, "sort", {cmp}).ok());
  EXPECT_EQ(joined(vm.log), "4 3 | 2 1 | 3 1 | 3 2");
  EXPECT_EQ(b.to_json(), "[1,2,3,4]");
}

// The texts are "1.5", "1", "1.5", "1" and "0". After the 0, the Int 1 stays ahead of the String
// "1" and the String "1.5" ahead of the Float, because that is the order they had in the input.
TEST(ArrayMethods, SortIsStableByDisplayText) {
  // Int 1, String "1", Float 1.5 and String "1.5": equal texts keep their order.
  FakeVm vm;
  const Value a = A({S("1.5"), I(1), F(1.5), S("1"), I(0)});
  ASSERT_TRUE(vm.array(a, "sort", {}).ok());
  EXPECT_EQ(kinds(a), "Int,Int,String,String,Float");
  EXPECT_EQ(a.to_json(), "[0,1,\"1\",\"1.5\",1.5]");
  // Bytes that differ only after a zero byte, and a proper prefix with a zero.
  const Value z = A({S(std::string("a\0b", 3)), S("a"), S(std::string("a\0", 2)), S(std::string("a\0a", 3))});
  // A shorter text comes before a longer one that starts with it, and zero bytes count like any
  // others. A comparison that stopped at the first zero byte would find all four equal and leave
  // them in input order.
  ASSERT_TRUE(vm.array(z, "sort", {}).ok());
  EXPECT_EQ(z.to_json(), "[\"a\",\"a\\u0000\",\"a\\u0000a\",\"a\\u0000b\"]");
}

TEST(ArrayMethods, SortAgreesWithAStableSortOfDisplayTexts) {
  // Three inputs for the three ways of keying: Ints only (digits and sign
  // as numbers); Ints, Bools, Nulls and short texts with shared prefixes and
  // zero bytes (fixed keys); the same with a long text and a Float (texts
  // built in full).
  std::mt19937_64 rng(7);
  // At most 20 bytes with the suffix: the fixed keys hold 20.
  const char* stems[] = {"", "a", "ab", "abcdefgh", "abcdefghijklmnopqrs", "-1", "10", "\xc3\xa9"};
  // Each input has to stay within its class for its way of keying to be the one under test: a
  // single text in the first or a long one in the second would move it to another.
  enum Input { kInts, kShort, kLong };
  for (const Input input : {kInts, kShort, kLong}) {
    std::vector<Value> items;
    if (input == kInts) {
      // The edges of the range and neighbouring powers of ten, where numeric order and text order
      // part: 999999999999999999 has fewer digits than 1000000000000000000 but comes later as
      // text.
      for (int64_t x : {kMin, kMax, kMin + 1, kMax - 1, int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{10}, int64_t{-10},
                        int64_t{100}, int64_t{1000000000000000000}, int64_t{999999999999999999}})
        items.push_back(I(x));
    }
    for (int i = 0; i < 3000; ++i) {
      // The Int input draws only the first two cases. The others draw from five, and both 3 and 4
      // reach the default, so about two in five elements are texts.
      switch (input == kInts ? rng() % 2 : rng() % 5) {
        case 0:
          // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted random
          // numbers would nearly all have 18 or 19 digits.
          items.push_back(I(static_cast<int64_t>(rng()) >> (rng() % 64)));
          break;
        case 1:
          items.push_back(I(static_cast<int64_t>(rng() % 200) - 100));
          break;
        case 2:
          items.push_back(rng() % 2 ? B(rng() % 2) : N());
          break;
        default: {
          std::string t = stems[rng() % 8];
          // Appends one byte with the value 0, 1 or 2, which creates texts that differ from a stem
          // only by a trailing control byte, zero included.
          if (rng() % 3 == 0) t += std::string(1, static_cast<char>(rng() % 3));
          items.push_back(S(t));
        }
      }
    }
    if (input == kLong) {
      // With 26 bytes this text does not fit in a 20-byte key. One such element is enough to
      // change how the whole array is keyed.
      items.push_back(S("abcdefghijklmnopqrstuvwxyz"));
      items.push_back(F(0.1));
    }
    std::vector<Value> expected = items;
    // std::string compares bytes as unsigned, which gives the order the method has to produce, and
    // stable_sort keeps equal texts in input order, so there is exactly one right answer.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Value& x, const Value& y) { return x.to_string() < y.to_string(); });
    FakeVm vm;
    const Value a = A(items);
    ASSERT_TRUE(vm.array(a, "sort", {}).ok());
    ASSERT_EQ(a.as_array().size(), expected.size());
    // Same kinds and texts in the same places; equal Strings are distinct
    // cells, so their identities show that equal texts kept their order.
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(show(a.as_array()[i]), show(expected[i])) << "position " << i << " of input " << input;
      if (expected[i].is_string()) {
        ASSERT_EQ(a.as_array()[i].identity(), expected[i].identity()) << i;
      }
    }
  }
}

// A comparator that sort does not accept is ignored rather than rejected, and the elements are
// ordered by display text: "10", "9", "a", "b". This covers native, extension and bound functions
// as well as values that are no functions, and the empty log shows that none was run.
TEST(ArrayMethods, SortIgnoresComparatorsThatAreNotScriptFunctions) {
  FakeVm vm;
  for (const Value& cmp : {I(5), Value::native_function("len"), Value::extension_function("f", 0, 1),
                           Value::bound_method("len", J("[1]"), 0)}) {
    const Value a = J("[\"b\",\"a\",10,9]");
    ASSERT_TRUE(vm.array(a, "sort", {cmp}).ok());
    EXPECT_EQ(a.to_json(), "[10,9,\"a\",\"b\"]") << cmp.type_name();
  }
  EXPECT_TRUE(vm.log.empty());
}

// The third call comes after both width 1 merges have reordered their pairs, yet the array still
// reads [4,3,2,1]. The new order must therefore reach the array only once all comparisons have
// succeeded.
TEST(ArrayMethods, SortComparatorFailureKeepsOldOrder) {
  FakeVm vm;
  int calls = 0;
  const Value cmp = vm.fn([&calls](std::span<const Value> a) -> Result<Value> {
    if (++calls == 3) return err("thrown: cmp");
    return I(a[0].to_i64() - a[1].to_i64());
  });
  const Value a = J("[4,3,2,1]");
  EXPECT_EQ(show(vm.array(a, "sort", {cmp})), "error:thrown: cmp");
  EXPECT_EQ(a.to_json(), "[4,3,2,1]");

  // Changes made through the array stay after a failure and are lost after a success.
  const Value b = J("[2,1]");
  // Two elements need one comparison, so one 7 is pushed during the sort. On success the sorted
  // elements replace the contents and the 7 is gone; with the failing comparator below nothing is
  // replaced and the 7 remains.
  const Value push_then = vm.fn([&b](std::span<const Value> a) -> Result<Value> {
    b.as_array().items.push_back(I(7));
    return I(a[0].to_i64() - a[1].to_i64());
  });
  ASSERT_TRUE(vm.array(b, "sort", {push_then}).ok());
  EXPECT_EQ(b.to_json(), "[1,2]");
  const Value push_fail = vm.fn([&b](std::span<const Value>) -> Result<Value> {
    b.as_array().items.push_back(I(7));
    return err("thrown: after push");
  });
  EXPECT_EQ(show(vm.array(b, "sort", {push_fail})), "error:thrown: after push");
  EXPECT_EQ(b.to_json(), "[1,2,7]");
}

TEST(ArrayMethods, ReceiverOverwrittenByCallback) {
  // The caller's receiver and callback slots (VM registers) may be overwritten
  // while a callback runs; the method holds its own copies.
  FakeVm vm;
  // The array and the function are held only by these two slots. The first call sets both to Null,
  // so reaching the 2 and the 3 depends on handles that the method took before it called anything.
  std::vector<Value> regs = {J("[1,2,3]"), E()};
  regs[1] = vm.fn([&regs](std::span<const Value> a) -> Result<Value> {
    regs[0] = N();
    regs[1] = N();
    return I(a[0].to_i64() + 1);
  });
  // Called directly so that the argument span points into regs itself; a separate argument list
  // would keep the function alive and hide the effect.
  const Result<Value> r = array_call_method(regs[0], ArrayMethod::Map, std::span<const Value>(&regs[1], 1), vm.caller(),
                                            &FakeVm::runtime_error);
  EXPECT_EQ(show(r), "Array:[2,3,4]");
}

// After the push the array is [1, itself], so anything that walks its contents would run forever
// without a limit. Where the walk meets the array again, display and JSON write null.
TEST(ArrayMethods, PushIntoItself) {
  FakeVm vm;
  const Value a = J("[1]");
  ASSERT_TRUE(vm.array(a, "push", {a}).ok());
  EXPECT_EQ(a.as_array().size(), 2u);
  EXPECT_EQ(a.as_array()[1].identity(), a.identity());
  // Display and JSON end, cutting the cycle.
  EXPECT_EQ(a.to_string(), "[1,null]");
  // join displays each element on its own: first 1, then the array, which again shows its inner
  // occurrence as null.
  EXPECT_EQ(show(vm.array(a, "join", {S("|")})), "String:\"1|[1,null]\"");
  EXPECT_EQ(show(vm.array(a, "to_string", {S("JSON_PRETTY")})), "String:\"[\\n  1,\\n  null\\n]\"");
  // Searching finds the array itself; flat expands it once, however deep.
  EXPECT_EQ(show(vm.array(a, "index_of", {a})), "Int:1");
  EXPECT_EQ(show(vm.array(a, "contains", {a})), "Bool:true");
  const Value flat = *vm.array(a, "flat", {I(kMax)});
  // The receiver gives 1 and then its inner self, which is opened once into 1 and a reference to
  // itself. That last reference is kept as an element, which makes three.
  ASSERT_EQ(flat.as_array().size(), 3u);
  EXPECT_EQ(flat.as_array()[2].identity(), a.identity());
  EXPECT_EQ(show(vm.array(a, "flat", {I(1)})), "Array:[1,1,[1,null]]");
  const Value clone = *vm.array(a, "clone", {});
  EXPECT_EQ(clone.to_json(), "[1,null]");
  EXPECT_EQ(show(vm.array(a, "unique", {})), "Array:[1,[1,null]]");
  EXPECT_TRUE(vm.array(a, "sort", {}).ok());
  // Several self-references at once.
  ASSERT_TRUE(vm.array(a, "unshift", {a, a}).ok());
  EXPECT_EQ(a.to_json(), "[null,null,1,null]");
  // Each of the three self-references is opened once into four elements, and the plain 1 adds one
  // more: 3 * 4 + 1 = 13.
  EXPECT_EQ(vm.array(a, "flat", {I(kMax)})->as_array().size(), 13u);
  // Break the cycle so the cell is freed.
  ASSERT_TRUE(vm.array(a, "clear", {}).ok());
}

TEST(ArrayMethods, PushOwnElements) {
  // The arguments may be the array's own element storage.
  FakeVm vm;
  const Value a = J("[1,2,3]");
  auto& items = a.as_array().items;
  // With no spare capacity the push has to move the storage, and the argument span points into
  // exactly that storage. Reading an argument after the move without having kept it would read
  // freed memory.
  items.shrink_to_fit();
  const std::span<const Value> own(items.data(), items.size());
  ASSERT_TRUE(array_call_method(a, ArrayMethod::Push, own, vm.caller(), &FakeVm::runtime_error).ok());
  EXPECT_EQ(a.to_json(), "[1,2,3,1,2,3]");
  // Taken anew because the push may have moved the elements, which would leave the first span
  // dangling. The values 1, 2 and 3 now act as start, count and new element: two elements leave
  // [1,2,3,1,2,3] at position 1 and a 3 takes their place.
  const std::span<const Value> own2(a.as_array().items.data(), 3);
  ASSERT_TRUE(array_call_method(a, ArrayMethod::Splice, own2, vm.caller(), &FakeVm::runtime_error).ok());
  EXPECT_EQ(a.to_json(), "[1,3,1,2,3]");
}

// A recursive flat, or recursive freeing of the nested cells when the handles go away, would use a
// native stack frame for each of the 200000 levels and overflow the stack. Both have to work with
// their own list of pending work or a loop.
TEST(ArrayMethods, DeepNestingNeedsNoNativeStack) {
  FakeVm vm;
  Value v = I(0);
  for (int i = 0; i < 200000; ++i) v = A({v});
  const Value outer = A({v});
  const Value flat = *vm.array(outer, "flat", {I(kMax)});
  EXPECT_EQ(flat.to_json(), "[0]");
}

// While a borrow is held, the writing methods fail with a runtime error, even when called without
// arguments and with nothing to add. Reading still works, and so does a delete whose index is out
// of range, since it has nothing to write.
TEST(ArrayMethods, WritesRefusedWhileBorrowed) {
  FakeVm vm;
  const Value a = J("[1,2]");
  // Takes by hand the borrow that marks the array as being read; it must be released again, or
  // later writes to the cell would go on failing.
  ASSERT_TRUE(a.as_array().borrow.try_borrow());
  for (const char* m : {"push", "unshift", "insert", "reverse", "sort", "clear", "fill", "pop", "shift", "splice"})
    EXPECT_EQ(show(vm.array(a, m, {})), "error:runtime: array cannot be written while it is being read") << m;
  EXPECT_EQ(show(vm.array(a, "len", {})), "Int:2");
  EXPECT_EQ(show(vm.array(a, "delete", {I(5)})), "Bool:false");
  a.as_array().borrow.release();
  // The refused calls must have failed before changing anything, so the elements are the same as
  // at the start.
  EXPECT_EQ(a.to_json(), "[1,2]");
}

// The textbook bottom-up merge with a full buffer, as the model of which
// pairs the comparator sees and in what order; `decide` is the comparator.
std::vector<int64_t> model_merge_sort(std::vector<int64_t> v,
                                      const std::function<int64_t(int64_t, int64_t)>& decide) {
  const size_t n = v.size();
  std::vector<int64_t> buf(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // The limits cut runs short at the end. For n = 3 and width 1, the block at 2 has mid = hi =
      // 3, an empty right run, so its element is copied without a comparison; for width 2 the
      // block is [0,2) against [2,3).
      const size_t mid = std::min(lo + width, n), hi = std::min(mid + width, n);
      size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) buf[out++] = decide(v[i], v[j]) <= 0 ? v[i++] : v[j++];
      while (i < mid) buf[out++] = v[i++];
      while (j < hi) buf[out++] = v[j++];
    }
    // Each pass copies all n elements to buf, lone runs included, so after the swap v is complete
    // and the old v can serve as the next buffer.
    v.swap(buf);
  }
  return v;
}

// The method is run against the model with the same answers, and both the list of compared pairs
// and the final order must agree. An equal result alone would not show an extra, missing or
// swapped comparison.
TEST(ArrayMethods, SortMatchesTheMergeModelForEverySize) {
  // Sizes around powers of two exercise lone left runs and short right runs.
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 100u, 129u, 257u, 1000u}) {
    std::vector<int64_t> start(n);
    // Element = key * 1000 + position: few keys, so stability is visible.
    for (size_t i = 0; i < n; ++i) start[i] = static_cast<int64_t>(rng() % 5) * 1000 + static_cast<int64_t>(i);
    for (int variant = 0; variant < 2; ++variant) {
      // Variant 0 compares keys; variant 1 answers from a fixed random
      // sequence whatever the arguments, so every decision depends on the
      // call count alone.
      std::vector<int64_t> answers(20000);
      for (auto& a : answers) a = static_cast<int64_t>(rng() % 3) - 1;
      auto decide_at = [&](size_t k, int64_t l, int64_t r) {
        // Dividing by 1000 recovers the key, since positions stay below 1000; elements with equal
        // keys compare as 0 and must keep their order.
        return variant == 0 ? l / 1000 - r / 1000 : answers[k % answers.size()];
      };
      std::vector<std::pair<int64_t, int64_t>> want_calls;
      size_t k_model = 0;
      const std::vector<int64_t> want = model_merge_sort(start, [&](int64_t l, int64_t r) {
        want_calls.emplace_back(l, r);
        return decide_at(k_model++, l, r);
      });

      FakeVm vm;
      std::vector<std::pair<int64_t, int64_t>> got_calls;
      const Value cmp = vm.fn([&](std::span<const Value> a) -> Result<Value> {
        const int64_t l = a[0].to_i64(), r = a[1].to_i64();
        // Read before the pair is added, so the first call is number 0, just as k_model counts in
        // the model. Otherwise variant 1 would give the two sorts different answers.
        const size_t k = got_calls.size();
        got_calls.emplace_back(l, r);
        return I(decide_at(k, l, r));
      });
      std::vector<Value> items;
      for (int64_t x : start) items.push_back(I(x));
      const Value arr = A(std::move(items));
      ASSERT_TRUE(vm.array(arr, "sort", {cmp}).ok()) << n;
      EXPECT_EQ(got_calls, want_calls) << "n=" << n << " variant=" << variant;
      std::vector<int64_t> got;
      for (const Value& v : arr.as_array().items) got.push_back(v.to_i64());
      EXPECT_EQ(got, want) << "n=" << n << " variant=" << variant;
    }
  }
}

// Compares by text length, so many elements tie: "ccc" and [3] both have three characters, as do
// [1,2] and "eeeee" with five.
TEST(ArrayMethods, SortKeepsHeapElementsIntact) {
  // Strings and nested arrays are moved along cycles of the permutation;
  // each must arrive once, with its own contents.
  FakeVm vm;
  const Value cmp = vm.fn([](std::span<const Value> a) -> Result<Value> {
    return I(static_cast<int64_t>(a[0].to_string().size()) - static_cast<int64_t>(a[1].to_string().size()));
  });
  const Value a = J(R"(["ccc",[1,2],"a","dddd",[],"bb","eeeee",[3],"ff","g"])");
  // Copies the handles before the sort, while the elements are still in input order.
  std::vector<Value> want = a.as_array().items;
  std::stable_sort(want.begin(), want.end(),
                   [](const Value& l, const Value& r) { return l.to_string().size() < r.to_string().size(); });
  ASSERT_TRUE(vm.array(a, "sort", {cmp}).ok());
  EXPECT_EQ(a.to_json(), A(want).to_json());
  // Makes sure the input was not already in order, in which case a sort that moved nothing would
  // pass as well.
  EXPECT_NE(a.to_json(), J(R"(["ccc",[1,2],"a","dddd",[],"bb","eeeee",[3],"ff","g"])").to_json());
}

// Each kind of write is tried at the first, the middle and the last comparison, since the sort is
// in a different state at each. The expected pairs and order come from the model run on the
// untouched elements.
TEST(ArrayMethods, SortComparatorWritesDoNotChangeWhatIsSorted) {
  // Whatever the comparator does to the array, at whichever call, it is
  // handed the elements as they were and their sorted order is the result.
  struct Write {
    const char* method;
    std::vector<Value> args;
  };
  const std::vector<Write> writes = {
      {"push", {I(-1)}},   {"unshift", {I(-2)}}, {"insert", {I(3), I(-3)}}, {"reverse", {}},
      {"sort", {}},        {"clear", {}},        {"fill", {I(0)}},          {"pop", {}},
      {"shift", {}},       {"delete", {I(0)}},   {"remove_at", {I(-1)}},    {"splice", {I(1), I(30)}},
      {"index", {I(0)}},
  };
  std::mt19937 rng(11);
  std::vector<int64_t> start(37);
  // Keys 0 to 6 times 100 plus the position, which stays below 37, so ties are frequent and each
  // element can still be told apart.
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<int64_t>(rng() % 7) * 100 + static_cast<int64_t>(i);
  auto decide = [](int64_t l, int64_t r) { return l / 100 - r / 100; };
  std::vector<std::pair<int64_t, int64_t>> want_calls;
  const std::vector<int64_t> want = model_merge_sort(start, [&](int64_t l, int64_t r) {
    want_calls.emplace_back(l, r);
    return decide(l, r);
  });
  for (const Write& w : writes) {
    for (size_t at : {size_t{0}, want_calls.size() / 2, want_calls.size() - 1}) {
      FakeVm vm;
      std::vector<Value> items;
      for (int64_t x : start) items.push_back(I(x));
      const Value arr = A(std::move(items));
      std::vector<std::pair<int64_t, int64_t>> got_calls;
      const Value cmp = vm.fn([&](std::span<const Value> a) -> Result<Value> {
        if (got_calls.size() == at) {
          // "index" is a marker of this test for a direct element store, not the name of a method
          // that is called.
          if (std::string_view(w.method) == "index") {
            // An element write as the interpreter makes it.
            ArrayCell& cell = arr.as_array();
            cell.before_write();
            cell.items[0] = S("written");
          } else {
            // Runs a method on the array from within its own sort, including a second sort, and
            // must succeed: a sort in progress does not lock the array against writes.
            EXPECT_TRUE(vm.array(arr, w.method, w.args).ok()) << w.method;
          }
        }
        // The arguments are read after the write, so they must remain whole even if the write
        // dropped the array's own elements.
        got_calls.emplace_back(a[0].to_i64(), a[1].to_i64());
        return I(decide(a[0].to_i64(), a[1].to_i64()));
      });
      ASSERT_TRUE(vm.array(arr, "sort", {cmp}).ok()) << w.method;
      EXPECT_EQ(got_calls, want_calls) << w.method << " at call " << at;
      std::vector<int64_t> got;
      // The element written by "index" is a String, so it would appear as -999 and fail the
      // comparison instead of being converted.
      for (const Value& v : arr.as_array().items) got.push_back(v.is_int() ? v.as_int() : -999);
      EXPECT_EQ(got, want) << w.method << " at call " << at;
    }
  }
}

// Width 1 compares 3 with 1 and 2 with 5 and leaves 4 alone; width 2 compares 1 with 2 and then 3
// with 2, which is the fourth call and fails. The fill made during the first call has replaced the
// elements from position 2 on and is still there afterwards.
TEST(ArrayMethods, SortComparatorWriteThenFailureKeepsTheWrite) {
  FakeVm vm;
  const Value a = J("[3,1,2,5,4]");
  int calls = 0;
  const Value cmp = vm.fn([&](std::span<const Value> args) -> Result<Value> {
    if (++calls == 1) {
      EXPECT_TRUE(vm.array(a, "fill", {I(8), I(2)}).ok());
    }
    if (calls == 4) return err("thrown: late");
    return I(args[0].to_i64() - args[1].to_i64());
  });
  EXPECT_EQ(show(vm.array(a, "sort", {cmp})), "error:thrown: late");
  EXPECT_EQ(a.to_json(), "[3,1,8,8,8]");
  // The array is not watched any more: a later sort sees the written elements.
  ASSERT_TRUE(vm.array(a, "sort", {vm.fn([](std::span<const Value> args) -> Result<Value> {
                         return I(args[0].to_i64() - args[1].to_i64());
                       })})
                  .ok());
  EXPECT_EQ(a.to_json(), "[1,3,8,8,8]");
}

// The growth of a large array's storage moves every element once: counts
// of shared payloads stay as they were, an element pushed from the array
// itself arrives whole, and the storage at least doubles.
TEST(ArrayStorage, LargeGrowthKeepsElementsAndCounts) {
  const Value text = Value::string("held");
  const Value inner = Value::array({Value::integer(1)});
  Value a = Value::array({});
  constexpr size_t kN = 200000;  // storage well past a mebibyte
  // Even positions get the array and odd ones the text, so each is held kN / 2 times besides the
  // local handle.
  for (size_t i = 0; i < kN; ++i) ASSERT_TRUE(array_push_one(a, i % 2 ? text : inner));
  std::vector<Value>& items = a.as_array().items;
  EXPECT_EQ(text.text_cell().ref_count(), 1 + kN / 2);
  EXPECT_EQ(inner.as_array().ref_count(), 1 + kN / 2);
  // Fill to the brim, then push an element of the array itself.
  while (items.size() < items.capacity()) ASSERT_TRUE(array_push_one(a, text));
  const size_t full = items.size();
  const uint32_t before = text.text_cell().ref_count();
  // The argument refers to an element inside the storage that is about to move, since the array is
  // full. That element is the text either way: the filling loop pushes only text, and without it
  // the last position, 199999, is odd.
  ASSERT_TRUE(array_push_one(a, items[full - 1]));
  EXPECT_GE(items.capacity(), 2 * full);
  EXPECT_EQ(items.size(), full + 1);
  EXPECT_EQ(items[full].identity(), text.identity());
  EXPECT_EQ(text.text_cell().ref_count(), before + 1);
  EXPECT_EQ(items[0].identity(), inner.identity());
  // Growth by index, as a write past the end does it: the elements stay.
  array_make_room(items, 3 * full);
  items.resize(3 * full);
  EXPECT_EQ(items[1].identity(), text.identity());
  EXPECT_EQ(items[full].identity(), text.identity());
  EXPECT_TRUE(items[3 * full - 1].is_empty());
  EXPECT_EQ(text.text_cell().ref_count(), before + 1);
  // Drops the only handle to the array, which frees its elements, so items must not be used after
  // this line. Counts back at 1 show that no move left a handle behind or released one twice.
  a = Value();
  EXPECT_EQ(text.text_cell().ref_count(), 1u);
  EXPECT_EQ(inner.as_array().ref_count(), 1u);
}

// The position is stored below the key, as key * 100000 + position, which works because 70000
// positions fit under 100000. Elements with equal keys therefore stay distinguishable, and a lost
// or doubled one would show.
TEST(ArrayMethods, SortOfALargeArrayIsStableAndComplete) {
  // Past 64K elements the positions live in mapped scratch blocks.
  constexpr size_t kN = 70000;
  FakeVm vm;
  std::mt19937 rng(5);
  std::vector<int64_t> start(kN);
  for (size_t i = 0; i < kN; ++i) start[i] = static_cast<int64_t>(rng() % 1000) * 100000 + static_cast<int64_t>(i);
  size_t calls = 0;
  const Value cmp = vm.fn([&](std::span<const Value> a) -> Result<Value> {
    ++calls;
    return I(a[0].as_int() / 100000 - a[1].as_int() / 100000);
  });
  std::vector<Value> items;
  for (int64_t x : start) items.push_back(I(x));
  const Value arr = A(std::move(items));
  ASSERT_TRUE(vm.array(arr, "sort", {cmp}).ok());
  std::vector<int64_t> want = start;
  std::stable_sort(want.begin(), want.end(), [](int64_t l, int64_t r) { return l / 100000 < r / 100000; });
  std::vector<int64_t> got;
  for (const Value& v : arr.as_array().items) got.push_back(v.as_int());
  EXPECT_EQ(got, want);
  // A merge sort of this many shuffled elements needs many comparisons per element, so a count
  // above kN confirms that the comparator did the ordering.
  EXPECT_GT(calls, kN);
}

}  // namespace
}  // namespace qx
