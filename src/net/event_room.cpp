#include "net/event_room.h"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qx {

namespace asio = boost::asio;

asio::awaitable<bool> send_net_data(const NetEventSender& sender, NetEvent event, const ClosedFlag& closed) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  NetEventQueue* queue = sender.queue;
  if (!queue) co_return false;
  const NetEventQueue::Offer offer = queue->offer_within(event);
  if (offer != NetEventQueue::Offer::NoRoom) co_return offer == NetEventQueue::Offer::Queued;
  // The wake comes from the script thread; the channel hands it to this
  // task's own executor. The timer says so through the same channel (room
  // for both), so that no wake is lost: raced against the timer, a receive
  // that completed as the timer won dropped its value.
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(executor, 2);
  auto waiter = std::make_shared<NetRoomWaiter>();
  waiter->bytes = event_payload_bytes(event);
  waiter->wake = [signal] { (void)signal->try_send(boost::system::error_code()); };
  if (!queue->wait_for_room(waiter)) {
    asio::steady_timer tick(executor);
    for (;;) {
      // A close is noticed within 200 ms, as by the socket tasks' other waits.
      tick.expires_after(std::chrono::milliseconds(200));
      tick.async_wait([signal](const boost::system::error_code& ec) {
        if (!ec) (void)signal->try_send(boost::system::error_code(asio::error::timed_out));
      });
      auto [ec] = co_await signal->async_receive(kTuple);
      if (!ec) break;
      if (closed && closed->load()) {
        if (!queue->abandon_room(waiter)) co_return false;
        break;
      }
    }
  }
  co_return queue->push_reserved(std::move(event));
}

}  // namespace qx
