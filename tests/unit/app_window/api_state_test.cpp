// The desktop API's state lock: a holder that leaves by an exception poisons
// it for every later reader, flag_from_lock included.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/api/window/api_state.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "app/runtime.h"
#include "zip_fixture.h"

namespace qx {
namespace {

void poison(ApiStateMutex& state) {
  try {
    auto guard = lock_api_state(state);
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("half-updated");
  } catch (const std::runtime_error&) {
  }
}

TEST(ApiState, StartsInExitModeWithoutTray) {
  ApiStateMutex state;
  auto guard = lock_api_state(state);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->close_mode, CloseMode::Exit);
  EXPECT_FALSE((*guard)->close_intercept);
  EXPECT_FALSE((*guard)->close_now);
  EXPECT_EQ((*guard)->tray, nullptr);
}

TEST(ApiState, FlagFollowsTheHeldTray) {
  ApiStateMutex state;
  auto flag = ApiState::flag_from_lock(state);
  ASSERT_TRUE(flag.ok());
  EXPECT_FALSE(*flag);
  {
    auto guard = lock_api_state(state);
    ASSERT_TRUE(guard.ok());
    // Any non-null handle counts as held; the tray's area gives the real one.
    (*guard)->tray = std::shared_ptr<HeldTray>(reinterpret_cast<HeldTray*>(&state), [](HeldTray*) {});
  }
  flag = ApiState::flag_from_lock(state);
  ASSERT_TRUE(flag.ok());
  EXPECT_TRUE(*flag);
}

TEST(ApiState, PoisonedLockRefusesEveryone) {
  ApiStateMutex state;
  poison(state);
  auto guard = lock_api_state(state);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), "Desktop API state is corrupted");
  auto flag = ApiState::flag_from_lock(state);
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error(), "Desktop API state is corrupted");
  // The refused lock was released: a second refusal does not block.
  EXPECT_FALSE(lock_api_state(state).ok());
}

TEST(ApiState, EnvironmentPicksItsOwnStateOrTheProcesses) {
  test::TempDir dir;
  AppState app_state(LaunchPlan(Vfs(DirectorySource{dir.path()}), dir.path(), error_page_config(),
                                ResourceOrigin::DevelopmentDirectory),
                     false);
  struct NoApp : AppHandle {
    void exit(int) override {}
  } app;
  CommandEnv env{app_state, app, IpcPool::shared(), {}};
  EXPECT_EQ(&api_state_of(env), &process_api_state());
  ApiStateMutex mine;
  env.api_state = &mine;
  EXPECT_EQ(&api_state_of(env), &mine);
}

}  // namespace
}  // namespace qx
