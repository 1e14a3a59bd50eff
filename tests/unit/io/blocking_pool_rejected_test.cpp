// Runs with QX_IO_BLOCKING_QUEUE=8193 (see CMakeLists.txt): the pool cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "io/blocking_pool.h"

namespace qx {
namespace {

Result<std::string> submit_once() {
  asio::io_context ctx;
  std::optional<Result<std::string>> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::function<Result<std::string>()> work = []() -> Result<std::string> { return std::string("ran"); };
        out.emplace(co_await submit_blocking<std::string>(std::move(work)));
      },
      [](std::exception_ptr) {});
  ctx.run();
  return std::move(*out);
}

TEST(IoBlockingPoolRejected, EverySubmissionFailsWithTheSettingsMessage) {
  const char* message = "QX_IO_BLOCKING_QUEUE must be an integer between 1 and 8192";
  Result<std::string> first = submit_once();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), message);
  // The creation error is kept for the process, whatever the environment says later.
  ::setenv("QX_IO_BLOCKING_QUEUE", "4", 1);
  Result<std::string> second = submit_once();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), message);
}

}  // namespace
}  // namespace qx
