// What the statistics object reads of services that a golden script cannot
// reach without a peer: the HTTP client pool, and figures past the largest Int.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/blocking_pool.h"

#include "libs/mysql/config.h"
#include "libs/qx/runtime_stats.h"
#include "libs/reqwest/http_client.h"

namespace qx {
namespace {

const Value& member(const Value& object, std::string_view key) {
  const Value* v = object.as_object().find(key);
  if (!v) ADD_FAILURE() << "no key " << key;
  static const Value missing;
  return v ? *v : missing;
}

std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& e : object.as_object()) out.emplace_back(e.key);
  return out;
}

TEST(RuntimeStats, HttpSectionShowsAPooledClientWithTheSameKeys) {
  const Value before = member(runtime_stats_object(), "http");
  EXPECT_FALSE(member(before, "pool_started").as_bool());
  ASSERT_TRUE(acquire_http_client(HttpClientOptions{}).ok());
  ASSERT_TRUE(acquire_http_client(HttpClientOptions{}).ok());
  const Value after = member(runtime_stats_object(), "http");
  EXPECT_EQ(keys(after), keys(before));
  EXPECT_EQ(keys(member(after, "config")), keys(member(before, "config")));
  EXPECT_TRUE(member(after, "pool_started").as_bool());
  EXPECT_EQ(member(after, "entries").as_int(), 1);
  EXPECT_EQ(member(after, "misses").as_int(), 1);
  EXPECT_EQ(member(after, "created").as_int(), 1);
  EXPECT_EQ(member(after, "hits").as_int(), 1);
}

TEST(RuntimeStats, IoSectionReadsTheBlockingPoolOnceItRuns) {
  auto io = [] { return member(runtime_stats_object(), "io"); };
  EXPECT_FALSE(member(io(), "blocking_pool_started").as_bool());
  EXPECT_EQ(blocking_pool_if_started(), nullptr);  // reading did not start it
  Result<BlockingPool*> pool = blocking_pool();
  ASSERT_TRUE(pool.ok()) << pool.error();
  std::atomic<bool> release{false};
  ASSERT_TRUE((*pool)->offer([&release] {
                        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      })
                  .ok());
  // Polled: the job is running once a worker has taken it.
  auto reaches = [&](std::string_view key, int64_t want) {
    for (int i = 0; i < 20000; ++i) {
      if (member(io(), key).as_int() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  EXPECT_TRUE(member(io(), "blocking_pool_started").as_bool());
  EXPECT_TRUE(reaches("blocking_running", 1));
  release.store(true);
  EXPECT_TRUE(reaches("blocking_completed", 1));
  EXPECT_TRUE(reaches("blocking_running", 0));
  EXPECT_EQ(member(io(), "blocking_rejected").as_int(), 0);
}

TEST(RuntimeStats, CountersPastTheLargestIntShowTheLargestInt) {
  MysqlStats& s = mysql_stats();
  s.hits.store(UINT64_MAX);
  s.misses.store(static_cast<uint64_t>(INT64_MAX) + 1);
  s.created.store(static_cast<uint64_t>(INT64_MAX));
  const Value mysql = member(runtime_stats_object(), "mysql");
  EXPECT_EQ(member(mysql, "hits").as_int(), INT64_MAX);
  EXPECT_EQ(member(mysql, "misses").as_int(), INT64_MAX);
  EXPECT_EQ(member(mysql, "created").as_int(), INT64_MAX);
  EXPECT_EQ(member(mysql, "evicted").as_int(), 0);
  EXPECT_FALSE(member(mysql, "pool_started").as_bool());
}

}  // namespace
}  // namespace qx
