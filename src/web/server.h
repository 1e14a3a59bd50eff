#pragma once
// The web site service: one HTTP/1.1 server (plain or TLS) for every site of
// a listen address, with the route tree of the sites in front.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "value/result.h"
#include "web/router.h"
#include "web/web_config.h"

namespace qx {

// How long a connection may take over each step; the defaults serve real
// clients, tests shorten them.
struct ConnectionDeadlines {
  std::chrono::milliseconds header{30000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds idle{60000};    // keep-alive wait for the next request
  std::chrono::milliseconds io{30000};      // each body read and response write
};

// The one-shot start-up report of a service: success once its listener is
// bound, or the message that ended it before.
class StartupSlot {
 public:
  void report(Result<void> result);
  // The task ended: a report that has not come never will.
  void close();
  enum class Outcome { Reported, Closed, TimedOut };
  // Waits at most `limit`; with Reported, `result` holds the report.
  Outcome wait_for(std::chrono::milliseconds limit, Result<void>& result);
  // The port the listener was bound to (the configured one, or the kernel's pick for 0).
  uint16_t bound_port = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<void>> result_;
  bool closed_ = false;
};

void report_listener_start(StartupSlot& slot, Result<void> result);

// "Port {} is already in use; close the program using it", or "Failed to
// start Web service listener on `{}`: {}".
std::string listener_start_error(std::string_view address, uint16_t port, const boost::system::error_code& ec);

// "Web service: {}://{}:{}\n" on standard output, flushed; `port` is the bound one.
void print_web_banner(const WebListenerConfig& config, uint16_t port);

// Levels 3 and 4 of the route tree for one site.
Result<Router> build_site_router(const WebSiteConfig& site);

// Where each accepted connection runs: an executor that runs one handler at
// a time. Empty: a strand of the service's own context per connection.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// The whole service: runs until cancelled; reports its start on `slot`.
boost::asio::awaitable<void> start_web_service(WebListenerConfig config, std::shared_ptr<StartupSlot> slot,
                                               ConnectionDeadlines deadlines = {},
                                               ConnectionExecutors executors = {});

// The dynamic handler.
boost::asio::awaitable<void> main_page(Exchange& ex);

// What an unrouted or failed request ends with: "QX 404" for a 404 (or no
// status), the default error page for other errors without a body.
void apply_fallback(Exchange& ex, bool routed);
// The reason phrase of a status line: empty for a code without a known one.
std::string_view reason_phrase(unsigned code);

}  // namespace qx
