#pragma once
// Data events offered within the network event queue's byte bound: the
// socket task that reads them waits for room instead of losing them.
#include <boost/asio/awaitable.hpp>

#include "net/events.h"
#include "net/socket_table.h"

namespace qx {

// Queues a TcpData, UdpData or WsMessage event. When its payload does not
// fit the queue's byte bound the caller waits (so does the reading of its
// socket) until the script has read enough; false when the queue is full
// by count, or `closed` was set during the wait (the event is dropped: its
// connection or socket is gone).
boost::asio::awaitable<bool> send_net_data(const NetEventSender& sender, NetEvent event, const ClosedFlag& closed);

}  // namespace qx
