// What script code does with UDP: net.listen and net.connect with type udp,
// and the methods of UdpSocket values (send and close), all on the script
// thread.
#include "net/listen_service.h"
#include "net/udp.h"

#include "vm/bytes_codec.h"

namespace qx {

namespace {

std::chrono::nanoseconds default_wait() { return std::chrono::nanoseconds(io_default_timeout()); }

std::string local_text(const UdpSocketRef& socket, std::string_view fallback) {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local = socket->local_endpoint(ec);
  return ec ? std::string(fallback) : endpoint_text(local);
}

Result<Value> udp_send_method(uint64_t socket_id, std::span<const Value> args) {
  ByteView data;  // no data, Null or Empty: an empty datagram
  if (!args.empty() && !args[0].is_null() && !args[0].is_empty()) {
    QX_TRY(converted, value_to_bytes(args[0], "udp.send"));
    data = std::move(converted);
  }
  std::optional<std::string> destination;
  if (args.size() > 1) {
    if (std::string text = args[1].to_string(); !text.empty()) destination = std::move(text);
  }
  // The socket before the size: a closed socket says so whatever it was given.
  std::optional<UdpSocketEntry> entry = udp_state().find(socket_id);
  if (!entry || entry->closed->load()) return err(closed_error("udp.send", "socket"));
  QX_TRY(limit, net_message_limit());
  if (data.size() > limit) return err(message_too_large_error("udp.send", data.size(), limit));
  const std::span<const uint8_t> bytes = data.bytes();
  QX_TRY(sent, io_block_on(udp_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::move(destination),
                                    std::move(entry->peer), std::move(entry->socket)),
                           default_wait()));
  return Value::integer(static_cast<int64_t>(sent));
}

Value udp_close_method(uint64_t socket_id) {
  // A bound socket's receive loop notices the flag within its 200 ms wait and
  // lets the socket go; a connected one is released here.
  if (std::optional<UdpSocketEntry> entry = udp_state().take(socket_id)) {
    entry->closed->store(true);
    push_net_event(WakeEvent{});
  }
  return Value::boolean(true);
}

// What `close` does, when the last copy of a connected socket's value goes.
void release_connected_udp(uint64_t socket_id) noexcept {
  try {
    (void)udp_close_method(socket_id);
  } catch (...) {
    // Only an allocation can fail here; the process's end closes the socket then.
  }
}

}  // namespace

Result<Value> udp_listen(const Value& config) {
  QX_TRY(bind, object_field_string(config, "bind", "net.listen() missing `bind` field"));
  QX_TRY(settings, net_config_snapshot());
  QX_TRY(bound, io_block_on(udp_bind(bind), default_wait()));
  const std::string text = local_text(bound, bind);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  QX_TRY(id, udp_state().insert(bound, std::nullopt, closed, settings.connection_limit));
  QX_TRY_VOID(start_listen_service(
      "udp", bind, bound->get_executor(), [&] { udp_state().remove(id); },
      [&](const NetEventSender& events) { return udp_recv_loop(bound, closed, id, events, settings.message_limit); }));
  return Value::net_handle(Kind::UdpSocket, text, id);
}

Result<Value> udp_connect_config(const Value& config) {
  QX_TRY(host, object_field_string(config, "host", "net.connect() missing `host` field"));
  QX_TRY(port, config_port(config));
  QX_TRY(settings, net_config_snapshot());
  const std::string target = host + ":" + std::to_string(port);
  QX_TRY(connected, io_block_on(udp_connect(host, std::to_string(port), target), default_wait()));
  const std::string text = local_text(connected, "0.0.0.0:0");
  QX_TRY(id, udp_state().insert(std::move(connected), target, std::make_shared<std::atomic<bool>>(false),
                                settings.connection_limit));
  return Value::net_handle(Kind::UdpSocket, text, id, &release_connected_udp);
}

Result<Value> udp_socket_call_method(uint64_t socket_id, std::string_view method, std::span<const Value> args) {
  if (method == "send") return udp_send_method(socket_id, args);
  if (method == "close") return udp_close_method(socket_id);
  return err("udp socket has no method `" + std::string(method) + "`");
}

}  // namespace qx
