#pragma once
// The common tail of net.listen for a socket already in its table: the socket's
// loop becomes a network service, and a failure takes the table entry back.

#include <string>
#include <string_view>

#include "io/runtime.h"
#include "net/events.h"

namespace qx {

// `undo` removes the table entry; `make_loop` builds the loop from the event
// sender. The failure text names the protocol and the bind address.
template <class Undo, class MakeLoop>
Result<void> start_listen_service(std::string_view protocol, const std::string& bind,
                                  const asio::any_io_executor& strand, Undo undo, MakeLoop make_loop) {
  Result<NetEventSender> events = net_event_sender();
  if (!events) {
    undo();
    return err(std::move(events).error());
  }
  register_net_service();
  Result<void> started = io_spawn_on(strand, make_loop(*events));
  if (!started) {
    undo();
    unregister_net_service();
    return err("net.listen(" + std::string(protocol) + "): failed to start `" + bind + "`: " + started.error());
  }
  return {};
}

}  // namespace qx
