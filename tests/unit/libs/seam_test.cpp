// The dispatcher's fallback for library kinds: registered entry points answer,
// unregistered kinds keep the "has no method" text.
#include <gtest/gtest.h>

#include "libs/library_test.h"
#include "vm/library.h"

namespace qx {
namespace {

Result<Value, VmError> echo_name(const LibraryCall& call) {
  if (call.name == "fail") return err(call.error("modbus.fail: refused"));
  return Value::string(std::string(call.name) + "/" + std::to_string(call.args.size()));
}

TEST(LibrarySeam, RegisteredEntryAnswersAndUnregisteredKeepsTheMessage) {
  Vm vm;
  const Value modbus = Value::module(Kind::Modbus);
  const LibraryMethod before = library_method(Kind::Modbus);
  register_library_method(Kind::Modbus, nullptr);
  EXPECT_EQ(libtest::call_text(vm, modbus, "frame"), "ERROR: modbus has no method `frame`");

  register_library_method(Kind::Modbus, &echo_name);
  EXPECT_EQ(libtest::call_text(vm, modbus, "frame", {Value::integer(1), Value::integer(2)}), "frame/2");
  EXPECT_EQ(libtest::call_text(vm, modbus, "fail"), "ERROR: modbus.fail: refused");
  register_library_method(Kind::Modbus, before);
}

TEST(LibrarySeam, ModulesAreRegisteredAtStartUp) {
  register_library_modules();
  register_library_modules();  // a second call changes nothing
  EXPECT_NE(library_method(Kind::Md5), nullptr);
}

}  // namespace
}  // namespace qx
