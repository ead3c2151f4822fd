#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "common/host.hpp"
#include "common/memory_budget.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/dense/blas_buffers.hpp"
#include "sparse-solver/tests/next_definition.hpp"

// This program's own setenv, unsetenv and putenv come first in the link: while armed,
// they count the calls (that change the environment another thread may be reading).
namespace {

std::atomic<bool> g_environment_calls_armed{false};
std::atomic<int> g_environment_calls{0};

void count_environment_call() {
  if (g_environment_calls_armed.load()) g_environment_calls.fetch_add(1);
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  static std::atomic<int (*)(const char*, const char*, int)> next{nullptr};
  count_environment_call();
  return kestrix::interposed::next_definition(next, "setenv")(name, value, overwrite);
}

int unsetenv(const char* name) {
  static std::atomic<int (*)(const char*)> next{nullptr};
  count_environment_call();
  return kestrix::interposed::next_definition(next, "unsetenv")(name);
}

int putenv(char* text) {
  static std::atomic<int (*)(char*)> next{nullptr};
  count_environment_call();
  return kestrix::interposed::next_definition(next, "putenv")(text);
}

}  // extern "C"

namespace kestrix {
namespace {

constexpr std::uint64_t kBytesPerMiB = std::uint64_t{1} << 20;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One product large enough for OpenBLAS to take a work buffer.
void big_product() {
  const std::size_t n = 256;
  std::vector<double> a(n * n, 1.0), c(n * n, 0.0);
  dense::gemm_nt<double>(n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, c.data(), n);
}

// AddressSanitizer reserves terabytes of shadow memory and maps more as it goes: an
// address-space limit is no place for it.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

// Sets RLIMIT_AS to what the process holds now plus `room`; false when refused. The
// child ends by SIGALRM should a product hang (as OpenBLAS does on a failed mapping).
bool limit_room(std::uint64_t room) {
  alarm(60);
  rlimit r;
  r.rlim_cur = r.rlim_max = quellon::host::process_memory().address_space + room;
  return setrlimit(RLIMIT_AS, &r) == 0;
}

}  // namespace

TEST(BlasBuffers, CountFromTheRoomTheLimitLeaves) {
  const std::uint64_t buffer = dense::kBufferBytes, margin = 64 * kBytesPerMiB;
  struct Case {
    std::uint64_t room;
    std::size_t threads, count;
  };
  for (const Case& c : {Case{0, 8, 0}, Case{buffer + margin - 1, 8, 0}, Case{buffer + margin, 8, 1},
                        Case{4 * buffer + margin, 8, 1}, Case{8 * buffer + margin, 8, 2},
                        Case{64 * buffer + margin, 8, 8}, Case{64 * buffer + margin, 3, 3},
                        Case{64 * buffer + margin, 0, 1}})
    EXPECT_EQ(dense::detail::buffer_count(c.room, c.threads), c.count) << c.room << " bytes, " << c.threads;
}

// The library is opened without starting threads of its own, and the environment is
// left as it was: not changed in place (setenv, unsetenv), which would race with
// another thread's getenv, and the same when it has been opened.
TEST(BlasBuffersDeathTest, OpenedSingleThreadedWithTheEnvironmentKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENBLAS_NUM_THREADS", "7", 1);
        setenv("QUELLON_BLAS_TEST_MARK", "kept", 1);
        const std::size_t before = thread_count();
        g_environment_calls_armed.store(true);
        big_product();
        g_environment_calls_armed.store(false);
        const char* env = std::getenv("OPENBLAS_NUM_THREADS");
        const char* mark = std::getenv("QUELLON_BLAS_TEST_MARK");
        std::exit(thread_count() == before && env && std::string(env) == "7" && mark &&
                          std::string(mark) == "kept" && g_environment_calls.load() == 0
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under an address-space limit that leaves no room for one buffer, a product fails
// with a message instead of OpenBLAS retrying its mapping for ever.
TEST(BlasBuffersDeathTest, NoRoomForABufferIsAnError) {
  SKIP_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!limit_room(96 * kBytesPerMiB)) std::exit(2);
        try {
          big_product();
        } catch (const quellon::memory::OutOfMemory& e) {
          const std::string text = e.what();
          std::exit(text.rfind("could not allocate 134 MB for OpenBLAS's work buffer of a dense product (", 0) == 0
                        ? 0
                        : 3);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The limit that counts is the one in force at each product: a product refused under
// a low limit leaves the next, once the limit is raised (or lifted), to map its buffers.
TEST(BlasBuffersDeathTest, ARefusalUnderALowLimitIsNotKept) {
  SKIP_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        rlimit given;
        if (getrlimit(RLIMIT_AS, &given) != 0) std::exit(2);
        const auto soft = [&](rlim_t room) {
          rlimit r = given;
          r.rlim_cur = room == RLIM_INFINITY ? given.rlim_max : quellon::host::process_memory().address_space + room;
          return setrlimit(RLIMIT_AS, &r) == 0;
        };
        if (!soft(96 * kBytesPerMiB)) std::exit(2);
        try {
          big_product();
          std::exit(3);
        } catch (const quellon::memory::OutOfMemory&) {
        }
        if (!soft(4 * dense::kBufferBytes + 128 * kBytesPerMiB)) std::exit(2);
        big_product();
        if (!soft(RLIM_INFINITY)) std::exit(2);
        big_product();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With room for a few buffers, many threads share them: products of more threads than
// buffers complete (OpenBLAS would otherwise map a buffer per thread, beyond the limit)
// and the address space grows by less than a buffer per thread.
TEST(BlasBuffersDeathTest, ThreadsShareTheBuffersMappedUpFront) {
  SKIP_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!limit_room(8 * dense::kBufferBytes + 64 * kBytesPerMiB + 32 * kBytesPerMiB)) std::exit(2);
        // As the module does when it loads; the pool starts before the products.
        quellon::memory::fit_allocator_to_address_limit();
        quellon::pool::num_threads();
        const std::uint64_t before = quellon::host::process_memory().address_space;
        std::vector<std::thread> threads;
        std::atomic<int> done{0};
        for (int t = 0; t < 6; ++t)
          threads.emplace_back([&] {
            for (int k = 0; k < 4; ++k) big_product();
            done.fetch_add(1);
          });
        for (std::thread& t : threads) t.join();
        const std::uint64_t grown = quellon::host::process_memory().address_space - before;
        std::exit(done.load() == 6 && grown < 6 * dense::kBufferBytes ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace kestrix
