// Methods of Md5 values: an MD5 computation in progress, copied with its
// state (value/md5.cpp), so every `write` gives a new value and leaves the
// receiver as it was.
#include <string_view>

#include "vm/library.h"

namespace qx {

namespace {

enum class Md5Method { Ok, Write };

constexpr std::pair<std::string_view, Md5Method> kMd5Methods[] = {
    {"ok", Md5Method::Ok},
    {"write", Md5Method::Write},
};

Result<Value, VmError> md5_call_method(const LibraryCall& call) {
  const Md5State& state = call.receiver.lib_payload_as<Md5State>();
  for (const auto& [name, method] : kMd5Methods) {
    if (name != call.name) continue;
    switch (method) {
      case Md5Method::Ok:
        return Value::string(state.hex_digest());
      case Md5Method::Write: {
        auto next = make_rc<Md5State>(state);
        if (!call.args.empty()) next->update(call.args[0].to_string());
        return Value::md5(std::move(next));
      }
    }
  }
  return err(call.no_method("md5"));
}

}  // namespace

void register_md5_module() { register_library_method(Kind::Md5, &md5_call_method); }

}  // namespace qx
