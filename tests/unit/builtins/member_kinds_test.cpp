// Member reads on the network handles: `addr` and `type` are properties,
// the kind's own method names bind, everything else reads as Empty, except on
// the WebSocket kinds, where every other name binds and their dispatchers
// refuse the unknown ones ("ws socket has no method `x`").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/vm.h"

namespace qx {
namespace {

std::string read(const Value& receiver, std::string_view name) {
  auto r = Vm::get_member(nullptr, false, receiver, Value::string(name), false);
  if (!r.ok()) return "ERROR: " + r.error();
  const Value& v = r.value();
  if (v.is_empty()) return "<empty>";
  if (v.is_string()) return v.to_string();
  std::string shown = v.is(Kind::BoundNativeMethod) ? "<bound " : "<";
  shown += v.is(Kind::BoundNativeMethod) ? v.to_string() : std::string(v.type_name());
  shown += '>';
  return shown;
}

TEST(MemberRead, NetworkHandlesByKind) {
  struct Case {
    Kind kind;
    const char* type;
    std::vector<const char*> methods;
    bool binds_any = false;
  };
  const Case cases[] = {
      {Kind::WebServer, "web", {"close"}},
      {Kind::TcpServer, "tcp", {"close"}},
      {Kind::TcpClient, "tcp", {"write", "send", "read", "read_bytes", "close"}},
      {Kind::UdpSocket, "udp", {"send", "close"}},
      {Kind::WsServer, "ws", {"close"}, true},
      {Kind::WsSocket, "ws", {"send", "write", "close", "on_message", "on_close", "on_error"}, true},
  };
  const std::vector<const char*> all = {"close", "write", "send", "read", "read_bytes",
                                        "on_message", "on_close", "on_error", "accept", "len"};
  for (const Case& c : cases) {
    const Value handle = Value::net_handle(c.kind, "127.0.0.1:8080", 7);
    EXPECT_EQ(read(handle, "addr"), "127.0.0.1:8080") << c.type;
    EXPECT_EQ(read(handle, "type"), c.type);
    for (const char* name : all) {
      bool listed = false;
      for (const char* m : c.methods) listed = listed || std::string_view(m) == name;
      EXPECT_EQ(read(handle, name), listed || c.binds_any ? std::string("<bound native:") + name + ">" : "<empty>")
          << c.type << " " << static_cast<int>(c.kind) << "." << name;
    }
    // The key is read by its display text and the read leaves the handle alone.
    EXPECT_EQ(read(handle, "ADDR"), c.binds_any ? "<bound native:ADDR>" : "<empty>");
    EXPECT_EQ(handle.to_string(), Value::net_handle(c.kind, "127.0.0.1:8080", 7).to_string());
  }
}

}  // namespace
}  // namespace qx
