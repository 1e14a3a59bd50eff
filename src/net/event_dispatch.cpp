/*
 * Carries network events from the shared queue to the script's callbacks. next_net_event takes one
 * event under the receiver lock; dispatch_net_event hands it to plan, which picks the callback and
 * its arguments or an error text, and then makes the call or prints the text. plan also keeps the
 * Vm's tables that tie connections to servers: a connect event records the link, later events of
 * that connection look it up, and a close event drops it. Events of one connection therefore have
 * to be dispatched in the order they occurred.
 */
#include "net/event_dispatch.h"

#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "net/tcp.h"
#include "value/utf8.h"
#include "vm/bytes_codec.h"
#include "vm/event_callbacks.h"

namespace qx {

std::optional<NetEvent> next_net_event(std::chrono::steady_clock::time_point deadline) {
  Result<NetEventQueue*> queue = net_event_queue();
  // An unavailable queue looks like a timeout to the caller, but returns at once without waiting
  // for the deadline.
  if (!queue) return std::nullopt;
  // Held through the whole wait, so one caller at a time receives from the queue.
  std::lock_guard receiving((*queue)->receiver);
  std::optional<NetEvent> event = (*queue)->recv_until(deadline);
  // Only an event really taken lowers the count; a timeout leaves it alone.
  if (event) (*queue)->queued.fetch_sub(1);
  return event;
}

namespace {

void print_error_line(std::string text) {
  // The newline is appended first so that the whole line goes out in a single write. The explicit
  // size keeps text after an embedded zero byte.
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The payload as the callbacks asked for it: a String (invalid UTF-8
// replaced) or, with `binary`, Bytes under the bytes limit.
Result<Value> payload_value(std::vector<uint8_t> data, bool binary) {
  // Only this branch can return an error; the text branch always yields a String.
  if (binary) return bytes_to_value(std::move(data));
  return Value::string(utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
}

// "ip", "port" and "addr" of a datagram's sender.
Value udp_peer_object(const std::string& peer) {
  ObjectMap map;
  // These are the fallbacks: unless the peer splits into a valid address and port, "ip" holds the
  // whole peer text and "port" is null.
  Value ip = Value::string(peer);
  Value port = Value::null();
  if (std::optional<std::pair<std::string, std::string>> parts = split_host_port(peer)) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(parts->first, ec);
    const std::optional<uint64_t> number = parse_unsigned_setting(parts->second);
    if (!ec && number && *number <= 65535 && parts->second.find_first_not_of("0123456789") == std::string::npos) {
      ip = Value::string(address.to_string());
      port = Value::integer(static_cast<int64_t>(*number));
    }
  }
  map.insert("ip", std::move(ip));
  map.insert("port", std::move(port));
  map.insert("addr", Value::string(peer));
  return Value::object_from_map(std::move(map));
}

// The pointer refers to the entry inside the table: it survives inserts, but not the erasing of
// that entry.
const NetCallbacks* find(const std::unordered_map<uint64_t, NetCallbacks>& table, uint64_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// The server of a connection: the recorded one when known, else `server_id`.
const NetCallbacks* server_of(const std::unordered_map<uint64_t, NetCallbacks>& servers,
                              const std::unordered_map<uint64_t, uint64_t>& connections,
                              std::optional<uint64_t> connection_id, std::optional<uint64_t> server_id) {
  if (connection_id) {
    // A recorded link is final: if that server has no callbacks any more, the result is null and
    // server_id isn't tried.
    if (auto it = connections.find(*connection_id); it != connections.end()) return find(servers, it->second);
  }
  return server_id ? find(servers, *server_id) : nullptr;
}

// One call of the event: what to call and with what, or an error message to print.
struct Call {
  // When both callback and failure are empty, the event needs nothing done.
  std::optional<Value> callback;
  std::vector<Value> args;
  std::optional<std::string> failure;  // printed instead of calling
};

Call data_call(const std::optional<Value>& callback, bool binary, std::vector<Value> lead, std::vector<uint8_t> data) {
  Call c;
  // Checked before the conversion, so a payload nobody listens for is neither converted nor
  // reported as too large.
  if (!callback) return c;
  Result<Value> payload = payload_value(std::move(data), binary);
  if (!payload) {
    // A payload that can't be converted is printed; on_error isn't called for it.
    c.failure = std::move(payload).error();
    return c;
  }
  c.callback = callback;
  c.args = std::move(lead);
  c.args.push_back(std::move(payload).value());
  return c;
}

// An error event: its on_error with the message, or the message on standard error.
Call error_call(const NetCallbacks* callbacks, std::string message) {
  Call c;
  if (callbacks && callbacks->on_error) {
    c.callback = callbacks->on_error;
    c.args.push_back(Value::string(message));
  } else {
    c.failure = std::move(message);
  }
  return c;
}

// Chooses the call for an event and updates the connection tables on the way, so it must run once
// for each event, even one without a callback. The case numbers are positions in the NetEvent
// variant: reordering its alternatives means renumbering the cases, or std::get throws.
Call plan(Vm& vm, NetEvent& event) {
  auto tcp_client = [](const std::string& peer, uint64_t id) { return Value::net_handle(Kind::TcpClient, peer, id); };
  auto ws_socket = [](const std::string& peer, uint64_t id) { return Value::net_handle(Kind::WsSocket, peer, id); };
  Call none;
  switch (event.index()) {
    case 0: {
      auto& e = std::get<TcpConnectEvent>(event);
      // Recorded before the callback lookup, so that a server without on_connect still gets the
      // connection's later events.
      vm.tcp_connection_servers.insert_or_assign(e.connection_id, e.server_id);
      const NetCallbacks* s = find(vm.tcp_server_callbacks, e.server_id);
      if (!s || !s->on_connect) return none;
      return Call{s->on_connect, {tcp_client(e.peer, e.connection_id)}, std::nullopt};
    }
    case 1: {
      auto& e = std::get<TcpDataEvent>(event);
      const NetCallbacks* s = server_of(vm.tcp_server_callbacks, vm.tcp_connection_servers, e.connection_id, std::nullopt);
      if (!s) return none;
      return data_call(s->on_message, s->binary, {tcp_client(e.peer, e.connection_id)}, std::move(e.data));
    }
    case 2: {
      auto& e = std::get<TcpCloseEvent>(event);
      const NetCallbacks* s = server_of(vm.tcp_server_callbacks, vm.tcp_connection_servers, e.connection_id, std::nullopt);
      // The erase follows the lookup that needs the link. The pointer s stays valid, since it
      // points into the server table and not into this one.
      vm.tcp_connection_servers.erase(e.connection_id);
      if (!s || !s->on_close) return none;
      return Call{s->on_close, {tcp_client(e.peer, e.connection_id)}, std::nullopt};
    }
    case 3: {
      auto& e = std::get<TcpErrorEvent>(event);
      // The event's own server id serves as the fallback for an error on a connection that was
      // never recorded or is already closed.
      return error_call(server_of(vm.tcp_server_callbacks, vm.tcp_connection_servers, e.connection_id, e.server_id),
                        std::move(e.message));
    }
    case 4: {
      auto& e = std::get<UdpDataEvent>(event);
      const NetCallbacks* s = find(vm.udp_socket_callbacks, e.socket_id);
      if (!s) return none;
      Call c = data_call(s->on_message, s->binary, {}, std::move(e.data));
      // The sender goes after the payload, so the callback receives (data, peer). A missing
      // callback or failed payload needs no peer object.
      if (c.callback) c.args.push_back(udp_peer_object(e.peer));
      return c;
    }
    case 5: {
      auto& e = std::get<UdpErrorEvent>(event);
      return error_call(find(vm.udp_socket_callbacks, e.socket_id), std::move(e.message));
    }
    case 6: {
      auto& e = std::get<WsConnectEvent>(event);
      vm.ws_connection_servers.insert_or_assign(e.connection_id, e.server_id);
      const NetCallbacks* s = find(vm.ws_server_callbacks, e.server_id);
      if (!s || !s->on_connect) return none;
      return Call{s->on_connect, {ws_socket(e.peer, e.connection_id)}, std::nullopt};
    }
    case 7: {
      auto& e = std::get<WsMessageEvent>(event);
      // A socket's own on_message takes precedence and gets the payload alone, while a server's
      // callback gets the socket handle first. A socket entry without on_message falls through to
      // the server.
      if (const NetCallbacks* own = find(vm.ws_socket_callbacks, e.connection_id); own && own->on_message)
        return data_call(own->on_message, own->binary, {}, std::move(e.data));
      const NetCallbacks* s = server_of(vm.ws_server_callbacks, vm.ws_connection_servers, e.connection_id, std::nullopt);
      if (!s) return none;
      return data_call(s->on_message, s->binary, {ws_socket(e.peer, e.connection_id)}, std::move(e.data));
    }
    case 8: {
      auto& e = std::get<WsCloseEvent>(event);
      if (auto it = vm.ws_socket_callbacks.find(e.connection_id); it != vm.ws_socket_callbacks.end()) {
        // Moved out first, because the erase destroys the entry that holds it. Once a socket has
        // its own entry, the server's on_close isn't called, even if the socket set none.
        std::optional<Value> on_close = std::move(it->second.on_close);
        vm.ws_socket_callbacks.erase(it);
        if (!on_close) return none;
        return Call{std::move(on_close), {}, std::nullopt};
      }
      const NetCallbacks* s = server_of(vm.ws_server_callbacks, vm.ws_connection_servers, e.connection_id, std::nullopt);
      vm.ws_connection_servers.erase(e.connection_id);
      if (!s || !s->on_close) return none;
      return Call{s->on_close, {ws_socket(e.peer, e.connection_id)}, std::nullopt};
    }
    case 9: {
      auto& e = std::get<WsErrorEvent>(event);
      // The socket's own on_error comes first, then the server's; with neither, error_call leaves
      // the message to be printed.
      if (e.connection_id) {
        if (const NetCallbacks* own = find(vm.ws_socket_callbacks, *e.connection_id); own && own->on_error)
          return error_call(own, std::move(e.message));
      }
      return error_call(server_of(vm.ws_server_callbacks, vm.ws_connection_servers, e.connection_id, e.server_id),
                        std::move(e.message));
    }
    default:
      return none;
  }
}

}  // namespace

void dispatch_net_event(Vm& vm, NetEvent event) {
  // A wake event has nothing to call and returns before the flush as well.
  if (std::holds_alternative<WakeEvent>(event)) return;
  // Copied out before the call: the callback may change the tables.
  Call call = plan(vm, event);
  if (call.failure) {
    print_error_line(std::move(*call.failure));
  } else if (call.callback) {
    // An `exit` inside the callback ends only the callback.
    std::optional<Value> saved_exit = std::move(vm.exit_value);
    // Moving from an optional leaves it engaged, so without this reset the callback would start
    // with an exit value already set.
    vm.exit_value.reset();
    std::optional<Rc<PathSet>> previous = vm.enter_call_scope();
    // One empty chunk, created at the first callback and reused by later ones.
    static const Rc<Chunk> no_program = Chunk::create();
    Result<Value, VmError> r = call_event_callback(vm, *no_program, *call.callback, std::move(call.args), 0);
    // Runs for a failed call too, because failure arrives as a Result; the scope and the saved
    // exit value are back in place before the error is printed.
    vm.leave_call_scope(std::move(previous));
    vm.exit_value = std::move(saved_exit);
    if (!r) print_error_line(r.error().fmt());
  }
  // Reached after a call, a printed failure or an event with nothing to do.
  vm.flush_output();
}

}  // namespace qx
