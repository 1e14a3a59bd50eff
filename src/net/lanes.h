#pragma once
// Lanes: a set of I/O threads, each running a context of its own, for
// connections that answer back and forth at a high rate (WebSocket). On the
// shared runtime every completion a thread hands on wakes another of its
// threads (about 6.7 context switches per echoed message with eight of them,
// 2 on two lanes); on a lane a connection's handlers run on the thread that
// reads its socket, and only the script's sends cross threads.
#include <boost/asio/any_io_executor.hpp>

namespace qx {

// The executor of the next lane, in turn: one thread runs each lane, so its
// context is the connection's strand. The lanes (two, or one when the I/O
// runtime has one worker; named as its threads) start with the first call and
// run until the process ends; when none can start, a strand of the shared
// runtime.
boost::asio::any_io_executor next_lane_strand();

}  // namespace qx
