// Every event tag through the script thread's dispatch, with synthetic events.
#include <gtest/gtest.h>

#include <string>

#include "../vm/test_support.h"
#include "net/event_dispatch.h"

namespace qx {
namespace {

// Each callback appends one entry ending in a semicolon to the global log, so a test sees which
// callbacks ran, in what order and with which arguments. `failing` divides by zero to raise a
// runtime error inside a callback.
constexpr const char* kCallbacks = R"(
log = ""
fn note(s) { log = log + s + ";" }
fn connect(c) { note("connect " + type(c) + " " + c.addr) }
fn message(c, d) { note("message " + c.addr + " " + type(d) + " " + d.len() + " " + d) }
fn close(c) { note("close " + c.addr) }
fn error(m) { note("error " + m) }
fn udp_message(d, from) { note("udp " + d + " " + from.ip + " " + from.port + " " + from.addr) }
fn own_message(d) { note("own " + d) }
fn own_close() { note("own close") }
fn own_error(m) { note("own error " + m) }
fn failing(c) { let z = 0; return 1 / z }
)";

// Running the chunk defines the script functions as globals, which fn() then fetches as callback
// values. The constructor uses EXPECT because gtest's ASSERT returns from the function and cannot
// be used in a constructor.
struct Fixture {
  Vm vm;
  Rc<Chunk> chunk;
  Fixture() {
    chunk = vmtest::compile(kCallbacks);
    auto out = vm.run_top_level(chunk);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().fmt());
  }
  // The name must be one the script defines, since the lookup result is read without a check.
  Value fn(const char* name) { return *vm.get_global(name); }
  NetCallbacks server(bool binary = false) {
    NetCallbacks c;
    c.on_connect = fn("connect");
    c.on_message = fn("message");
    c.on_close = fn("close");
    c.on_error = fn("error");
    c.binary = binary;
    return c;
  }
  // Reading also clears the log, so each check sees only the events since the previous one.
  std::string log() {
    std::string s = vm.get_global("log")->to_string();
    vm.globals.set("log", Value::string(""));
    return s;
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Data and close events carry just a connection id. The connect event records that connection 70
// belongs to server 7, later events find their callbacks through that record, and close removes
// it.
TEST(NetEventDispatch, TcpEventsReachTheServerOfTheirConnection) {
  Fixture f;
  f.vm.tcp_server_callbacks[7] = f.server();
  dispatch_net_event(f.vm, TcpConnectEvent{7, 70, "127.0.0.1:5000"});
  EXPECT_EQ(f.log(), "connect TcpClient 127.0.0.1:5000;");
  EXPECT_EQ(f.vm.tcp_connection_servers.at(70), 7u);
  // The byte ff is not valid UTF-8 and becomes the replacement character. That takes three bytes
  // in the expected text but counts as one in the length of 3.
  dispatch_net_event(f.vm, TcpDataEvent{70, "127.0.0.1:5000", {'h', 'i', 0xff}});
  EXPECT_EQ(f.log(), "message 127.0.0.1:5000 String 3 hi\xEF\xBF\xBD;");
  // The error of a known connection goes to its server, whatever server id it names.
  dispatch_net_event(f.vm, TcpErrorEvent{"boom", 99, 70});
  EXPECT_EQ(f.log(), "error boom;");
  dispatch_net_event(f.vm, TcpCloseEvent{70, "127.0.0.1:5000"});
  EXPECT_EQ(f.log(), "close 127.0.0.1:5000;");
  EXPECT_EQ(f.vm.tcp_connection_servers.count(70), 0u);
  // Forgotten: data for it is dropped.
  dispatch_net_event(f.vm, TcpDataEvent{70, "127.0.0.1:5000", bytes("late")});
  EXPECT_EQ(f.log(), "");
  // With no connection in the event, the server id decides where the error goes.
  dispatch_net_event(f.vm, TcpErrorEvent{"limit", 7, std::nullopt});
  EXPECT_EQ(f.log(), "error limit;");
  dispatch_net_event(f.vm, WakeEvent{});
  EXPECT_EQ(f.log(), "");
}

// The binary flag makes the callback receive Bytes instead of a String; joined to text they appear
// as hex, so `abc` is 616263.
TEST(NetEventDispatch, BinaryServersGetBytes) {
  Fixture f;
  f.vm.tcp_server_callbacks[1] = f.server(true);
  dispatch_net_event(f.vm, TcpConnectEvent{1, 2, "p"});
  // Drops the connect entry so that the next check sees the message alone.
  f.log();
  dispatch_net_event(f.vm, TcpDataEvent{2, "p", bytes("abc")});
  EXPECT_EQ(f.log(), "message p Bytes 3 616263;");
}

// Three errors have nobody to take them: a server without on_error, an unknown server and an
// unknown UDP socket. Each is written as a plain line. The last event runs a callback that fails,
// and its error is printed too while the dispatch returns normally.
TEST(NetEventDispatch, UnhandledErrorsAndFailingCallbacksGoToStandardError) {
  Fixture f;
  NetCallbacks quiet;
  quiet.on_connect = f.fn("failing");
  f.vm.tcp_server_callbacks[1] = quiet;
  testing::internal::CaptureStderr();
  dispatch_net_event(f.vm, TcpErrorEvent{"nobody listens", 1, std::nullopt});
  dispatch_net_event(f.vm, TcpErrorEvent{"unknown server", 42, std::nullopt});
  dispatch_net_event(f.vm, UdpErrorEvent{3, "udp trouble"});
  dispatch_net_event(f.vm, TcpConnectEvent{1, 5, "p"});
  // Capturing ends before the checks, so gtest's own output is not swallowed.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("nobody listens\nunknown server\nudp trouble\n", 0), 0u) << err;
  EXPECT_NE(err.find("division by zero"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

// The sender's address is split into ip and port, with the brackets of IPv6 removed from ip. An
// address that cannot be split is passed whole as ip with a null port. Socket 5 has no callbacks,
// so its datagram leaves no entry.
TEST(NetEventDispatch, UdpDatagramsCarryTheSendersAddress) {
  Fixture f;
  NetCallbacks udp;
  udp.on_message = f.fn("udp_message");
  udp.on_error = f.fn("error");
  f.vm.udp_socket_callbacks[4] = udp;
  dispatch_net_event(f.vm, UdpDataEvent{4, "[::1]:5000", bytes("a")});
  dispatch_net_event(f.vm, UdpDataEvent{4, "10.0.0.1:53", bytes("b")});
  dispatch_net_event(f.vm, UdpDataEvent{4, "not an address", bytes("c")});
  dispatch_net_event(f.vm, UdpErrorEvent{4, "bad"});
  dispatch_net_event(f.vm, UdpDataEvent{5, "1.2.3.4:1", bytes("other socket")});
  EXPECT_EQ(f.log(),
            "udp a ::1 5000 [::1]:5000;udp b 10.0.0.1 53 10.0.0.1:53;udp c not an address null not an address;"
            "error bad;");
}

// Both connections belong to server 1, but only connection 10 gets callbacks of its own, set after
// the connect event. Its message, error and close go there and not to the server as well, while
// connection 11 keeps using the server's callbacks.
TEST(NetEventDispatch, WebSocketConnectionsPreferTheirOwnCallbacks) {
  Fixture f;
  f.vm.ws_server_callbacks[1] = f.server();
  dispatch_net_event(f.vm, WsConnectEvent{1, 10, "p10"});
  dispatch_net_event(f.vm, WsConnectEvent{1, 11, "p11"});
  EXPECT_EQ(f.log(), "connect WsSocket p10;connect WsSocket p11;");
  NetCallbacks own;
  own.on_message = f.fn("own_message");
  own.on_close = f.fn("own_close");
  own.on_error = f.fn("own_error");
  f.vm.ws_socket_callbacks[10] = own;
  dispatch_net_event(f.vm, WsMessageEvent{10, "p10", bytes("x")});
  dispatch_net_event(f.vm, WsMessageEvent{11, "p11", bytes("y")});
  dispatch_net_event(f.vm, WsErrorEvent{"e10", 1, 10});
  dispatch_net_event(f.vm, WsErrorEvent{"e11", 1, 11});
  dispatch_net_event(f.vm, WsCloseEvent{10, "p10"});
  dispatch_net_event(f.vm, WsCloseEvent{11, "p11"});
  EXPECT_EQ(f.log(), "own x;message p11 String 1 y;own error e10;error e11;own close;close p11;");
  // Closing also drops the socket's own callbacks.
  EXPECT_TRUE(f.vm.ws_socket_callbacks.empty());
  EXPECT_EQ(f.vm.ws_connection_servers.count(11), 0u);
  // The record made by the socket's own methods outlives the server's table entry.
  EXPECT_EQ(f.vm.ws_connection_servers.count(10), 1u);
}

}  // namespace
}  // namespace qx
