// The inner loop of a sweep's COCG hit, stage by stage, on dumped sweep systems: the
// held factor is that of the first dump; the second dump's matrix and right-hand
// sides are then solved as the sweep would (matrix build, symmetric products, the
// batched preconditioning solve, COCG itself), at each thread count asked for.
//
//   sweep_solve_bench FIRST.veldor SECOND.veldor [--threads 1,8] [--repeat 7] [--layout 1]
//                     [--rhs 1,2,4,8] [--only-dense 1] [--cpu 1]
//
// Dumps come from a sweep run with QUELLON_DUMP_DIR and QUELLON_DUMP_LIMIT=2 (see
// sweep_bench.py). Prints medians in milliseconds; the solve's rate is the bytes of
// the factor entries that the sweeps read (the strictly lower part of each panel),
// once forward and once backward, divided by the solve time. --layout 1 also prints where the panel entries sit
// (subtrees and levels of the solve layout). --rhs times solve_many with that many dense
// right-hand sides (fixed pseudo-random values, no zeros) against one of them alone.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "benchmarks/support/veldor.hpp"
#include "common/thread_pool.hpp"
#include "core/linalg.hpp"
#include "fd/cocg.hpp"
#include "fd/sweep.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/sparse/symmetric_product.hpp"
#include "sparse-solver/symbolic/analysis.hpp"

namespace {

using cd = std::complex<double>;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// With --cpu 1 the dense solves are timed in process CPU time, which a loaded machine
// disturbs less than the wall clock (meaningful at one thread only).
bool cpu_clock = false;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The median of `repeat` timed calls; `fastest` receives the shortest.
double median_ms(std::size_t repeat, const std::function<void()>& fn, double* fastest = nullptr) {
  std::vector<double> t;
  for (std::size_t i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    const double cpu_start = cpu_clock ? process_cpu_ms() : 0.0;
    fn();
    t.push_back(cpu_clock ? process_cpu_ms() - cpu_start : ms_since(start));
  }
  std::sort(t.begin(), t.end());
  if (fastest) *fastest = t.front();
  return t[t.size() / 2];
}

struct Triplets {
  std::vector<std::size_t> rows, cols;
  std::vector<cd> vals;
  std::vector<std::vector<cd>> rhs;
};

Triplets triplets(const quellon::bench::VeldorDump& d) {
  Triplets t;
  for (std::uint64_t c = 0; c < d.n; ++c)
    for (std::uint64_t k = d.col_ptr[c]; k < d.col_ptr[c + 1]; ++k) {
      t.rows.push_back(d.row_idx[k]);
      t.cols.push_back(c);
    }
  t.vals = d.values;
  for (std::uint64_t j = 0; j < d.n_rhs; ++j)
    t.rhs.emplace_back(d.rhs.begin() + static_cast<std::ptrdiff_t>(j * d.n),
                       d.rhs.begin() + static_cast<std::ptrdiff_t>((j + 1) * d.n));
  return t;
}

// Where the factor's panel entries sit: the subtrees, then each level of top supernodes.
void print_layout(const kestrix::supernodal::SolveLayout<cd>& layout) {
  const auto entries = [&](std::uint32_t s) { return layout.value_offsets[s + 1] - layout.value_offsets[s]; };
  std::uint64_t total = 0, largest = 0;
  for (const auto& t : layout.subtrees) {
    std::uint64_t e = 0;
    for (const std::uint32_t s : t.nodes) e += entries(s);
    total += e;
    largest = std::max(largest, e);
  }
  std::printf("  subtrees: %zu, %.2fM entries, largest %.2fM\n", layout.subtrees.size(), total / 1e6, largest / 1e6);
  for (std::size_t d = 0; d < layout.levels.size(); ++d) {
    std::uint64_t e = 0, blocked = 0;
    for (const std::uint32_t s : layout.levels[d]) {
      e += entries(s);
      const std::uint64_t nc = layout.col_ptr[s + 1] - layout.col_ptr[s];
      blocked += nc * (nc + layout.row_offsets[s + 1] - layout.row_offsets[s]) >= layout.settings.big_node_entries;
    }
    std::printf("  level %zu: %zu supernodes (%llu blocked), %.2fM entries\n", d, layout.levels[d].size(),
                static_cast<unsigned long long>(blocked), e / 1e6);
  }
}

// k right-hand sides of n values without zeros, the same at every run.
std::vector<std::vector<cd>> dense_rhs(std::size_t n, std::size_t k) {
  std::vector<std::vector<cd>> b(k, std::vector<cd>(n));
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return 0.5 + static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  for (auto& v : b)
    for (cd& x : v) x = {next(), next() - 1.0};
  return b;
}

std::string fmt_rhs(std::size_t k, double ms, double ratio, double gbs, double fastest) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "\n    %zu rhs %.2f ms (%.2fx the first count, factor read %.1f GB/s; fastest %.2f ms)",
                k, ms, ratio, gbs, fastest);
  return buf;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FIRST.veldor SECOND.veldor [--threads 1,8] [--repeat 7] [--layout 1]\n", argv[0]);
    return 2;
  }
  std::vector<std::size_t> threads{1, 8}, rhs_counts{1, 2, 4, 8};
  std::size_t repeat = 7;
  bool show_layout = false, only_dense = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--repeat") repeat = std::max(1, std::atoi(v.c_str()));
    if (k == "--layout") show_layout = v == "1";
    if (k == "--only-dense") only_dense = v == "1";
    if (k == "--cpu") cpu_clock = v == "1";
    const auto list = [&](std::vector<std::size_t>& out) {
      out.clear();
      for (std::size_t p = 0; p < v.size();) {
        const std::size_t q = std::min(v.find(',', p), v.size());
        out.push_back(std::max(1, std::atoi(v.substr(p, q - p).c_str())));
        p = q + 1;
      }
    };
    if (k == "--threads") list(threads);
    if (k == "--rhs") list(rhs_counts);
  }
  const Triplets first = triplets(quellon::bench::read_veldor(argv[1]));
  const Triplets second = triplets(quellon::bench::read_veldor(argv[2]));
  const std::size_t n = first.rhs.empty() ? 0 : first.rhs[0].size();

  quellon::SparseLdlt<cd> solver;
  solver.set_nrhs(std::max<std::size_t>(first.rhs.size(), 1));
  auto start = Clock::now();
  if (auto r = solver.factorize(n, first.rows, first.cols, first.vals); !r.ok()) fail(r.error());
  const double factor_ms = ms_since(start);
  const auto& layout = solver.solver()->layout();
  double read_bytes = 0.0;
  for (std::uint32_t s = 0; s < layout.supernodes(); ++s) {
    const double nc = layout.col_ptr[s + 1] - layout.col_ptr[s];
    const double off = layout.row_offsets[s + 1] - layout.row_offsets[s];
    read_bytes += (nc * off + nc * (nc - 1) / 2) * sizeof(cd);
  }
  std::size_t top = 0;
  for (const auto& level : layout.levels) top += level.size();
  std::printf("n=%zu rhs=%zu factor %.0f ms (threads=%zu), L read by a sweep %.1f MB, supernodes %zu, subtrees %zu, "
              "levels %zu, top supernodes %zu\n",
              n, second.rhs.size(), factor_ms, quellon::pool::num_threads(), read_bytes / 1e6, layout.supernodes(),
              layout.subtrees.size(), layout.levels.size(), top);
  if (show_layout) print_layout(layout);
  const auto& plan = *solver.planned();
  const auto& est = *solver.estimate();
  const quellon::fd::reuse::FactorWork work{est.total_work, est.factor_entries, solver.analysis()->matrix_nnz, n};
  const std::size_t budget =
      std::min(quellon::fd::sweep::cocg_budget(plan.rhs_bytes, plan.nrhs, second.rhs.size()),
               quellon::fd::reuse::break_even(quellon::fd::reuse::work_costs(work, second.rhs.size())));
  std::printf("COCG budget %zu steps (break-even of the work-count model)\n", budget);

  for (const std::size_t t : threads) {
    quellon::pool::run_with_threads(t, [&] {
      const double gb = 2.0 * read_bytes / 1e9;
      const auto dense_solves = [&] {
        std::string dense;
        double dense_one = 0.0;
        for (const std::size_t k : rhs_counts) {
          const std::vector<std::vector<cd>> b = dense_rhs(n, k);
          double fastest = 0.0;
          const double ms = median_ms(
              repeat, [&] {
                if (!solver.solve_many(b).ok()) fail("solve_many failed");
              },
              &fastest);
          if (k == rhs_counts.front()) dense_one = ms;
          dense += fmt_rhs(k, ms, ms / dense_one, gb / (ms / 1e3), fastest);
        }
        return dense;
      };
      if (only_dense) {
        std::printf("threads=%zu\n  dense right-hand sides:%s\n", t, dense_solves().c_str());
        return;
      }
      std::optional<kestrix::CscMatrix<cd>> a;
      const double build = median_ms(repeat, [&] {
        auto m = solver.build_matrix(n, second.rows, second.cols, second.vals);
        if (!m.ok()) fail(m.error());
        a = std::move(m).value();
      });
      std::vector<cd> y(n);
      const double matvec = median_ms(repeat, [&] { a->symmetric_matvec(second.rhs[0], y); });
      kestrix::SymmetricProduct<cd> rows;
      rows.refresh(*a);
      const double rows_build = median_ms(repeat, [&] { rows.refresh(*a); });
      const double product = median_ms(repeat, [&] { rows.apply(second.rhs[0], y); });
      std::vector<cd> y2(n);
      const std::span<const cd> xs[2] = {second.rhs[0], second.rhs.back()};
      const std::span<cd> ys[2] = {y, y2};
      const double product2 = median_ms(repeat, [&] { rows.apply(xs, ys); });
      const double solve1 = median_ms(repeat, [&] {
        if (!solver.solve(second.rhs[0]).ok()) fail("solve failed");
      });
      const double solve_many = median_ms(repeat, [&] {
        if (!solver.solve_many(second.rhs).ok()) fail("solve_many failed");
      });
      std::size_t iterations = 0;
      const double cocg = median_ms(repeat, [&] {
        auto m = solver.build_matrix(n, second.rows, second.cols, second.vals);
        if (!m.ok()) fail(m.error());
        const kestrix::CscMatrix<cd> am = std::move(m).value();
        rows.refresh(am);
        quellon::fd::CocgVectors x;
        const auto outcomes = quellon::fd::cocg(
            second.rhs, x,
            [&](std::span<const std::span<const cd>> v, std::span<const std::span<cd>> w) { rows.apply(v, w); },
            [&](std::span<const std::vector<cd>> r, quellon::fd::CocgVectors& z) {
              auto s = solver.solve_many(r);
              if (!s.ok()) return false;
              z = std::move(s).value();
              return true;
            },
            budget);
        iterations = 0;
        for (const auto& o : outcomes) {
          if (!o.converged) fail("COCG did not converge");
          iterations = std::max(iterations, o.iterations);
        }
      });
      const std::string dense = dense_solves();
      std::printf("threads=%zu\n  build_matrix %.1f ms, SymmetricProduct::refresh %.1f ms\n"
                  "  product: CscMatrix::symmetric_matvec %.1f ms, SymmetricProduct::apply %.1f ms, "
                  "two vectors at once %.1f ms\n"
                  "  solve: 1 rhs %.1f ms (%.1f GB/s), %zu rhs (solve_many) %.1f ms (%.1f GB/s)\n"
                  "  cocg: %zu iterations %.1f ms\n  dense right-hand sides:%s\n",
                  t, build, rows_build, matvec, product, product2, solve1, gb / (solve1 / 1e3), second.rhs.size(), solve_many,
                  gb / (solve_many / 1e3), iterations, cocg, dense.c_str());
      std::fflush(stdout);
    });
  }
  return 0;
}
