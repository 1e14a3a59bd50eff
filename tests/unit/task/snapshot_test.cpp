/*
 * Checks the deep copies that carry values and function bytecode from one thread to another. A
 * source value or chunk is turned into a snapshot, which can fail with a message, and the snapshot
 * is then restored into new objects that share no container with the source. The helpers build
 * sample inputs and compare contents structurally. The tests cover fidelity, size and depth
 * limits, cycles, refused kinds, and use on a second thread.
 */
#include "task/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bytecode/chunk.h"
#include "task/task_state.h"
#include "value/value.h"

namespace qx {
namespace {

Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
  ObjectMap m;
  for (const auto& [k, v] : entries) m.insert(k, v);
  return Value::object_from_map(std::move(m));
}

// `levels` containers around an Int, alternating arrays and objects.
Value nested(uint32_t levels) {
  // The innermost container is an array, so nested(2) is {"k":[7]}; the Int inside adds no level.
  Value v = Value::integer(7);
  for (uint32_t i = 0; i < levels; ++i) v = i % 2 ? obj({{"k", v}}) : Value::array({v});
  return v;
}

// Same kinds and contents all the way down, keys in the same order
// (Value::strict_equals compares containers by identity).
bool same_value(const Value& a, const Value& b) {
  // Compares by recursion with no guard against cycles, so it must be given acyclic values only.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
    case Kind::Empty: return true;
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Kind::Array: {
      if (a.as_array().size() != b.as_array().size()) return false;
      for (size_t i = 0; i < a.as_array().size(); ++i)
        if (!same_value(a.as_array()[i], b.as_array()[i])) return false;
      return true;
    }
    case Kind::Object: {
      const ObjectMap& x = a.as_object();
      const ObjectMap& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Goes by position, not by key lookup, so equal entries in another order count as a
      // difference.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x.entry_at(i).key != y.entry_at(i).key || !same_value(x.entry_at(i).value, y.entry_at(i).value))
          return false;
      }
      return true;
    }
    // A kind without a comparison above never matches, so a new kind makes a test fail instead of
    // passing unchecked.
    default: return false;
  }
}

std::string snapshot_error(const Value& v) {
  auto s = snapshot_value(v);
  return s.ok() ? std::string("(no error)") : s.error();
}

TEST(TaskSnapshot, RoundTripKeepsKindsContentsAndKeyOrder) {
  // Chosen for what a careless copy would lose: the smallest 64-bit integer, a string with a zero
  // byte inside (hence the explicit length of 5), empty containers, and keys that are not in
  // sorted order.
  const Value values[] = {
      Value::null(),
      Value::empty(),
      Value::integer(-9223372036854775807LL - 1),
      Value::floating(-0.5),
      Value::boolean(true),
      Value::string(std::string("a\0b\xC3\xA9", 5)),
      Value::bytes({0, 255, 10}),
      Value::array({Value::integer(1), Value::string("two"), Value::array({}), obj({})}),
      obj({{"zeta", Value::integer(1)}, {"alpha", Value::null()}, {"mid", obj({{"b", Value::integer(2)}, {"a", Value::integer(3)}})}}),
  };
  for (const Value& v : values) {
    auto s = snapshot_value(v);
    ASSERT_TRUE(s.ok()) << v.type_name() << ": " << s.error();
    const Value back = restore_value(*s);
    EXPECT_TRUE(same_value(back, v)) << v.to_json() << " vs " << back.to_json();
    // Where a value has an identity, the restored one must be a different object, not another
    // handle to the source.
    if (v.identity()) {
      EXPECT_NE(back.identity(), v.identity());
    }
  }
}

TEST(TaskSnapshot, RestoreBuildsFreshContainers) {
  const Value shared = Value::array({Value::integer(1)});
  // One array reached twice: the copy does not keep the sharing, so the restored slots hold two
  // separate arrays.
  const Value outer = Value::array({shared, shared});
  auto s = snapshot_value(outer);
  ASSERT_TRUE(s.ok()) << s.error();
  const Value back = restore_value(*s);
  const Value first = back.as_array()[0];
  const Value second = back.as_array()[1];
  EXPECT_NE(first.identity(), second.identity());
  EXPECT_NE(first.identity(), shared.identity());
  // Writing to one restored array must change neither its sibling nor the source; both keep their
  // single element.
  first.as_array().items.push_back(Value::integer(2));
  EXPECT_EQ(second.as_array().size(), 1u);
  EXPECT_EQ(shared.as_array().size(), 1u);
}

TEST(TaskSnapshot, LimitsAtTheirEdges) {
  struct Row {
    const char* what;
    Value value;
    const char* error;  // null: accepted
  };
  // The array counts as a value too: 99999 integers make exactly 100000 values, while 100000
  // integers make 100001 and go over.
  std::vector<Value> ints_99999(99999, Value::integer(1));
  std::vector<Value> ints_100000(100000, Value::integer(1));
  const std::string mib16(16777216, 'x');
  // Strings, byte arrays and keys draw on one budget of 16777216 bytes for the whole value. Two
  // halves of 8388608 fill it exactly and pass; a full string under the one-letter key "k" is one
  // byte too many.
  const Row rows[] = {
      {"128 levels", nested(128), nullptr},
      {"129 levels", nested(129), "The task snapshot recursion depth exceeds 128"},
      {"99999 ints", Value::array(ints_99999), nullptr},
      {"100000 ints", Value::array(ints_100000), "The number of task snapshot values exceeds 100000"},
      {"16 MiB string", Value::string(mib16), nullptr},
      {"16 MiB + 1 string", Value::string(mib16 + "y"), "Task snapshot string data exceeds 16777216 bytes"},
      {"16 MiB bytes + 1", Value::array({Value::bytes(std::vector<uint8_t>(16777216, 1)), Value::string("z")}),
       "Task snapshot string data exceeds 16777216 bytes"},
      // Object keys count as text too.
      {"16 MiB string + key", obj({{"k", Value::string(mib16)}}), "Task snapshot string data exceeds 16777216 bytes"},
      {"two halves", Value::array({Value::string(mib16.substr(0, 8388608)), Value::string(mib16.substr(0, 8388608))}),
       nullptr},
  };
  for (const Row& r : rows) {
    auto s = snapshot_value(r.value);
    if (r.error) {
      ASSERT_FALSE(s.ok()) << r.what;
      EXPECT_EQ(s.error(), r.error) << r.what;
    } else {
      EXPECT_TRUE(s.ok()) << r.what << ": " << s.error();
    }
  }
}

TEST(TaskSnapshot, CyclesAreRefusedButSiblingsAreNot) {
  const Value arr = Value::array({Value::integer(1)});
  // Copies of a Value share the container, so this push through a const handle puts `arr` inside
  // itself.
  arr.as_array().items.push_back(Value::array({arr}));  // arr -> [arr]
  EXPECT_EQ(snapshot_error(arr), "Task snapshots do not support circular array references");

  const Value o = obj({});
  o.as_object().insert("inner", obj({{"back", o}}));
  EXPECT_EQ(snapshot_error(o), "Task snapshots do not support circular object references");
  // The message names the kind of the container that is met again, not the outermost one: the
  // array around `o` is no part of the cycle.
  EXPECT_EQ(snapshot_error(Value::array({o})), "Task snapshots do not support circular object references");

  // Break the cycles so the values can be freed.
  arr.as_array().items.clear();
  o.as_object().clear();

  // The same object is reached three times, but never from inside itself. Repetition alone must
  // not be taken for a cycle, so the check has to concern the enclosing containers and not
  // everything visited.
  const Value leaf = obj({{"x", Value::integer(1)}});
  EXPECT_TRUE(snapshot_value(Value::array({leaf, obj({{"again", leaf}}), leaf})).ok());
}

TEST(TaskSnapshot, OtherKindsAreRefusedByTypeName) {
  const Value values[] = {
      Value::instance(make_rc<InstanceCell>("Point", FieldMap{})),
      Value::function_ref(0),
      Value::program_function(Chunk::create(), 0),
      task_value(TaskState::create()),
      Value::timer(make_rc<TimerState>(1)),
      Value::date(0, 0, 0),
      Value::base64("aGk="),
      Value::native_function("print"),
      Value::module(Kind::Math),
  };
  for (const Value& v : values) {
    // The expected text is built from type_name, so the message must use the same name that the
    // value reports for itself.
    EXPECT_EQ(snapshot_error(v), "Task snapshots do not support values of type `" + std::string(v.type_name()) + "`");
    // Nested: the first failure ends the whole copy.
    EXPECT_EQ(snapshot_error(Value::array({Value::integer(1), obj({{"k", v}})})),
              "Task snapshots do not support values of type `" + std::string(v.type_name()) + "`");
  }
}

// A program with one function whose parameter has a constant array default,
// and a nested function inside that.
Rc<Chunk> sample_program() {
  // The innermost chunk sets few fields, so the round trip also covers fields left at their
  // defaults. The tests that spoil this program rely on its shape: functions[0] has two parameters
  // and holds one nested function.
  Rc<Chunk> inner = Chunk::create();
  inner->source_path = "/s/main.qx";
  inner->constants = {Value::string("inner"), Value::array({Value::integer(1), Value::integer(2)})};
  inner->symbols.intern("p");
  inner->symbols.intern("q");
  // One instruction is pushed with a source position and the next without, so both forms must
  // survive the copy.
  inner->push(Instr::load_const(0, 1), "/s/main.qx", 3, 5);
  inner->push(Instr::return_(0));
  inner->register_count = 2;
  inner->mark_declared(1);

  Rc<Chunk> deeper = Chunk::create();
  deeper->constants = {Value::floating(1.5)};
  deeper->push(Instr::return_empty());
  inner->functions.push_back(FunctionEntry{"", {}, deeper});

  Rc<Chunk> top = Chunk::create();
  top->source_path = "/s/main.qx";
  top->base_dir = "/s";
  top->constants = {Value::integer(42), Value::string("text"), obj({{"b", Value::null()}, {"a", Value::boolean(false)}})};
  top->symbols.intern("f");
  top->symbols.intern("g");
  const uint32_t words[] = {1, 2, 3};
  const ListRef list = top->add_list(words);
  top->push(Instr::call(list, 0, 1), "/s/main.qx", 1, 1);
  // Its position names another file than the chunk's own source_path, so the copy must keep the
  // file of each span.
  top->push(Instr::load_function(2, 0), "/s/other.qx", 2, 9);
  top->push(Instr::return_empty());
  top->register_count = 4;
  top->mark_declared(0);
  FunctionEntry f;
  f.name = "f";
  // One parameter has a default and the other has none; the default is a container, which the
  // identity check in expect_same_chunk needs.
  f.params = {Param{Value::array({Value::string("d")}), 0}, Param{std::nullopt, 1}};
  f.chunk = inner;
  top->functions.push_back(std::move(f));
  return top;
}

// An ASSERT leaves just the current call, so after a mismatch in a nested chunk the outer
// comparison goes on. Sizes are asserted before the loops because the loops index both sides with
// the same counter.
void expect_same_chunk(const Chunk& a, const Chunk& b) {
  EXPECT_EQ(a.source_path, b.source_path);
  EXPECT_EQ(a.base_dir, b.base_dir);
  ASSERT_EQ(a.constants.size(), b.constants.size());
  for (size_t i = 0; i < a.constants.size(); ++i) {
    EXPECT_TRUE(same_value(a.constants[i], b.constants[i])) << i;
  }
  EXPECT_EQ(a.symbols.names, b.symbols.names);
  // Equal name lists are not enough: the restored table must also find each name at its old index.
  for (uint32_t i = 0; i < b.symbols.size(); ++i) EXPECT_EQ(b.symbols.index_of(b.symbols.name(i)), i);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.lists, b.lists);
  ASSERT_EQ(a.spans.size(), b.spans.size());
  for (size_t i = 0; i < a.spans.size(); ++i) EXPECT_EQ(a.span(i), b.span(i)) << i;
  EXPECT_EQ(a.span_files, b.span_files);
  EXPECT_EQ(a.declared, b.declared);
  EXPECT_EQ(a.register_count, b.register_count);
  ASSERT_EQ(a.functions.size(), b.functions.size());
  for (size_t i = 0; i < a.functions.size(); ++i) {
    const FunctionEntry& fa = a.functions[i];
    const FunctionEntry& fb = b.functions[i];
    EXPECT_EQ(fa.name, fb.name);
    ASSERT_EQ(fa.params.size(), fb.params.size());
    for (size_t p = 0; p < fa.params.size(); ++p) {
      EXPECT_EQ(fa.params[p].symbol, fb.params[p].symbol);
      ASSERT_EQ(fa.params[p].default_.has_value(), fb.params[p].default_.has_value());
      if (fa.params[p].default_) {
        EXPECT_TRUE(same_value(*fa.params[p].default_, *fb.params[p].default_));
        // A fresh container: the task never shares the caller's default.
        EXPECT_NE(fa.params[p].default_->identity(), fb.params[p].default_->identity());
      }
    }
    ASSERT_EQ(fa.chunk == nullptr, fb.chunk == nullptr);
    if (fa.chunk) {
      // Nested chunks must be copies as well; their contents are then compared by the same
      // function, down to the innermost level.
      EXPECT_NE(fa.chunk.get(), fb.chunk.get());
      expect_same_chunk(*fa.chunk, *fb.chunk);
    }
  }
}

TEST(FunctionSnapshot, RoundTripCopiesEveryFieldAndNestedChunk) {
  const Rc<Chunk> program = sample_program();
  auto snap = snapshot_task_function(*program);
  ASSERT_TRUE(snap.ok()) << snap.error();
  const Rc<Chunk> back = restore_task_function(*snap);
  expect_same_chunk(*program, *back);
}

TEST(FunctionSnapshot, FailuresNameWhatCouldNotBeCopied) {
  const std::string refused = "Task snapshots do not support values of type `Timer`";
  const Value timer = Value::timer(make_rc<TimerState>(3));
  struct Row {
    const char* what;
    // A plain function pointer takes no captures, so the value to plant is passed in as `bad`; the
    // depth row ignores it and builds its own.
    void (*spoil)(Chunk& top, const Value& bad);
    std::string error;
  };
  const Row rows[] = {
      {"top constant", [](Chunk& top, const Value& bad) { top.constants.push_back(bad); },
       "Task function bytecode constants cannot be snapshotted: " + refused},
      {"parameter default", [](Chunk& top, const Value& bad) { top.functions[0].params[1].default_ = bad; },
       "Task function parameter defaults cannot be snapshotted: " + refused},
      // A nested chunk's failure comes back unchanged, not wrapped again.
      {"nested constant",
       [](Chunk& top, const Value& bad) { top.functions[0].chunk->functions[0].chunk->constants.push_back(bad); },
       "Task function bytecode constants cannot be snapshotted: " + refused},
      {"deep constant array",
       [](Chunk& top, const Value&) { top.constants.push_back(nested(129)); },
       "Task function bytecode constants cannot be snapshotted: The task snapshot recursion depth exceeds 128"},
  };
  for (const Row& r : rows) {
    // A fresh program for each row, since spoiling changes the chunks in place and an earlier
    // fault would otherwise hide the later one.
    Rc<Chunk> program = sample_program();
    r.spoil(*program, timer);
    auto snap = snapshot_task_function(*program);
    ASSERT_FALSE(snap.ok()) << r.what;
    EXPECT_EQ(snap.error(), r.error) << r.what;
  }
}

TEST(FunctionSnapshot, EachConstantHasItsOwnBudget) {
  Rc<Chunk> program = Chunk::create();
  // Together the two constants hold 24 MiB, more than the 16 MiB that one value may have, but each
  // stays under the limit on its own.
  const std::string mib12(12 * 1024 * 1024, 'c');
  program->constants = {Value::string(mib12), Value::string(mib12)};
  EXPECT_TRUE(snapshot_task_function(*program).ok());
}

// The snapshot owns its bytes: it can be restored on another thread while
// the source values are changed and freed on this one.
TEST(TaskSnapshot, CrossesThreadsIndependentlyOfItsSource) {
  Value source = Value::array({Value::string("shared text"), obj({{"k", Value::bytes({1, 2, 3})}})});
  auto snap = snapshot_value(source);
  ASSERT_TRUE(snap.ok());
  Rc<Chunk> program = sample_program();
  auto program_snap = snapshot_task_function(*program);
  ASSERT_TRUE(program_snap.ok());

  std::string restored_json;
  size_t restored_functions = 0;
  // The snapshots are moved into the thread's closure, so the worker owns them. Restored values
  // are created and dropped on the worker; just a string and a number come out, by reference, and
  // they are read after the join.
  std::thread worker([&, s = std::move(*snap), p = std::move(*program_snap)] {
    const Value v = restore_value(s);
    restored_json = v.to_json();
    const Rc<Chunk> c = restore_task_function(p);
    restored_functions = c->functions.size() + c->functions[0].chunk->functions.size();
  });
  // Runs while the worker may still be restoring, so a snapshot that still pointed into the source
  // would be read during its destruction.
  source.as_array().items.clear();
  source = Value();
  program = nullptr;
  worker.join();
  // "AQID" is the base64 form of the bytes 1, 2, 3.
  EXPECT_EQ(restored_json, R"(["shared text",{"k":{"type":"bytes","encoding":"base64","data":"AQID"}}])");
  // One function in the top chunk plus one nested inside it.
  EXPECT_EQ(restored_functions, 2u);
}

}  // namespace
}  // namespace qx
