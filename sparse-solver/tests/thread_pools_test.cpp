#include <gtest/gtest.h>
#include <pthread.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/host.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"

using namespace kestrix;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// The pool cache is per thread: run each scenario on a fresh thread.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

std::vector<std::pair<std::size_t, std::size_t>> cache_keys() {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (auto e : settings::cached_pools()) out.push_back({e.threads, e.stack_bytes});
  return out;
}

}  // namespace

TEST(SolverPools, NearbyStackSizesSharePoolsAndFirstMatchWins) {
  on_fresh_thread([] {
    PoolHandle a = settings::thread_pool_for(2, 20 * MiB);
    PoolHandle b = settings::thread_pool_for(2, 30 * MiB);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->stack_bytes(), 32 * MiB);
    PoolHandle c = settings::thread_pool_for(2, 40 * MiB);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->stack_bytes(), 64 * MiB);
    // Both entries fit a 20 MiB request; the least recently used one is taken.
    EXPECT_EQ(settings::thread_pool_for(2, 20 * MiB), a);
    EXPECT_EQ(cache_keys(), (std::vector<std::pair<std::size_t, std::size_t>>{{2, 64 * MiB}, {2, 32 * MiB}}));
    // Another thread count never matches.
    EXPECT_NE(settings::thread_pool_for(3, 20 * MiB), a);
  });
}

TEST(SolverPools, EvictsLeastRecentlyUsedAndPoolOutlivesItsEntry) {
  on_fresh_thread([] {
    std::weak_ptr<SolverPool> first = settings::thread_pool_for(1, MiB);
    PoolHandle held = settings::thread_pool_for(2, MiB);
    for (std::size_t t = 3; t <= 5; ++t) settings::thread_pool_for(t, MiB);
    EXPECT_TRUE(first.expired()) << "evicted without any handle left";
    // Pool 2 is now the oldest entry; a sixth count evicts it but our handle keeps it.
    std::weak_ptr<SolverPool> second = held;
    settings::thread_pool_for(6, MiB);
    EXPECT_FALSE(second.expired());
    held.reset();
    EXPECT_TRUE(second.expired());
    std::vector<std::size_t> threads;
    for (auto e : settings::cached_pools()) threads.push_back(e.threads);
    EXPECT_EQ(threads, (std::vector<std::size_t>{3, 4, 5, 6}));
  });
}

TEST(SolverPools, HitMovesEntryToTheEnd) {
  on_fresh_thread([] {
    for (std::size_t t : {1, 2, 3, 4, 1, 5}) settings::thread_pool_for(t, MiB);
    std::vector<std::size_t> threads;
    for (auto e : settings::cached_pools()) threads.push_back(e.threads);
    EXPECT_EQ(threads, (std::vector<std::size_t>{3, 4, 1, 5}));  // B (2) evicted, not A (1)
  });
}

TEST(SolverPools, WorkRunsInsideThePoolWithItsThreadCount) {
  PoolHandle pool = settings::thread_pool_for(3, 16 * MiB);
  ASSERT_TRUE(pool);
  std::size_t inside = 0;
  std::atomic<long> sum{0};
  settings::run_in_pool(pool, [&] {
    inside = settings::hardware_threads(ThreadCount::current());
    tbb::parallel_for(0, 10000, [&](int i) { sum += i; });
  });
  // Three threads, unless the shared pool's limit allows fewer on this machine.
  EXPECT_EQ(inside, std::min<std::size_t>(3, quellon::pool::num_threads()));
  EXPECT_EQ(sum.load(), 9999L * 10000 / 2);
  bool ran = false;
  settings::run_in_pool(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The caller (a thread on an ordinary stack, far smaller than the workers') has the work
// run by a thread that TBB lets steal: jobs that a worker spawns are taken by every slot
// of the arena, the first (the entering thread's) included, and the work inside runs on
// a thread that can steal.
TEST(SolverPools, EnteringSlotTakesWorkThatWorkersSpawn) {
  if (quellon::pool::num_threads() < 2) GTEST_SKIP() << "no worker threads";
  on_fresh_thread([] {
    PoolHandle pool = settings::thread_pool_for(2, 16 * MiB);
    ASSERT_TRUE(pool);
    std::atomic<int> by_first{0}, total{0};
    bool can_steal = false;
    settings::run_in_pool(pool, [&] {
      can_steal = settings::caller_can_steal();
      tbb::task_group tg;
      std::function<void()> start = [&] {
        if (tbb::this_task_arena::current_thread_index() == 0) {  // hand it on until a worker takes it
          tg.run(start);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        for (int i = 0; i < 200; ++i)
          tg.run([&] {
            if (tbb::this_task_arena::current_thread_index() == 0) ++by_first;
            ++total;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
      };
      tg.run(start);
      tg.wait();
    });
    EXPECT_TRUE(can_steal);
    EXPECT_EQ(total.load(), 200);
    EXPECT_GT(by_first.load(), 0);
  });
}

TEST(SolverPools, AnErrorOfTheWorkReachesTheCaller) {
  on_fresh_thread([] {
    PoolHandle pool = settings::thread_pool_for(2, 16 * MiB);
    ASSERT_TRUE(pool);
    EXPECT_THROW(settings::run_in_pool(pool, [] { throw std::runtime_error("from the pool"); }), std::runtime_error);
    bool ran = false;
    settings::run_in_pool(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);
  });
}

TEST(SolverPools, HardwareThreads) {
  EXPECT_EQ(settings::hardware_threads(ThreadCount::fixed(5)), 5u);
  EXPECT_EQ(settings::hardware_threads(ThreadCount::automatic(7)), 7u);
  // No count given: the CPUs this process may use (its affinity mask, a cgroup quota).
  EXPECT_EQ(settings::hardware_threads(ThreadCount::fixed(0)), quellon::host::cpu_count());
  // Outside any arena and inside the shared one: the shared pool's size.
  EXPECT_EQ(settings::hardware_threads(ThreadCount::current()), quellon::pool::num_threads());
  std::size_t in_loop = 0;
  tbb::parallel_for(0, 1, [&](int) { in_loop = settings::hardware_threads(ThreadCount::current()); });
  EXPECT_EQ(in_loop, quellon::pool::num_threads());
}

TEST(SolverPools, WorkerStackBytesClamp) {
  EXPECT_EQ(settings::worker_stack_bytes(0), 16 * MiB);
  EXPECT_EQ(settings::worker_stack_bytes(1000), 1000u * 32768);
  EXPECT_EQ(settings::worker_stack_bytes(std::uint64_t{1} << 49), std::size_t{8} << 30);
  EXPECT_EQ(settings::worker_stack_bytes(std::numeric_limits<std::uint64_t>::max()), std::size_t{8} << 30);
}

// The smallest stack among the pool's workers that ran a loop (all ones when none did).
// The calling (main) thread keeps its own stack; only workers are looked at. On two busy
// cores a worker may join only after the caller has run a whole loop alone: the loop is
// repeated until one has taken part (a few seconds at most).
std::size_t smallest_worker_stack(const PoolHandle& pool) {
  std::atomic<std::size_t> smallest{~std::size_t{0}};
  for (int round = 0; round < 100 && smallest.load() == ~std::size_t{0}; ++round) settings::run_in_pool(pool, [&] {
    tbb::parallel_for(0, 64, [&](int) {
      pthread_attr_t attr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      if (tbb::this_task_arena::current_thread_index() != 0) {
        std::size_t cur = smallest.load();
        while (size < cur && !smallest.compare_exchange_weak(cur, size)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  return smallest.load();
}

// Workers started after the request get the larger stack (checked in a fresh process,
// where no worker exists yet).
TEST(SolverPoolsDeathTest, WorkersGetTheRequestedStack) {
  if (quellon::pool::num_threads() < 2) GTEST_SKIP() << "no worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PoolHandle pool = settings::thread_pool_for(4, 48 * MiB);
        const std::size_t smallest = smallest_worker_stack(pool);
        std::exit(smallest >= 64 * MiB && smallest != ~std::size_t{0} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same after the shared pool has run loops (its workers exist before the solver
// pool is asked for): the requested size still holds.
TEST(SolverPoolsDeathTest, StacksHoldAfterSharedPoolLoops) {
  if (quellon::pool::num_threads() < 2) GTEST_SKIP() << "no worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> warm{0};
        tbb::parallel_for(0, 256, [&](int) {
          warm.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        quellon::pool::run_with_threads(4, [&] { tbb::parallel_for(0, 64, [&](int) { warm.fetch_add(1); }); });
        PoolHandle pool = settings::thread_pool_for(4, 48 * MiB);
        const std::size_t smallest = smallest_worker_stack(pool);
        std::exit(warm.load() == 320 && smallest >= 48 * MiB && smallest != ~std::size_t{0} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ForestHeight, ChainsRootsAndBadChildren) {
  struct Node {
    std::vector<std::uint64_t> children;
  };
  auto height = [](const std::vector<Node>& nodes) { return settings::forest_height(std::span<const Node>(nodes)); };
  EXPECT_EQ(height({}), 0u);
  EXPECT_EQ(height({{}}), 1u);
  // Two roots: 1 <- 0 (height 2) and 4 <- 3 <- 2 (height 3).
  EXPECT_EQ(height({{}, {{0}}, {}, {{2}}, {{3}}}), 3u);
  // A long chain must not recurse.
  std::vector<Node> chain(200000);
  for (std::size_t i = 1; i < chain.size(); ++i) chain[i].children = {i - 1};
  EXPECT_EQ(height(chain), chain.size());
  EXPECT_THROW(height({{{5}}}), quellon::InternalError);
}
