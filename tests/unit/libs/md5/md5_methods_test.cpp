/*
 * Checks the md5 value's `write` and `ok` methods by chaining writes through the dispatcher, where
 * each call starts from the value the previous one returned, and reading the digest as hex text.
 */
#include <gtest/gtest.h>

#include "libs/library_test.h"

namespace qx {
namespace {

// Feeds the state directly without the dispatcher, which gives a digest to compare with that does
// not depend on `write`.
Value md5_of(std::string_view text) {
  auto state = make_rc<Md5State>();
  state->update(text);
  return Value::md5(std::move(state));
}

TEST(Md5Methods, WriteGivesANewValueAndLeavesTheReceiver) {
  Vm vm;
  const Value empty = Value::md5(make_rc<Md5State>());
  EXPECT_EQ(libtest::call_text(vm, empty, "ok"), "d41d8cd98f00b204e9800998ecf8427e");

  libtest::CallOutcome a = libtest::call(vm, empty, "write", {Value::string("a")});
  ASSERT_TRUE(a.ok) << a.message;
  // The receiver is read again after the write: a state changed in place would now give the digest
  // of "a".
  EXPECT_EQ(libtest::call_text(vm, empty, "ok"), "d41d8cd98f00b204e9800998ecf8427e");
  libtest::CallOutcome ab = libtest::call(vm, a.value, "write", {Value::string("b")});
  libtest::CallOutcome abc = libtest::call(vm, ab.value, "write", {Value::string("c")});
  EXPECT_EQ(libtest::call_text(vm, abc.value, "ok"), "900150983cd24fb0d6963f7d28e17f72");
  // The same check one step later: `a` has been written to since, and must still hold "a" alone.
  EXPECT_EQ(libtest::call_text(vm, a.value, "ok"), libtest::call_text(vm, md5_of("a"), "ok"));

  // The display text is fed, not raw bytes; no argument feeds nothing.
  EXPECT_EQ(libtest::call_text(vm, libtest::call(vm, empty, "write", {Value::integer(123)}).value, "ok"),
            libtest::call_text(vm, md5_of("123"), "ok"));
  EXPECT_EQ(libtest::call_text(vm, libtest::call(vm, empty, "write").value, "ok"),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(libtest::call_text(vm, empty, "x"), "ERROR: md5 has no method `x`");
}

}  // namespace
}  // namespace qx
