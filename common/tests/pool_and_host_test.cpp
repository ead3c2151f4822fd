#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdlib>

#include "common/host.hpp"
#include "common/thread_pool.hpp"

using namespace quellon;

TEST(Pool, EnvironmentSizesThePool) {
  setenv("QUELLON_NUM_THREADS", "3", 1);
  EXPECT_EQ(pool::requested_threads_from_env(), 3u);
  for (const char* bad : {"", "0", "-2", "4x", "abc"}) {
    setenv("QUELLON_NUM_THREADS", bad, 1);
    EXPECT_EQ(pool::requested_threads_from_env(), 0u) << bad;
  }
  unsetenv("QUELLON_NUM_THREADS");
  EXPECT_EQ(pool::requested_threads_from_env(), 0u);
  EXPECT_GE(pool::num_threads(), 1u);
}

TEST(Pool, RunWithThreadsLimitsConcurrency) {
  int seen = 0;
  pool::run_with_threads(2, [&] { seen = tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(seen, 2);
  std::atomic<long> sum{0};
  pool::run_with_threads(1, [&] {
    tbb::parallel_for(0, 1000, [&](int i) { sum += i; });
  });
  EXPECT_EQ(sum.load(), 999L * 1000 / 2);
}

TEST(Host, ProbesAreSane) {
  EXPECT_GE(host::cpu_count(), 1u);
  EXPECT_GT(host::total_memory(), 0u);
  EXPECT_GT(host::available_memory(), 0u);
  EXPECT_LE(host::available_memory(), host::total_memory());
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(host::temp_dir(), "/var/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(host::temp_dir(), "/tmp");
}
