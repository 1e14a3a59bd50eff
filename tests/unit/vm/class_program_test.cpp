// Classes and instances carry the program they were made in; a method held
// as a bare function number runs in that program, not the caller's.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::compile;

TEST(ClassProgram, ClassAndItsInstancesCarryTheProgramThatMadeThem) {
  Vm vm;
  Rc<Chunk> chunk = compile("class P {\n  pub x: 1\n  pub get() { return this.x }\n}\nlet p = P.new()\n");
  ASSERT_TRUE(vm.run_top_level(chunk).ok());
  const std::optional<Value> cls = vm.get_global("P");
  const std::optional<Value> inst = vm.get_global("p");
  ASSERT_TRUE(cls && cls->is(Kind::Class));
  ASSERT_TRUE(inst && inst->is_instance());
  ASSERT_NE(cls->as_class().program.get(), nullptr);
  EXPECT_EQ(inst->as_instance().program.get(), cls->as_class().program.get());
  // Two instances of one class share it; the method still reads its own fields.
  auto again = vm.call_method(chunk.get(), *cls, "new", {}, false, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->as_instance().program.get(), cls->as_class().program.get());
  auto got = vm.call_method(chunk.get(), *inst, "get", {}, false, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->as_int(), 1);
}

TEST(ClassProgram, BareFunctionNumberRunsInTheInstanceProgram) {
  Vm vm;
  Rc<Chunk> made_in = compile("fn f() { return \"instance program\" }\n");
  Rc<Chunk> caller = compile("fn g() { return \"caller program\" }\n");
  ASSERT_EQ(made_in->functions.size(), 1u);
  ASSERT_EQ(caller->functions.size(), 1u);
  FieldMap fields;
  fields.insert("m", Member{Value::function_ref(0), true});
  auto cell = make_rc<InstanceCell>("K", std::move(fields));
  const Value inst = Value::instance(cell);

  struct Case {
    Chunk* program;  // the instance's; null: none recorded
    const char* expect;
  } cases[] = {{made_in.get(), "instance program"}, {nullptr, "caller program"}};
  for (const Case& c : cases) {
    cell->program = Rc<RcObject>(c.program);
    auto r = vm.call_method(caller.get(), inst, "m", {}, false, 0);
    ASSERT_TRUE(r.ok()) << c.expect;
    ASSERT_TRUE(r->is_string()) << c.expect;
    EXPECT_EQ(r->as_string(), c.expect);
  }
}

}  // namespace
}  // namespace qx
