// Deep copy, the cycle check and the size estimate.
#include <gtest/gtest.h>

#include <limits>

#include "value/value.h"

namespace qx {
namespace {

Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMap m;
  for (const auto& [k, v] : members) m.insert(k, v);
  return Value::object_from_map(std::move(m));
}

// arr holds the same object twice. The clone turns that into two separate objects, so a write to
// the first shows up neither in the second nor in inner.
TEST(DeepClone, CopiesAreIndependent) {
  Value inner = obj({{"x", Value::integer(1)}});
  Value arr = Value::array({inner, inner, Value::string("s")});
  Value copy = arr.deep_clone();
  EXPECT_EQ(copy.to_json(), arr.to_json());
  const auto& items = copy.as_array().items;
  EXPECT_NE(items[0].identity(), inner.identity());
  EXPECT_NE(items[0].identity(), items[1].identity());  // no visited set: two distinct objects
  items[0].as_object().insert("x", Value::integer(9));
  EXPECT_EQ(inner.as_object().find("x")->as_int(), 1);
  EXPECT_EQ(items[1].as_object().find("x")->as_int(), 1);
}

// A deep copy duplicates only some kinds: the array field gets a new cell, while the bytes and the
// class are the same cells as before. Field order and public flags must survive, as the checks go
// by position.
TEST(DeepClone, InstancesKeepClassAndFlagsSharedKindsStayShared) {
  auto cell = make_rc<InstanceCell>();
  cell->class_name = "P";
  Value bytes = Value::bytes({1});
  auto def = make_rc<ClassDef>("K", FieldMap{});
  cell->fields.insert("pub", Member{Value::array({}), true});
  cell->fields.insert("priv", Member{bytes, false});
  cell->fields.insert("cls", Member{Value::class_value(def), true});
  Value v = Value::instance(cell);
  Value c = v.deep_clone();
  const InstanceCell& ci = c.as_instance();
  EXPECT_NE(&ci, cell.get());
  EXPECT_EQ(ci.class_name, "P");
  ASSERT_EQ(ci.fields.size(), 3u);
  EXPECT_TRUE(ci.fields.entry_at(0).value.is_public);
  EXPECT_FALSE(ci.fields.entry_at(1).value.is_public);
  // The first value is the map entry's Member, the second the Value inside that Member.
  EXPECT_NE(ci.fields.entry_at(0).value.value.identity(), cell->fields.entry_at(0).value.value.identity());
  EXPECT_EQ(ci.fields.entry_at(1).value.value.identity(), bytes.identity());
  EXPECT_EQ(ci.fields.entry_at(2).value.value.identity(), def.get());
}

TEST(DeepClone, IteratorPairsAreCopiedOtherStatesAsTheyAre) {
  IterPairs pairs;
  Value elem = Value::array({Value::integer(1)});
  pairs.items.emplace_back(Value::integer(0), elem);
  pairs.next = 1;
  Value it = Value::iterator(make_rc<IteratorCell>(IteratorState(std::move(pairs))));
  Value c = it.deep_clone();
  EXPECT_NE(c.identity(), it.identity());
  const auto& cp = std::get<IterPairs>(c.as_iterator().state);
  EXPECT_EQ(cp.next, 1u);
  ASSERT_EQ(cp.items.size(), 1u);
  EXPECT_EQ(cp.items[0].first.as_int(), 0);
  EXPECT_NE(cp.items[0].second.identity(), elem.identity());
  EXPECT_EQ(cp.items[0].second.to_json(), "[1]");

  Value bytes = Value::bytes({1, 2, 3});
  // The clone gets an iterator cell of its own, so it advances alone from position 2, but both go
  // on reading the same bytes cell.
  Value bit = Value::iterator(make_rc<IteratorCell>(IteratorState(IterBytes{bytes.bytes_cell(), 2})));
  Value bc = bit.deep_clone();
  EXPECT_NE(bc.identity(), bit.identity());
  EXPECT_EQ(std::get<IterBytes>(bc.as_iterator().state).bytes.get(), bytes.identity());
  EXPECT_EQ(std::get<IterBytes>(bc.as_iterator().state).next, 2u);
}

TEST(DeepClone, ArraySnapshotIteratorCopiesValuesAndPosition) {
  Value elem = Value::array({Value::integer(7)});
  Value array = Value::array({Value::integer(3), elem});
  Value it = Value::iterator(make_rc<IteratorCell>(std::in_place_type<IterValues>, array.array_cell()));
  std::get<IterValues>(it.as_iterator().state).next = 1;
  Value c = it.deep_clone();
  EXPECT_NE(c.identity(), it.identity());
  const auto& cp = std::get<IterValues>(c.as_iterator().state);
  EXPECT_EQ(cp.next, 1u);
  ASSERT_EQ(cp.size(), 2u);
  EXPECT_EQ(cp.at(0).as_int(), 3);
  EXPECT_NE(cp.at(1).identity(), elem.identity());
  EXPECT_EQ(cp.at(1).to_json(), "[7]");
  // The copy holds its own elements: a write to the array changes neither.
  array.as_array().before_write();
  array.as_array().items.clear();
  EXPECT_EQ(cp.at(1).to_json(), "[7]");
  // The original iterator saved its elements at before_write, and that copy is shallow: it still
  // holds elem itself, while the clone holds a duplicate.
  EXPECT_EQ(std::get<IterValues>(it.as_iterator().state).at(1).identity(), elem.identity());

  // Reached through the snapshot, and sized like the pairs it replaces.
  EXPECT_TRUE(it.reaches(elem));
  EXPECT_FALSE(it.reaches(Value::array({})));
  IterPairs pairs;
  pairs.items.reserve(2);
  pairs.items.emplace_back(Value::integer(0), Value::integer(3));
  pairs.items.emplace_back(Value::integer(1), elem);
  Value as_pairs = Value::iterator(make_rc<IteratorCell>(IteratorState(std::move(pairs))));
  // Each walk needs its own set, because both iterators hold elem and a shared set would count it
  // for the first one only.
  VisitedSets a, b;
  EXPECT_EQ(it.estimated_size_rec(a), as_pairs.estimated_size_rec(b));
  // Estimating it again with the used set would give 0, as the iterator is already marked visited;
  // the argument resets a first.
  EXPECT_GT(it.estimated_size_rec(a = VisitedSets{}), 0u);
}

TEST(DeepClone, CyclesBecomeNullAndDeepGraphsNeedNoStack) {
  Value a = Value::array({Value::integer(1)});
  // The array contains an object that points back to the array. The clone puts null where a value
  // leads back to one of its own ancestors, whereas a value that merely occurs twice is copied
  // twice.
  a.as_array().items.push_back(obj({{"back", a}}));
  Value c = a.deep_clone();
  EXPECT_EQ(c.to_json(), R"([1,{"back":null}])");
  // Breaks the cycle by hand, since reference counts alone would never free two cells that hold
  // each other.
  a.as_array().items.clear();

  Value deep = Value::integer(0);
  for (int i = 0; i < 100000; ++i) deep = (i % 2) ? Value::array({std::move(deep)}) : obj({{"k", deep}});
  Value copy = deep.deep_clone();
  EXPECT_NE(copy.identity(), deep.identity());
  EXPECT_EQ(copy.to_json().size(), deep.to_json().size());
}

// Builds one chain outward from target: object, closure variable, class member, instance field,
// iterator pair and two bound receivers. Each link holds the one before, so each case adds one
// more kind of edge to follow.
TEST(Reaches, ContainersAndCaptures) {
  Value target = Value::array({});
  Value holder = obj({{"t", target}});
  auto var = make_rc<VarCell>(holder);
  auto closure = make_rc<ClosureCell>();
  // A capture slot may be null, and the walk has to step over it to reach the next one.
  closure->captures.push_back(nullptr);
  closure->captures.push_back(var);
  Value fn = Value::closure(closure);
  auto def = make_rc<ClassDef>("C", FieldMap{});
  def->members.insert("m", Member{fn, true});
  Value cls = Value::class_value(def);
  auto inst = make_rc<InstanceCell>();
  inst->fields.insert("hidden", Member{cls, false});
  Value instance = Value::instance(inst);
  IterPairs pairs;
  pairs.items.emplace_back(Value::integer(0), instance);
  Value iter = Value::iterator(make_rc<IteratorCell>(IteratorState(std::move(pairs))));
  Value bound = Value::bound_method("m", Value::bound_method("n", iter, 0), 0);

  const struct {
    Value from;
    bool expect;
    const char* what;
  } cases[] = {
      {target, true, "itself"},
      {holder, true, "object member"},
      {fn, true, "closure capture"},
      {cls, true, "class member"},
      {instance, true, "private field"},
      {iter, true, "iterator pair"},
      {bound, true, "bound receiver chain"},
      {Value::array({}), false, "unrelated"},
      {Value::program_function(nullptr, 1), false, "function captures nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.from.reaches(target), c.expect) << c.what;
  EXPECT_TRUE(bound.reaches(cls));
  EXPECT_TRUE(bound.reaches(iter));
  EXPECT_TRUE(bound.reaches(instance));
  EXPECT_FALSE(target.reaches(holder));
  // Not a container target: false without a walk.
  Value s = Value::string("x");
  // An array reaches itself, as the first case shows, but a text does not, even when both sides
  // are the same cell.
  EXPECT_FALSE(s.reaches(s));
  EXPECT_FALSE(holder.reaches(Value::bytes({})));
  // A deep copy does not reach the original.
  EXPECT_FALSE(holder.deep_clone().reaches(target));
}

TEST(Reaches, EndsOnCyclesAndDeepGraphs) {
  Value a = Value::array({});
  a.as_array().items.push_back(a);
  Value other = Value::array({});
  EXPECT_FALSE(a.reaches(other));
  EXPECT_TRUE(a.reaches(a));
  // The array holds itself, so without this its count would never fall to zero.
  a.as_array().items.clear();

  Value leaf = Value::array({});
  Value deep = leaf;
  for (int i = 0; i < 100000; ++i) deep = Value::array({std::move(deep)});
  EXPECT_TRUE(deep.reaches(leaf));
}

TEST(EstimatedSize, Table) {
  VisitedSets fresh;
  EXPECT_EQ(Value::string("0123456789").estimated_size_rec(fresh), 10u);
  EXPECT_EQ(Value::array({}).estimated_size_rec(fresh), 0u);
  EXPECT_EQ(Value::bytes({1, 2, 3}).estimated_size_rec(fresh), 3u);
  EXPECT_EQ(Value::native_function("print").estimated_size_rec(fresh), 5u);
  EXPECT_EQ(Value::regex("ab", "g", nullptr).estimated_size_rec(fresh), 3u);
  EXPECT_EQ(Value::integer(5).estimated_size_rec(fresh), 0u);
  // The method name counts along with the receiver: 4 bytes for push and 3 for abc.
  EXPECT_EQ(Value::bound_method("push", Value::string("abc"), 0).estimated_size_rec(fresh), 7u);

  std::vector<Value> items;
  items.reserve(2);
  items.push_back(Value::string("ab"));
  Value arr = Value::array(std::move(items));
  VisitedSets v1;
  // Counts reserved slots, not used ones: 288 for each of the two, plus 2 bytes of text, is 578,
  // although only one element is present.
  EXPECT_EQ(arr.estimated_size_rec(v1), 288u * 2 + 2);
  EXPECT_EQ(arr.estimated_size_rec(v1), 0u);  // already visited

  ObjectMap m;
  m.reserve(4);
  m.insert("key", Value::string("v"));
  VisitedSets v2;
  // Four reserved entries of 312, 3 bytes of key and 1 of text make 1252.
  EXPECT_EQ(Value::object_from_map(std::move(m)).estimated_size_rec(v2), 312u * 4 + 3 + 1);

  // A repeated cell counts once per walk.
  Value shared = Value::string("xyz");
  Value inner = Value::array({shared});
  VisitedSets v3;
  const uint64_t once = inner.estimated_size_rec(v3);
  VisitedSets v4;
  Value pair = Value::array({inner, inner});
  // The second inner adds nothing, so its size appears once next to the slots of pair. The
  // capacity is read back because it is not set here.
  EXPECT_EQ(pair.estimated_size_rec(v4), 288u * pair.as_array().items.capacity() + once);
}

TEST(EstimatedSize, ClosuresUseTheChunkHookAndSaturate) {
  // The hook is global, so it is put back at the end for the tests that follow. An ASSERT in
  // between could return early and leave the replacement in place.
  auto saved = value_hooks().chunk_estimated_size;
  value_hooks().chunk_estimated_size = [](const RcObject&) -> uint64_t { return 1000; };
  auto program = make_rc<RcObject>();
  auto closure = make_rc<ClosureCell>();
  closure->program = program;
  auto var = make_rc<VarCell>(Value::string("abcd"));
  // var is listed twice but counted once, and the null adds nothing: 1000 for the program, 288 for
  // the variable and 4 for its text.
  closure->captures = {var, var, nullptr};
  VisitedSets v;
  EXPECT_EQ(Value::closure(closure).estimated_size_rec(v), 1000u + 288 + 4);
  VisitedSets v2;
  EXPECT_EQ(Value::program_function(program, 0).estimated_size_rec(v2), 1000u);
  value_hooks().chunk_estimated_size = [](const RcObject&) -> uint64_t {
    return std::numeric_limits<uint64_t>::max() - 1;
  };
  VisitedSets v3;
  // The program alone is 1 below the maximum, so adding the array's slots would wrap round to a
  // small number; the sum must stop at the maximum instead.
  Value big = Value::array({Value::program_function(program, 0), Value::program_function(program, 1)});
  EXPECT_EQ(big.estimated_size_rec(v3), std::numeric_limits<uint64_t>::max());
  value_hooks().chunk_estimated_size = saved;
}

}  // namespace
}  // namespace qx
