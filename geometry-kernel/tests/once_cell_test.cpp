#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/once_cell.hpp"

namespace tessark {

// Every task of a parallel loop asks for a value whose build runs a parallel loop of its
// own (as the first users of a shared surface's search tree do). The thread building it
// waits inside that loop for work other threads took; were it to take a task of the
// outer loop meanwhile, that task would wait for the value it is building, for ever.
// The hang needs a thread free to take some of the build's work at that moment: 200
// rounds give it many chances (on 8 threads the cell without that isolation hung in half
// of the runs); a child that does not end in two minutes has hung.
TEST(OnceCellDeathTest, ABuildWithParallelWorkAskedForByParallelTasksEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(120);
        quellon::pool::ensure_started();
        std::atomic<int> builds{0};
        for (int round = 0; round < 200; ++round) {
          OnceCell<std::vector<double>> cell;
          std::vector<double> read(4096, 0.0);
          tbb::parallel_for(0, 4096, [&](int i) {
            const std::vector<double>& v = cell.get_or_init([&] {
              builds.fetch_add(1);
              std::vector<double> values(100000);
              tbb::parallel_for(0, 100000, [&](int j) {
                values[j] = 0.5 * j;
                for (int k = 0; k < 50; ++k) values[j] += k;
              });
              return values;
            });
            read[i] = v[static_cast<std::size_t>(i)];
          });
          if (read[4095] != 0.5 * 4095 + 1225) std::exit(1);
        }
        std::exit(builds.load() == 200 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tessark
