/*
 * Checks the arithmetic and the texts that guard a run against exhausting memory. Sizes are added
 * and multiplied with saturation, a PeakEstimate is weighed against a Headroom, and a failed
 * allocation is turned into an OutOfMemory that names the run. Most checks pass in a hand-built
 * Headroom, so their figures do not depend on the machine. The last test reads the real process
 * and sets a real address-space limit, which it confines to a child process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "common/memory_budget.hpp"
#include "common/thread_pool.hpp"

using namespace quellon;
using memory::Headroom;
using memory::LimitKind;
using memory::PeakEstimate;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MB = 1000000;

// Keeps the fields consistent, as the checks rely on bytes being what is left: a limit of 1000 MB
// with 800 MB in use gives 200 MB. in_use must not exceed limit, or the unsigned subtraction wraps
// to a huge headroom.
Headroom address_space(std::uint64_t limit, std::uint64_t in_use, std::uint64_t resident) {
  Headroom h;
  h.kind = LimitKind::AddressSpace;
  h.limit = limit;
  h.in_use = in_use;
  h.bytes = limit - in_use;
  h.resident = resident;
  return h;
}

// Sets RLIMIT_AS 64 MiB above the process's address space: 0 when the limit is read
// back and binds the headroom.
int limit_is_read() {
  const std::uint64_t limit = host::process_memory().address_space + (std::uint64_t{64} << 20);
  rlimit r;
  // Lowering the hard limit too cannot be undone by an unprivileged process, so this may run only
  // in a process that is about to exit.
  r.rlim_cur = r.rlim_max = limit;
  if (setrlimit(RLIMIT_AS, &r) != 0) return 2;
  const Headroom h = memory::headroom();
  // The headroom is compared with <= because the process may map more memory between the reading
  // that set the limit and this one.
  return host::address_space_limit() == limit && h.kind == LimitKind::AddressSpace && h.limit == limit &&
                 h.bytes <= (std::uint64_t{64} << 20)
             ? 0
             : 1;
}

}  // namespace

TEST(MemoryBudget, SaturatingSizesAndTheirText) {
  EXPECT_EQ(memory::times(3, 5), 15u);
  // The product would be 2^80, so it sticks at kMax instead of wrapping to 0. megabytes() gives
  // kMax a text of its own, since a saturated size is no longer a real figure.
  EXPECT_EQ(memory::times(std::uint64_t{1} << 40, std::uint64_t{1} << 40), kMax);
  EXPECT_EQ(memory::times(kMax, 0), 0u);
  EXPECT_EQ(memory::plus(kMax - 1, 1), kMax);
  EXPECT_EQ(memory::plus(kMax, kMax), kMax);
  EXPECT_EQ(memory::megabytes(1300 * MB), "1300 MB");
  EXPECT_EQ(memory::megabytes(0), "0 MB");
  EXPECT_EQ(memory::megabytes(kMax), "more than the 64-bit address space");
}

TEST(MemoryBudget, DescribesTheBindingLimit) {
  EXPECT_EQ(memory::describe(address_space(1024 * MB, 400 * MB, 90 * MB)),
            "the address-space limit (ulimit -v) of 1024 MB, 400 MB of it in use");
  Headroom avail;
  avail.kind = LimitKind::Available;
  avail.limit = avail.bytes = 9400 * MB;
  EXPECT_EQ(memory::describe(avail), "MemAvailable (9400 MB)");
  Headroom cg;
  cg.kind = LimitKind::Cgroup;
  cg.limit = 4000 * MB;
  cg.in_use = 3100 * MB;
  EXPECT_EQ(memory::describe(cg), "the cgroup memory limit of 4000 MB, 3100 MB of it in use");
  EXPECT_EQ(memory::describe(Headroom{}), "no known limit");
}

// A run fits up to the headroom exactly; one byte more is refused with the estimate,
// its parts, the limit and the advice. Address space that is only reserved counts
// against an address-space limit only.
TEST(MemoryBudget, RefusesARunBeyondTheHeadroom) {
  const Headroom h = address_space(1000 * MB, 800 * MB, 50 * MB);  // 200 MB left
  PeakEstimate e;
  e.add("factor", 150 * MB);
  e.add("assembled system", 50 * MB);
  EXPECT_TRUE(memory::check("run", e, "advice", h).ok());
  // So far the estimate is 50 MB resident + 150 + 50 = 250 MB, exactly what can be reached: 50 MB
  // resident plus 200 MB left. This byte tips it over, although the message still shows 250 MB on
  // both sides because it prints whole megabytes.
  e.add("tiny", 1);
  const Status refused = memory::check("run_sweep (9 unknowns)", e, "use a coarser mesh", h);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Memory);
  EXPECT_EQ(refused.error().message,
            "run_sweep (9 unknowns): estimated peak 250 MB (50 MB now + factor 150 MB + assembled system 50 MB) "
            "exceeds the 250 MB this process can reach (the address-space limit (ulimit -v) of 1000 MB, 800 MB of "
            "it in use); use a coarser mesh");

  PeakEstimate buffers;
  buffers.add("frames", 100 * MB);
  // With these buffers the run asks for 100 + 134 = 234 MB of new address space where 200 MB are
  // left, so it is refused; the frames alone would fit.
  buffers.address_only = 134 * MB;
  const Status by_buffers = memory::check("run", buffers, "advice", h);
  ASSERT_FALSE(by_buffers.ok());
  EXPECT_NE(by_buffers.error().message.find("estimated peak 284 MB (50 MB now + frames 100 MB + address space for "
                                            "work buffers 134 MB)"),
            std::string::npos)
      << by_buffers.error().message;
  Headroom avail;
  avail.kind = LimitKind::Available;
  avail.limit = avail.bytes = 200 * MB;
  // The same estimate passes here: against available memory only the 100 MB of frames count, not
  // the 134 MB that are merely reserved.
  EXPECT_TRUE(memory::check("run", buffers, "advice", avail).ok());
  // No known limit refuses nothing, even a saturated estimate.
  PeakEstimate huge;
  huge.add("frames", kMax);
  EXPECT_TRUE(memory::check("run", huge, "advice", Headroom{}).ok());
  EXPECT_FALSE(memory::check("run", huge, "advice", avail).ok());
}

TEST(MemoryBudget, ExhaustedAllocationsSayWhatAndHowMuch) {
  // Gives back the text of the OutOfMemory that escapes, or a marker when none does. The peak is
  // handed over as a callable, not a number, so that a failure while estimating can be tested as
  // well.
  const auto run = [](auto peak, auto fn) -> std::string {
    try {
      memory::naming_exhaustion("run_sweep (9 DOFs)", peak, fn);
    } catch (const memory::OutOfMemory& e) {
      return e.what();
    }
    return "no exception";
  };
  // The return type is spelled out because a body that only throws would deduce void, while
  // naming_exhaustion passes on the result of the function it runs.
  const auto fails = []() -> int { throw std::bad_alloc(); };
  // rfind(text, 0) == 0 tests for a prefix; what follows the parenthesis is left unchecked.
  EXPECT_EQ(run([] { return 42 * MB; }, fails).rfind("run_sweep (9 DOFs) ran out of memory at an estimated peak of 42 MB (", 0),
            0u);
  // The estimate itself may fail: the text goes without it.
  EXPECT_EQ(run([]() -> std::uint64_t { throw std::bad_alloc(); }, fails).rfind("run_sweep (9 DOFs) ran out of memory (", 0),
            0u);
  // An exhaustion that already names its allocation keeps its text.
  EXPECT_EQ(run([] { return 1; }, []() -> int { throw memory::OutOfMemory("inner text"); }), "inner text");
  EXPECT_EQ(memory::naming_exhaustion("x", [] { return 1; }, [] { return 7; }), 7);
  EXPECT_EQ(memory::exhausted_text().rfind("out of memory: a native allocation failed (", 0), 0u);
  try {
    memory::exhausted("the frames", 42 * MB);
  } catch (const memory::OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not allocate 42 MB for the frames (", 0), 0u) << e.what();
  }
  // Sizes that overflow, or exceed any memory, are refused before an allocation.
  EXPECT_THROW(memory::reserve_check("a basis", kMax / 2, 8), memory::OutOfMemory);
  // 2^50 elements of 8 bytes make 2^53 bytes, which still fits in 64 bits: this case is refused
  // for its sheer size, where the one above overflows.
  EXPECT_THROW(memory::reserve_check("a basis", std::uint64_t{1} << 50, 8), memory::OutOfMemory);
  EXPECT_NO_THROW(memory::reserve_check("a basis", 1000, 8));
}

TEST(MemoryBudget, PoolThreadsUnderAnAddressSpaceLimit) {
  const std::uint64_t stack = pool::kLimitedWorkerStackBytes;
  struct Case {
    std::size_t threads;
    std::uint64_t room;
    std::size_t fit;
  };
  // Each thread is allowed four stacks' worth of room: 32 stacks carry 8 threads, 31 carry 31 / 4
  // = 7. One thread always remains, even with no room at all, and a message appears only if the
  // count was reduced.
  for (const Case& c : {Case{8, 64 * stack, 8}, Case{8, 32 * stack, 8}, Case{8, 31 * stack, 7},
                        Case{8, 4 * stack, 1}, Case{8, 0, 1}, Case{1, 0, 1}}) {
    const pool::ThreadCount got = pool::threads_within_address_limit(c.threads, c.room);
    EXPECT_EQ(got.threads, c.fit) << c.threads << " threads, room " << c.room;
    EXPECT_EQ(got.message.empty(), c.fit == c.threads);
  }
  EXPECT_EQ(pool::threads_within_address_limit(8, 4 * stack).message,
            "the address-space limit (ulimit -v) leaves 67 MB: using 1 thread instead of 8");
}

TEST(MemoryBudget, ProcessFiguresAndTheAddressSpaceLimit) {
  const host::ProcessMemory self = host::process_memory();
  EXPECT_GT(self.resident, 0u);
  EXPECT_GE(self.address_space, self.resident);
  const Headroom h = memory::headroom();
  EXPECT_NE(h.kind, LimitKind::None);  // MemAvailable at least
  EXPECT_GT(h.resident, 0u);
  // A limit set in a child: it is read, and it binds the headroom. (AddressSanitizer
  // maps memory as it goes and cannot live under such a limit.)
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer";
#endif
  // EXPECT_EXIT runs the statement in a child, so the limit never touches this process. Exit code
  // 1 means the limit was not read back or did not bind, 2 that setrlimit itself failed.
  EXPECT_EXIT(std::exit(limit_is_read()), ::testing::ExitedWithCode(0), "");
}
