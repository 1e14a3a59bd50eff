// Runs with QX_IO_WORKERS=0 (see CMakeLists.txt): the runtime cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "io/runtime.h"

namespace qx {
namespace {

asio::awaitable<Result<int>> ready() { co_return 1; }
asio::awaitable<void> nothing() { co_return; }

TEST(IoRuntimeRejected, EveryWaitAndSpawnFailsWithTheSettingsMessage) {
  const char* message = "QX_IO_WORKERS must be an integer between 1 and 64";
  Result<int> r = io_block_on(ready(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), message);
  // The failure is permanent, whatever the environment says later.
  ::setenv("QX_IO_WORKERS", "2", 1);
  Result<void> s = io_spawn(nothing());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), message);
  IoStats& stats = io_stats();
  EXPECT_EQ(stats.async_rejected.load(), 2u);
  EXPECT_EQ(stats.async_active.load(), 0u);
  EXPECT_EQ(stats.async_failed.load(), 0u);
  // The default limit does not depend on the runtime.
  ::setenv("QX_IO_TIMEOUT_MS", "1234", 1);
  EXPECT_EQ(io_default_timeout().count(), 1234);
}

}  // namespace
}  // namespace qx
