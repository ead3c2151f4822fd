#include "geometry-kernel/topo/large_arrays.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/thread_pool.hpp"

namespace tessark {

void touch_pages(void* p, std::size_t bytes) {
  constexpr std::size_t PAGE = 4096;
  constexpr std::size_t MIN_BYTES = std::size_t{4} << 20;  // below this, one thread is as quick
  if (bytes < MIN_BYTES || quellon::pool::num_threads() < 2) return;
  // The storage is allocated but holds no objects yet: a byte written into it is
  // overwritten by the value-initialisation that follows.
  auto* base = static_cast<volatile unsigned char*>(p);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + PAGE - 1) / PAGE, 64),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) base[k * PAGE] = 0;
                    });
}

}  // namespace tessark
