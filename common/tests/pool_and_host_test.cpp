/*
 * Checks how many threads the pool uses and what the host probes report. The parsing functions
 * take the environment value, the quota or the file text as arguments, so their tables hold on any
 * machine. The other tests change real state, such as TBB's limits, the affinity mask or TMPDIR,
 * and watch the counts and paths follow.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/host.hpp"
#include "common/thread_pool.hpp"

using namespace quellon;

TEST(Pool, ThreadCountFromTheEnvironmentValue) {
  const std::string ignored = "is not a positive integer: ignored, using the 8 usable CPUs";
  const std::string capped = "is more than 4 times the 8 usable CPUs: using 32 threads";
  struct Case {
    const char* value;
    std::size_t threads;
    std::string message;
  };
  // With 8 CPUs the cap is 4 * 8 = 32: "32" passes silently, "33" is cut with a message. Digits
  // too long for an integer count as too many threads and are capped, whereas a sign, a fraction
  // or trailing letters make the value ignored. Blank values act as unset, without a message.
  const Case cases[] = {
      {nullptr, 8, ""},
      {"", 8, ""},
      {"  ", 8, ""},
      {"3", 3, ""},
      {"3 ", 3, ""},
      {" 12\n", 12, ""},
      {"32", 32, ""},
      {"0", 8, "QUELLON_NUM_THREADS=\"0\" " + ignored},
      {"-1", 8, "QUELLON_NUM_THREADS=\"-1\" " + ignored},
      {"+4", 8, "QUELLON_NUM_THREADS=\"+4\" " + ignored},
      {"abc", 8, "QUELLON_NUM_THREADS=\"abc\" " + ignored},
      {"4x", 8, "QUELLON_NUM_THREADS=\"4x\" " + ignored},
      {"2.5", 8, "QUELLON_NUM_THREADS=\"2.5\" " + ignored},
      {"33", 32, "QUELLON_NUM_THREADS=33 " + capped},
      {"100000", 32, "QUELLON_NUM_THREADS=100000 " + capped},
      {"99999999999999999999999", 32, "QUELLON_NUM_THREADS=99999999999999999999999 " + capped},
  };
  for (const Case& c : cases) {
    const pool::ThreadCount got = pool::thread_count(c.value, 8);
    EXPECT_EQ(got.threads, c.threads) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got.message, c.message) << (c.value ? c.value : "(unset)");
  }
  // Zero CPUs are taken as one, so the cap is 4 * 1 = 4 and the 5 is cut to it.
  EXPECT_EQ(pool::thread_count("5", 0).threads, 4u);  // at least one CPU counts
  EXPECT_GE(pool::num_threads(), 1u);
}

TEST(Pool, RunWithThreadsLimitsConcurrency) {
  int seen = 0;
  pool::run_with_threads(2, [&] { seen = tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(seen, 2);
  std::atomic<long> sum{0};
  // The body must still see the whole range on one thread: 0 + 1 + ... + 999 = 499500.
  pool::run_with_threads(1, [&] {
    tbb::parallel_for(0, 1000, [&](int i) { sum += i; });
  });
  EXPECT_EQ(sum.load(), 999L * 1000 / 2);
}

// The block mesher sizes its plan by this: a pool limited below the CPUs (as
// QUELLON_NUM_THREADS does) must count, not the CPUs TBB's arena reports.
TEST(Pool, CurrentThreadsFollowsThePoolAndTheArena) {
  EXPECT_EQ(pool::current_threads(), pool::num_threads());
  {
    // The control acts only while this object lives. The smaller limit wins, so even an arena of
    // two threads reports one inside this block.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(pool::current_threads(), 1u);
    pool::run_with_threads(2, [&] { EXPECT_EQ(pool::current_threads(), 1u); });
  }
  std::size_t in_arena = 0;
  pool::run_with_threads(1, [&] { in_arena = pool::current_threads(); });
  EXPECT_EQ(in_arena, 1u);
}

TEST(Host, CpuQuotas) {
  struct Case {
    long long quota, period;
    std::size_t cpus;
  };
  // A part of a CPU rounds up: 150000 / 100000 gives 2, and 50000 / 100000 gives 1. A result of 0
  // stands for no quota, which is what a non-positive quota or period yields.
  for (const Case& c : {Case{-1, 100000, 0}, Case{0, 100000, 0}, Case{100000, 0, 0},
                        Case{100000, 100000, 1}, Case{150000, 100000, 2}, Case{50000, 100000, 1},
                        Case{400000, 100000, 4}})
    EXPECT_EQ(host::detail::quota_cpus(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
  struct Text {
    const char* text;
    std::size_t cpus;
  };
  // "max" means no quota; text that cannot be read gives the same 0 and not an error.
  for (const Text& t : {Text{"max 100000", 0}, Text{"max 100000\n", 0}, Text{"150000 100000\n", 2},
                        Text{"200000 100000", 2}, Text{"", 0}, Text{"garbage", 0},
                        Text{"1x 100000", 0}})
    EXPECT_EQ(host::detail::cpu_max_cpus(t.text), t.cpus) << t.text;
}

TEST(Host, CpuCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = host::cpu_count();
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  // One CPU of the mask: the count follows it.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The count is taken while pinned but compared only after the mask is restored, so that the
  // tests that follow run with the full mask.
  const std::size_t pinned = host::cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(Host, ProbesAreSane) {
  EXPECT_GE(host::cpu_count(), 1u);
  EXPECT_GT(host::total_memory(), 0u);
  EXPECT_GT(host::available_memory(), 0u);
  EXPECT_LE(host::available_memory(), host::total_memory());
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(host::temp_dir(), "/var/tmp");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(host::temp_dir(), "/tmp");
}
