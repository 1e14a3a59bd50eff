// Methods of Md5 values: an MD5 computation in progress, copied with its
// state (value/md5.cpp), so every `write` gives a new value and leaves the
// receiver as it was.
#include <string_view>

#include "vm/library.h"

namespace qx {

namespace {

Result<Value, VmError> ok(const LibraryCall& call);
Result<Value, VmError> write(const LibraryCall& call);

constexpr std::pair<std::string_view, LibraryMethod> kMd5Methods[] = {{"ok", &ok}, {"write", &write}};

const Md5State& state_of(const LibraryCall& call) { return call.receiver.lib_payload_as<Md5State>(); }

// The digest of a copy of the state: the value can still be written to.
Result<Value, VmError> ok(const LibraryCall& call) { return Value::string(state_of(call).hex_digest()); }

Result<Value, VmError> write(const LibraryCall& call) {
  auto next = make_rc<Md5State>(state_of(call));
  if (!call.args.empty()) next->update_display(call.args[0]);
  return Value::md5(std::move(next));
}

Result<Value, VmError> md5_call_method(const LibraryCall& call) {
  static const LibraryMethodTable<LibraryMethod> table(kMd5Methods);
  return table.answer(call, "md5");
}

}  // namespace

void register_md5_module() { register_library_method(Kind::Md5, &md5_call_method); }

}  // namespace qx
