// The peer of a frequency sweep: MUMPS (Debian's sequential build, symmetric mode,
// its own default ordering, threaded OpenBLAS) solving dumped sweep systems as a sweep
// without reuse would: one analysis, then one factorisation and one solve of all the
// right-hand sides per frequency.
//
//   sweep_mumps_bench N FILE.veldor [FILE.veldor ...]
//
// Reads the dump files (QUELLON_DUMP_DIR) and runs N frequencies, taking the files in
// turn; prints the analysis, per-frequency factor and solve times, their total, the
// factor entries and the peak memory MUMPS reports, and the residual of each solve.
#include <zmumps_c.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks/support/veldor.hpp"

namespace {

using cd = std::complex<double>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using Dump = quellon::bench::VeldorDump;

// max over right-hand sides of ||A x - b|| / ||b|| with the full symmetric A.
double residual(const Dump& d, const std::vector<cd>& x) {
  double worst = 0.0;
  for (std::uint64_t j = 0; j < d.n_rhs; ++j) {
    const cd* xj = x.data() + j * d.n;
    const cd* bj = d.rhs.data() + j * d.n;
    std::vector<cd> ax(d.n);
    for (std::uint64_t c = 0; c < d.n; ++c)
      for (std::uint64_t k = d.col_ptr[c]; k < d.col_ptr[c + 1]; ++k) {
        const std::uint64_t r = d.row_idx[k];
        ax[r] += d.values[k] * xj[c];
        if (r != c) ax[c] += d.values[k] * xj[r];
      }
    double num = 0.0, den = 0.0;
    for (std::uint64_t i = 0; i < d.n; ++i) {
      num += std::norm(ax[i] - bj[i]);
      den += std::norm(bj[i]);
    }
    worst = std::max(worst, den > 0.0 ? std::sqrt(num / den) : std::sqrt(num));
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s N FILE.veldor [FILE.veldor ...]\n", argv[0]);
    return 2;
  }
  const int n_freq = std::atoi(argv[1]);
  std::vector<Dump> dumps;
  for (int i = 2; i < argc; ++i) dumps.push_back(quellon::bench::read_veldor(argv[i]));
  const Dump& first = dumps.front();
  for (const Dump& d : dumps)
    if (d.n != first.n || d.col_ptr != first.col_ptr || d.row_idx != first.row_idx) {
      std::fprintf(stderr, "dumps of different patterns\n");
      return 2;
    }

  ZMUMPS_STRUC_C id{};
  id.comm_fortran = -987654;  // MPI_COMM_WORLD of the sequential library
  id.par = 1;
  id.sym = 2;  // general symmetric
  id.job = -1;
  zmumps_c(&id);
  id.icntl[0] = id.icntl[1] = id.icntl[2] = -1;
  id.icntl[3] = 0;
  std::vector<MUMPS_INT> irn, jcn;
  irn.reserve(first.nnz);
  jcn.reserve(first.nnz);
  for (std::uint64_t c = 0; c < first.n; ++c)
    for (std::uint64_t k = first.col_ptr[c]; k < first.col_ptr[c + 1]; ++k) {
      irn.push_back(static_cast<MUMPS_INT>(first.row_idx[k] + 1));
      jcn.push_back(static_cast<MUMPS_INT>(c + 1));
    }
  std::vector<cd> values = first.values;
  id.n = static_cast<MUMPS_INT>(first.n);
  id.nnz = static_cast<MUMPS_INT8>(first.nnz);
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(values.data());

  const auto total_start = Clock::now();
  auto t = Clock::now();
  id.job = 1;
  zmumps_c(&id);
  const double analyse = seconds_since(t);
  if (id.infog[0] < 0) {
    std::fprintf(stderr, "MUMPS analysis INFOG(1)=%d INFOG(2)=%d\n", id.infog[0], id.infog[1]);
    return 4;
  }
  double factor = 0.0, solve = 0.0, worst = 0.0;
  std::vector<cd> x;
  for (int f = 0; f < n_freq; ++f) {
    const Dump& d = dumps[static_cast<std::size_t>(f) % dumps.size()];
    values = d.values;
    id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(values.data());
    t = Clock::now();
    id.job = 2;
    zmumps_c(&id);
    factor += seconds_since(t);
    if (id.infog[0] < 0) {
      std::fprintf(stderr, "MUMPS factor INFOG(1)=%d INFOG(2)=%d\n", id.infog[0], id.infog[1]);
      return 4;
    }
    x = d.rhs;
    id.rhs = reinterpret_cast<ZMUMPS_COMPLEX*>(x.data());
    id.nrhs = static_cast<MUMPS_INT>(d.n_rhs);
    id.lrhs = id.n;
    t = Clock::now();
    id.job = 3;
    zmumps_c(&id);
    solve += seconds_since(t);
    if (f < static_cast<int>(dumps.size())) worst = std::max(worst, residual(d, x));
  }
  const double total = seconds_since(total_start);
  const double entries = id.infog[28] >= 0 ? id.infog[28] : -1e6 * id.infog[28];
  std::printf("mumps n=%llu nnz(lower)=%llu rhs=%llu freqs=%d analyse_s=%.3f factor_s=%.3f (%.3f each) "
              "solve_s=%.3f total_s=%.3f factor_entries=%.4g peak_MB=%d residual=%.2e\n",
              static_cast<unsigned long long>(first.n), static_cast<unsigned long long>(first.nnz),
              static_cast<unsigned long long>(first.n_rhs), n_freq, analyse, factor, factor / n_freq, solve, total,
              entries, id.infog[20], worst);
  id.job = -2;
  zmumps_c(&id);
  return 0;
}
