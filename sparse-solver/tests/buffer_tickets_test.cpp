// The tickets of OpenBLAS's work buffers under an address-space limit: many threads on
// few tickets, the waits of a loaded machine, stop requests and mappings that stall.
// The primitives' sleeping steps are wrapped here: this program's own definitions of
// syscall() (the futex calls of the library's atomic waits) and of the condition
// variable's calls come first in the link, and while armed each pauses up to 200 µs
// before it goes on, as a busy machine does at random.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <complex>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/host.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/dense/blas_buffers.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/tests/next_definition.hpp"
#include "sparse-solver/tests/support/backward_error.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"

namespace {

std::atomic<bool> g_ticket_pauses_armed{false};

// Up to 200 µs, at about half of the steps.
void ticket_step_pause() {
  if (!g_ticket_pauses_armed.load(std::memory_order_relaxed)) return;
  thread_local std::uint64_t state = 0x9e3779b97f4a7c15ull ^ reinterpret_cast<std::uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  if (state & 1) return;
  std::this_thread::sleep_for(std::chrono::microseconds((state >> 8) % 201));
}

}  // namespace

extern "C" {

long syscall(long number, ...) {
  static std::atomic<long (*)(long, ...)> next{nullptr};
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& v : a) v = va_arg(args, long);
  va_end(args);
  if (number == SYS_futex) ticket_step_pause();
  return kestrix::interposed::next_definition(next, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*)> next{nullptr};
  ticket_step_pause();
  return kestrix::interposed::next_definition(next, "pthread_cond_wait")(cond, mutex);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const timespec* at) {
  static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)> next{nullptr};
  ticket_step_pause();
  return kestrix::interposed::next_definition(next, "pthread_cond_clockwait")(cond, mutex, clock, at);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* at) {
  static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)> next{nullptr};
  ticket_step_pause();
  return kestrix::interposed::next_definition(next, "pthread_cond_timedwait")(cond, mutex, at);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  static std::atomic<int (*)(pthread_cond_t*)> next{nullptr};
  ticket_step_pause();
  return kestrix::interposed::next_definition(next, "pthread_cond_signal")(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  static std::atomic<int (*)(pthread_cond_t*)> next{nullptr};
  ticket_step_pause();
  return kestrix::interposed::next_definition(next, "pthread_cond_broadcast")(cond);
}

}  // extern "C"

namespace kestrix {
namespace {

constexpr std::uint64_t kTicketMiB = std::uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_TICKETS_UNDER_ASAN() GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer"
#else
#define SKIP_TICKETS_UNDER_ASAN() (void)0
#endif

// OpenBLAS's buffer calls stood in for: the tickets are what is tested, not the library.
char g_fake_buffer;
void* fake_alloc(int) { return &g_fake_buffer; }
void fake_release(void*) {}
const dense::BufferCalls kFakeCalls{&fake_alloc, &fake_release};

// Sets the soft address-space limit to the address space in use plus `room`.
bool room_of(std::uint64_t room) {
  rlimit r;
  if (getrlimit(RLIMIT_AS, &r) != 0) return false;
  r.rlim_cur = quellon::host::process_memory().address_space + room;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_cur > r.rlim_max) return false;
  return setrlimit(RLIMIT_AS, &r) == 0;
}

// The room for `tickets` buffers: a quarter of it beyond the margin goes to buffers;
// the rest is for the threads' stacks.
std::uint64_t room_for_tickets(std::size_t tickets) {
  return 64 * kTicketMiB + 4 * tickets * dense::kBufferBytes + 2 * dense::kBufferBytes;
}

// A limit leaving room for `tickets`, with the pool started under it (the count caps at
// its threads) and the buffers counted.
bool start_with_tickets(std::size_t tickets) {
  setenv("QUELLON_NUM_THREADS", "8", 1);
  if (!room_of(room_for_tickets(tickets))) return false;
  quellon::pool::num_threads();
  return dense::BufferTicket(kFakeCalls, {}).granted();
}

// Threads that meet after each wave, as the tiles of one update do before the next.
class TicketWaveJoin {
 public:
  explicit TicketWaveJoin(std::size_t threads) : threads_(threads) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    const std::uint64_t wave = wave_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++wave_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return wave_ != wave; });
  }
  std::uint64_t waves() {
    std::lock_guard lock(mutex_);
    return wave_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t threads_, arrived_ = 0;
  std::uint64_t wave_ = 0;
};

// The tickets of the product code: a BufferTicket held for the scope.
struct ProductTickets {
  struct Held {
    dense::BufferTicket ticket{kFakeCalls, {}};
  };
  static bool asleep_with_a_ticket_free() { return false; }
};

// The library's counting semaphore (g++ 12, bits/semaphore_base.h), step for step: a
// taker reads the count, tries 16 times to take one (a pause of the processor, then
// yields), then sleeps on the futex while the count still holds the value it read first;
// a giver wakes the sleepers only when the count was 0. Its steps between the reading
// and the sleep are inline code, which a wrapped call cannot pause, so they call the
// pause here themselves. A taker that read 1, lost its tries and slept just after a
// give from 0 sleeps with a ticket free until the next give from 0.
class LibrarySemaphoreSteps {
 public:
  static LibrarySemaphoreSteps& instance() {
    static LibrarySemaphoreSteps s;
    return s;
  }
  void set(int count) { count_.store(count); }
  void acquire() {
    for (;;) {
      const int seen = count_.load(std::memory_order_acquire);
      ticket_step_pause();
      for (int i = 0; i < 16; ++i) {
        if (try_acquire()) return;
        if (i >= 12) {
          ticket_step_pause();
          std::this_thread::yield();
        }
      }
      sleeping_.fetch_add(1);
      syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, seen, nullptr);
      sleeping_.fetch_sub(1);
      if (try_acquire()) return;
    }
  }
  void release() {
    if (count_.fetch_add(1, std::memory_order_release) > 0) return;
    syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, INT32_MAX);
  }
  bool asleep_with_a_ticket_free() const { return sleeping_.load() > 0 && count_.load() > 0; }

 private:
  bool try_acquire() {
    int old = count_.load(std::memory_order_acquire);
    return old != 0 && count_.compare_exchange_strong(old, old - 1, std::memory_order_acquire);
  }
  std::atomic<int> count_{0};
  std::atomic<int> sleeping_{0};
};

struct SemaphoreTickets {
  struct Held {
    Held() { LibrarySemaphoreSteps::instance().acquire(); }
    ~Held() { LibrarySemaphoreSteps::instance().release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };
  static bool asleep_with_a_ticket_free() { return LibrarySemaphoreSteps::instance().asleep_with_a_ticket_free(); }
};

// Runs `waves` waves on `threads` threads, each taking and giving `per_wave` tickets per
// wave, holding each for a pause. A wave that ends no more (the others wait at the join
// and take nothing meanwhile: a thread asleep with a ticket free stays asleep) ends the
// child with status 3: seen asleep with a ticket free for a second, or after 60 s.
template <class Tickets>
void run_ticket_waves(std::size_t threads, std::uint64_t waves, std::size_t per_wave) {
  TicketWaveJoin join(threads);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    std::uint64_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uint64_t at = join.waves();
      const auto idle = std::chrono::steady_clock::now() - last;
      if (at != seen) {
        seen = at;
        last = std::chrono::steady_clock::now();
      } else if (idle > std::chrono::seconds(60) ||
                 (idle > std::chrono::seconds(1) && Tickets::asleep_with_a_ticket_free())) {
        std::fprintf(stderr, "wave %llu of %llu did not end\n", static_cast<unsigned long long>(seen),
                     static_cast<unsigned long long>(waves));
        std::_Exit(3);
      }
    }
  });
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::uint64_t w = 0; w < waves; ++w) {
        for (std::size_t i = 0; i < per_wave; ++i) {
          const typename Tickets::Held held;
          ticket_step_pause();
        }
        join.arrive();
      }
    });
  for (std::thread& t : pool) t.join();
  finished.store(true);
  watchdog.join();
}

// A stand-in for OpenBLAS's mapping of a buffer that takes as long as the test wants:
// its first call stalls until `go_on`.
struct StalledMapping {
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, go_on = false;
  std::atomic<int> calls{0};
};
StalledMapping* g_stalled_mapping = nullptr;

void* stalling_alloc(int) {
  StalledMapping& m = *g_stalled_mapping;
  if (m.calls.fetch_add(1) == 0) {
    std::unique_lock lock(m.mutex);
    m.stalled = true;
    m.changed.notify_all();
    m.changed.wait(lock, [&] { return m.go_on; });
  }
  return &g_fake_buffer;
}

// A stand-in that lowers the limit after its first buffer (as another thread's
// allocations or a lowered ulimit would) and records a call made with no room left
// for the buffer: OpenBLAS would retry that mapping for ever.
std::atomic<int> g_mappings{0};
std::atomic<int> g_mappings_without_room{0};

void* shrinking_alloc(int) {
  const std::uint64_t limit = quellon::host::address_space_limit();
  const std::uint64_t used = quellon::host::process_memory().address_space;
  if (used >= limit || limit - used < dense::kBufferBytes) g_mappings_without_room.fetch_add(1);
  if (g_mappings.fetch_add(1) == 0 && !room_of(96 * kTicketMiB)) std::_Exit(2);
  return &g_fake_buffer;
}

// Ctrl-C while a product waits for a buffer: the stop request ends the wait without a
// buffer (the product is left undone), and a waiter of another run goes on waiting
// until a buffer is given back.
[[noreturn]] void stop_during_ticket_wait() {
  alarm(60);
  if (!start_with_tickets(1)) std::exit(2);
  std::optional<dense::BufferTicket> held;
  held.emplace(kFakeCalls, std::stop_token{});
  std::stop_source stop;
  std::atomic<int> stopped_got{-1}, other_got{-1};
  std::thread stopped([&] { stopped_got = dense::BufferTicket(kFakeCalls, stop.get_token()).granted(); });
  std::thread other([&] { other_got = dense::BufferTicket(kFakeCalls, {}).granted(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.request_stop();
  stopped.join();
  const bool other_waited = other_got.load() == -1;
  held.reset();
  other.join();
  std::exit(stopped_got.load() == 0 && other_waited && other_got.load() == 1 ? 0 : 1);
}

// A raised limit lets a product map more buffers. OpenBLAS may stall in that mapping
// (it retries a failed one for ever): the products that find a buffer free meanwhile
// take it and give it back, they do not wait for the mapping.
[[noreturn]] void products_beside_a_stalled_mapping() {
  alarm(60);
  if (!start_with_tickets(1)) std::exit(2);
  StalledMapping mapping;
  g_stalled_mapping = &mapping;
  const dense::BufferCalls stalling{&stalling_alloc, &fake_release};
  if (!room_of(room_for_tickets(3))) std::exit(2);
  std::thread mapper([&] { (void)dense::BufferTicket(stalling, {}); });
  {
    std::unique_lock lock(mapping.mutex);
    mapping.changed.wait(lock, [&] { return mapping.stalled; });
  }
  bool all = true;
  for (int i = 0; i < 20; ++i) all = dense::BufferTicket(stalling, {}).granted() && all;
  {
    std::lock_guard lock(mapping.mutex);
    mapping.go_on = true;
  }
  mapping.changed.notify_all();
  mapper.join();
  std::exit(all && mapping.calls.load() >= 2 ? 0 : 1);
}

// Buffers are mapped one by one while the limit still leaves room for each: a limit
// lowered after the first leaves one buffer, which the products then share.
[[noreturn]] void mapping_under_a_lowered_limit() {
  alarm(60);
  setenv("QUELLON_NUM_THREADS", "8", 1);
  if (!room_of(room_for_tickets(3))) std::exit(2);
  quellon::pool::num_threads();
  const dense::BufferCalls shrinking{&shrinking_alloc, &fake_release};
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) granted += dense::BufferTicket(shrinking, {}).granted();
    });
  for (std::thread& t : threads) t.join();
  std::exit(granted.load() == 200 && g_mappings.load() == 1 && g_mappings_without_room.load() == 0 ? 0 : 1);
}

// Ctrl-C in a factorisation whose threads wait for the one buffer the limit leaves them
// (eight threads, the stop requested from the progress hook after half the supernodes):
// it fails as Interrupted with no more supernodes finished than the threads had under
// way, and the next, without the request, is as accurate as ever (on the same pooled
// work memory: a product left undone leaves nothing behind).
[[noreturn]] void factorisation_stopped_on_one_buffer() {
  using cd = std::complex<double>;
  alarm(300);
  // Room for one buffer and the factor (the first product counts the buffers).
  setenv("QUELLON_NUM_THREADS", "8", 1);
  if (!room_of(room_for_tickets(1) + 2 * dense::kBufferBytes)) std::exit(2);
  quellon::pool::num_threads();
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(26, 25, 24, cd(2.3, 0.01));
  LdltSettings s;
  s.threads = ThreadCount::fixed(8);
  auto analysed = analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, s);
  if (!analysed.ok()) std::exit(2);
  SymbolicAnalysis an = std::move(analysed).value();
  const std::uint64_t half = an.supernodes.size() / 2;
  std::stop_source later;
  std::atomic<std::uint64_t> finished{0};
  LdltSettings stopped = s;
  stopped.stop = later.get_token();
  stopped.progress = [&](std::uint64_t done) {
    finished.fetch_add(1);
    if (done == half) later.request_stop();
  };
  auto solver = LdltSolver<cd>::factor_with_layout(an, a, s);
  if (!solver.ok()) std::exit(3);
  LdltSolver<cd>& f = *solver.value();
  // Refactorisations, which reuse the solver's pooled work memory.
  auto cut = f.refactor(an, a, stopped);
  const bool interrupted = !cut.ok() && cut.error() == SolverError::interrupted() && finished.load() <= half + 7;
  if (!f.refactor(an, a, s).ok()) std::exit(3);
  const std::vector<cd> b(a.n, cd(1.0, -0.5));
  const auto x = f.solve(b, 1);
  std::exit(interrupted && x.ok() && testing::backward_error(a, x.value(), b) < 1e-12 ? 0 : 1);
}

}  // namespace

// More threads than tickets, thousands of waves joined as the tiles of an update are,
// and pauses at every sleeping step: no thread sleeps while a ticket is free.
TEST(BufferTicketsDeathTest, ThreadsOnFewTicketsNeverSleepWithATicketFree) {
  SKIP_TICKETS_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t tickets : {1, 2, 3}) {
    EXPECT_EXIT(
        {
          alarm(600);
          if (!start_with_tickets(tickets)) std::exit(2);
          g_ticket_pauses_armed.store(true);
          run_ticket_waves<ProductTickets>(16, 2000, 1);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << tickets << " tickets";
  }
}

// The same waves and pauses catch the library's semaphore asleep with a ticket free.
TEST(BufferTicketsDeathTest, TheLibrarySemaphoreStepsSleepWithATicketFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(600);
        LibrarySemaphoreSteps::instance().set(2);
        g_ticket_pauses_armed.store(true);
        run_ticket_waves<SemaphoreTickets>(16, 100000, 2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "did not end");
}

TEST(BufferTicketsDeathTest, AStopRequestEndsAWaitForABuffer) {
  SKIP_TICKETS_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_during_ticket_wait(), ::testing::ExitedWithCode(0), "");
}

TEST(BufferTicketsDeathTest, AStopRequestEndsAFactorisationWaitingForItsBuffer) {
  SKIP_TICKETS_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(factorisation_stopped_on_one_buffer(), ::testing::ExitedWithCode(0), "");
}

TEST(BufferTicketsDeathTest, AStalledMappingDoesNotHoldUpProductsWithABufferFree) {
  SKIP_TICKETS_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(products_beside_a_stalled_mapping(), ::testing::ExitedWithCode(0), "");
}

TEST(BufferTicketsDeathTest, MappingStopsWhereTheLimitLeavesNoRoom) {
  SKIP_TICKETS_UNDER_ASAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mapping_under_a_lowered_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace kestrix
