// The sparse direct solver against its peers on the same complex symmetric matrices:
// kestrix (analysis, LdltSolver factor and solve), MUMPS (Debian libmumps-seq, symmetric
// mode, its default ordering, threaded OpenBLAS) and MKL PARDISO (pip `mkl`, opened at
// run time, complex symmetric type 6, nested-dissection ordering). Every run is a fresh
// child process with the thread count in its environment, so thread settings and the
// peak memory (VmHWM above the resident size before the solver starts) are its own.
//
//   sparse_solver_bench [--cases "helm40;helm80;wr90"] [--threads 1,8] [--repeat 3]
//                       [--solvers ours,mumps,pardiso] [--nrhs 1]
//
// Cases: helmN, the 7-point operator on an N^3 grid with a real shift that makes it
// indefinite and a small loss; box:A,B,L,H, a Nedelec system of order 2 at 10 GHz on a
// gmsh mesh of an A x B x L mm box of size H with PEC walls and two TE10 ports (wr90 is
// box:22.86,10.16,100,2 and cube is box:20,20,20,1.5); the system is cached in TMPDIR.
// Prints the medians of analyse, factor and solve (of --nrhs right-hand sides at once,
// default one) times, nnz(L), peak memory and the largest backward error of the
// right-hand sides, then our ratios against each peer.
#include <dlfcn.h>
#include <mpi.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmumps_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/support/grid.hpp"
#include "benchmarks/support/timing.hpp"
#include "common/host.hpp"
#include "core/core.hpp"
#include "fd/assembly.hpp"
#include "fd/fd.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "sparse-solver/kestrix.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/tests/support/backward_error.hpp"

// Compares sparse direct solvers by running the program as two roles: a driver that parses options
// and prints tables, and a child that runs one solver on one matrix. For each case, thread count,
// repeat and solver the driver starts its own executable again with --child and reads one RESULT
// line back through a pipe. The child rebuilds or loads the matrix by name, makes the same seeded
// right-hand sides, times analysis, factor and solve, and adds memory and backward error. The
// driver then takes medians per solver and divides ours by each peer. print_result and spawn_run
// share the order of the fields, so they must change together.
extern char** environ;

namespace {

using cd = std::complex<double>;
using quellon::bench::Clock;
using kestrix::CscMatrix;

// Empty items are dropped, so "1,,8" gives two items and an empty string gives an empty vector.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Resident and peak resident memory of this process (bytes).
std::pair<std::uint64_t, std::uint64_t> rss_and_peak() {
  // The kernel reports these values in kB, so "VmRSS:    2048 kB" becomes 2048 * 1024 = 2097152
  // bytes; stoull skips the padding and stops before the unit. If the file cannot be read, both
  // values stay 0.
  std::ifstream in("/proc/self/status");
  std::uint64_t rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stoull(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

// --- matrices ----------------------------------------------------------------------------

CscMatrix<cd> helmholtz(std::uint64_t m) {
  // The pattern holds the lower triangle only, which every solver here expects. The shift of 0.3
  // lowers each diagonal entry from 6 to 5.7: the smallest eigenvalues of the unshifted operator
  // lie near 0 (about 0.018 for a 40^3 grid), so they turn negative while the large ones stay
  // positive. The imaginary part 0.01 makes the matrix complex symmetric, not Hermitian.
  const quellon::bench::GridPattern g = quellon::bench::grid_pattern(m);
  CscMatrix<cd> a;
  a.n = g.n;
  a.col_ptr.assign(g.col_ptr.begin(), g.col_ptr.end());
  a.row_idx.assign(g.row_idx.begin(), g.row_idx.end());
  a.values.resize(a.row_idx.size());
  for (std::uint64_t c = 0; c < g.n; ++c)
    for (std::uint64_t k = g.col_ptr[c]; k < g.col_ptr[c + 1]; ++k)
      a.values[k] = g.row_idx[k] == c ? cd(6.0 - 0.3, 0.01) : cd(-1.0);
  return a;
}

// Goes from mesh to matrix in the order basis, element matrices, free unknowns, port models,
// system triplets and finally compressed columns. Each step takes the result of an earlier one,
// and a failed mesh, port model or matrix build ends the process with code 2.
CscMatrix<cd> nedelec_box(double a, double b, double len, double h) {
  auto mesh = quellon::fd::test_meshes::gmsh_box("python3", QUELLON_SOURCE_DIR, a, b, len, h);
  if (!mesh) {
    std::fprintf(stderr, "gmsh could not mesh the box\n");
    std::exit(2);
  }
  using namespace quellon;
  // The box is meshed in millimetres, so this factor has to be set before the basis and the
  // element matrices are built from the mesh.
  mesh->length_scale = 1e-3;
  const fd::Basis basis = fd::Basis::create(*mesh, fd::order::uniform(*mesh, 2));
  // A 3 x 3 tensor stored flat: entries 0, 4 and 8 are the diagonal, so this is the identity.
  // Every tetrahedron gets it for both material arguments of assemble_all.
  MaterialTensor vacuum{};
  vacuum[0] = vacuum[4] = vacuum[8] = 1.0;
  const std::vector<MaterialTensor> t(mesh->tets.size(), vacuum);
  const fd::ElementTriplets el = fd::tet_assembly::assemble_all(*mesh, basis, t, t);
  // Unknowns on the faces of tag 3, the PEC walls, are removed here, so the matrix size is the
  // count of free unknowns and not that of the whole basis.
  const fd::FreeDofs free = fd::constrain_faces(basis, mesh->tri_edges, mesh->face_tags.at(3));
  const std::vector<FaceSpec> faces{{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}},
                                    {FaceSpec::Rectangular{2, 0, 0, {1, 0}, 1.0, 1.0}}};
  auto models = fd::build_boundary_models(*mesh, faces, {1e-3, 10e9});
  if (!models.ok()) std::exit(2);
  fd::AssemblyCache cache = fd::AssemblyCache::create({*mesh, basis, el, free, models->ports, models->port_faces});
  std::vector<std::size_t> rows, cols;
  std::vector<cd> vals;
  (void)fd::assembly::assemble_system(cache, 10e9, rows, cols, vals);
  // An empty cache is passed because the matrix is built just once and there is no earlier triplet
  // pattern to reuse.
  std::optional<kestrix::TripletCache<cd>> none;
  auto m = kestrix::build_matrix<cd>(none, cache.n_free(), rows, cols, vals);
  if (!m.ok()) std::exit(2);
  std::fprintf(stderr, "box %g x %g x %g mm, h %g: %zu tets, %zu free DOFs\n", a, b, len, h, mesh->tets.size(),
               cache.n_free());
  return std::move(m).value();
}

// Colons and commas become underscores, so "box:20,20,20,1.5" ends in box_20_20_20_1.5.bin.
// make_case passes the expanded specification, so wr90 and its written-out box share one file.
std::string cache_path(const std::string& name) {
  std::string file = name;
  for (char& c : file)
    if (c == ':' || c == ',') c = '_';
  return quellon::host::temp_dir() + "/quellon_bench_matrix_" + file + ".bin";
}

// The layout is n, nnz, then n + 1 column starts, nnz row indices and nnz values, with 8 bytes per
// integer and 16 per complex value, in the byte order of the machine. With n = 3 and nnz = 5 that
// is 16 + 32 + 40 + 80 = 168 bytes. load reads the same order and sizes, so a change here needs
// the same change there.
void save(const CscMatrix<cd>& a, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t n = a.n, nnz = a.nnz();
  out.write(reinterpret_cast<const char*>(&n), 8).write(reinterpret_cast<const char*>(&nnz), 8);
  out.write(reinterpret_cast<const char*>(a.col_ptr.data()), static_cast<std::streamsize>(8 * (n + 1)));
  out.write(reinterpret_cast<const char*>(a.row_idx.data()), static_cast<std::streamsize>(8 * nnz));
  out.write(reinterpret_cast<const char*>(a.values.data()), static_cast<std::streamsize>(16 * nnz));
}

std::optional<CscMatrix<cd>> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::uint64_t n = 0, nnz = 0;
  in.read(reinterpret_cast<char*>(&n), 8).read(reinterpret_cast<char*>(&nnz), 8);
  CscMatrix<cd> a;
  a.n = n;
  a.col_ptr.resize(n + 1);
  a.row_idx.resize(nnz);
  a.values.resize(nnz);
  in.read(reinterpret_cast<char*>(a.col_ptr.data()), static_cast<std::streamsize>(8 * (n + 1)));
  in.read(reinterpret_cast<char*>(a.row_idx.data()), static_cast<std::streamsize>(8 * nnz));
  in.read(reinterpret_cast<char*>(a.values.data()), static_cast<std::streamsize>(16 * nnz));
  // A file that ends early puts the stream in a failed state, and the empty result makes make_case
  // build the matrix again and rewrite the file.
  if (!in) return std::nullopt;
  return a;
}

// The driver and each child call this with the same name. A helm matrix is generated every time,
// while a box matrix is meshed on the first call and read from the cache file afterwards, so the
// children normally skip gmsh and the assembly.
CscMatrix<cd> make_case(const std::string& name) {
  if (name.rfind("helm", 0) == 0) return helmholtz(std::stoull(name.substr(4)));
  std::string spec = name;
  // The short names are expanded before the prefix test, so from here on they follow the same path
  // as a box given in full.
  if (name == "wr90") spec = "box:22.86,10.16,100,2";
  if (name == "cube") spec = "box:20,20,20,1.5";
  if (spec.rfind("box:", 0) != 0) {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    std::exit(2);
  }
  const std::string path = cache_path(spec);
  if (auto a = load(path)) return std::move(*a);
  const std::vector<std::string> p = split(spec.substr(4), ',');
  if (p.size() != 4) std::exit(2);
  CscMatrix<cd> a = nedelec_box(std::stod(p[0]), std::stod(p[1]), std::stod(p[2]), std::stod(p[3]));
  save(a, path);
  return a;
}

std::vector<cd> rhs_of(std::size_t n) {
  // The fixed seed gives every child the same right-hand sides, so the backward errors of the
  // solvers refer to the same problem.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cd> b(n);
  for (cd& x : b) x = cd(u(rng), u(rng));
  return b;
}

// The largest backward error of the nrhs solutions (each of length n, one after the other).
double backward_error(const CscMatrix<cd>& a, const std::vector<cd>& x, const std::vector<cd>& b, std::size_t nrhs) {
  double worst = 0;
  for (std::size_t k = 0; k < nrhs; ++k) {
    // Solution k occupies the entries from k * n up to (k + 1) * n: with n = 100, the second one
    // (k = 1) is 100 to 199.
    const auto at = static_cast<std::ptrdiff_t>(k * a.n), end = static_cast<std::ptrdiff_t>((k + 1) * a.n);
    worst = std::max(worst, kestrix::testing::backward_error(a, std::vector<cd>(x.begin() + at, x.begin() + end),
                                                             std::vector<cd>(b.begin() + at, b.begin() + end)));
  }
  return worst;
}

// --- one run of one solver (child process) -----------------------------------------------

struct RunResult {
  // Wall-clock seconds of the three phases.
  double analyse = 0, factor = 0, solve = 0;
  double nnz_l = 0;
  double peak_mb = 0;  // VmHWM above the resident size before the solver started
  double berr = 0;
};

void print_result(const RunResult& r) {
  // The RESULT tag lets the driver find this line even if a solver library has printed to standard
  // output before it. The six numbers are read back by position.
  std::printf("RESULT %.6f %.6f %.6f %.0f %.3f %.3e\n", r.analyse, r.factor, r.solve, r.nnz_l, r.peak_mb, r.berr);
  std::fflush(stdout);
}

// Times the three phases separately, with the analysis handed on to the factorisation so that its
// cost is not counted twice. Failure in the first two phases exits with code 3, which the driver
// counts as a failed run.
RunResult run_ours(const CscMatrix<cd>& a, const std::vector<cd>& b, std::size_t nrhs, std::size_t threads) {
  RunResult r;
  kestrix::LdltSettings s;
  s.threads = kestrix::ThreadCount::fixed(threads);
  auto t = Clock::now();
  auto an = kestrix::analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, s);
  if (!an.ok()) std::exit(3);
  r.analyse = quellon::bench::seconds_since(t);
  const auto [rss_analysed, hwm_analysed] = rss_and_peak();
  // Goes to standard error, which the child inherits from the driver, so it shows on the terminal
  // without entering the pipe that carries the result.
  std::fprintf(stderr, "ours after the analysis: resident %.1f MB, peak %.1f MB\n", rss_analysed / 1e6,
               hwm_analysed / 1e6);
  t = Clock::now();
  auto solver = kestrix::LdltSolver<cd>::factor_with_layout(an.value(), a, s);
  if (!solver.ok()) {
    std::fprintf(stderr, "kestrix: %s\n", kestrix::to_text(solver.error()).c_str());
    std::exit(3);
  }
  r.factor = quellon::bench::seconds_since(t);
  t = Clock::now();
  auto x = solver.value()->solve(b, nrhs);
  r.solve = quellon::bench::seconds_since(t);
  r.nnz_l = static_cast<double>(solver.value()->stats().nnz_l);
  std::fprintf(stderr, "%s\n", solver.value()->stats().line().c_str());
  r.berr = backward_error(a, x.value(), b, nrhs);
  return r;
}

// Drives MUMPS through its job codes, which must come in this order: -1 creates the instance, 1
// analyses, 2 factors, 3 solves and -2 frees it. The structure keeps plain pointers to irn, jcn,
// vals and x, so those vectors must stay alive and must not be resized until the last job that
// uses them. The thread count is not a parameter here; it comes from the environment set by
// spawn_run.
RunResult run_mumps(const CscMatrix<cd>& a, const std::vector<cd>& b, std::size_t nrhs) {
  RunResult r;
  ZMUMPS_STRUC_C id{};
  id.comm_fortran = -987654;  // MPI_COMM_WORLD of the sequential library
  id.par = 1;
  id.sym = 2;  // general symmetric
  id.job = -1;
  zmumps_c(&id);
  // Silences the three output streams and sets the print level to 0. The C arrays are zero-based,
  // so icntl[0] is ICNTL(1). This must follow job -1, which fills in the defaults and would
  // overwrite earlier settings.
  id.icntl[0] = id.icntl[1] = id.icntl[2] = -1;
  id.icntl[3] = 0;
  std::vector<MUMPS_INT> irn, jcn;
  irn.reserve(a.nnz());
  jcn.reserve(a.nnz());
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t k = a.col_ptr[c]; k < a.col_ptr[c + 1]; ++k) {
      // MUMPS takes coordinates counted from 1, so the first diagonal entry (0, 0) is passed as
      // (1, 1). Only the stored triangle is given, as symmetric mode requires; passing both halves
      // would add the mirrored entries together.
      irn.push_back(static_cast<MUMPS_INT>(a.row_idx[k] + 1));
      jcn.push_back(static_cast<MUMPS_INT>(c + 1));
    }
  std::vector<cd> vals = a.values;
  id.n = static_cast<MUMPS_INT>(a.n);
  id.nnz = static_cast<MUMPS_INT8>(a.nnz());
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(vals.data());
  auto t = Clock::now();
  id.job = 1;
  zmumps_c(&id);
  r.analyse = quellon::bench::seconds_since(t);
  // A negative INFOG(1) reports an error; the process ends with code 4 and the driver leaves the
  // run out of the medians.
  if (id.infog[0] < 0) std::exit(4);
  t = Clock::now();
  id.job = 2;
  zmumps_c(&id);
  r.factor = quellon::bench::seconds_since(t);
  if (id.infog[0] < 0) {
    std::fprintf(stderr, "MUMPS factor INFOG(1)=%d INFOG(2)=%d\n", id.infog[0], id.infog[1]);
    std::exit(4);
  }
  // MUMPS overwrites the right-hand side with the solution, so it works on a copy and b stays
  // intact for the backward error.
  std::vector<cd> x = b;
  id.rhs = reinterpret_cast<ZMUMPS_COMPLEX*>(x.data());
  id.nrhs = static_cast<MUMPS_INT>(nrhs);
  // The right-hand sides lie one after the other without gaps, so the distance between their
  // starts is n.
  id.lrhs = id.n;
  t = Clock::now();
  id.job = 3;
  zmumps_c(&id);
  r.solve = quellon::bench::seconds_since(t);
  // INFOG(29): entries in the factors (negative: millions).
  r.nnz_l = id.infog[28] >= 0 ? id.infog[28] : -1e6 * id.infog[28];
  std::fprintf(stderr, "MUMPS ordering ICNTL(7) used INFOG(7)=%d, peak MB INFOG(21)=%d, factor entries %g\n",
               id.infog[6], id.infog[20], r.nnz_l);
  r.berr = backward_error(a, x, b, nrhs);
  id.job = -2;
  zmumps_c(&id);
  return r;
}

// MKL PARDISO through the single dynamic library, LP64 interface.
using PardisoFn = void (*)(void*, const int*, const int*, const int*, const int*, const int*, const void*, const int*,
                           const int*, int*, const int*, int*, const int*, void*, void*, int*);

// Loads MKL at run time, so the program builds and the other solvers run without it. A missing
// library or symbol ends only this child, with code 5.
RunResult run_pardiso(const CscMatrix<cd>& a, const std::vector<cd>& b, std::size_t nrhs_count) {
  void* lib = dlopen("libmkl_rt.so.3", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) lib = dlopen("libmkl_rt.so", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    std::fprintf(stderr, "libmkl_rt not found (pip install mkl; LD_LIBRARY_PATH)\n");
    std::exit(5);
  }
  const auto pardiso = reinterpret_cast<PardisoFn>(dlsym(lib, "pardiso"));
  if (!pardiso) std::exit(5);
  // The lower-triangle CSC arrays are the upper-triangle CSR arrays PARDISO takes.
  std::vector<int> ia(a.col_ptr.begin(), a.col_ptr.end()), ja(a.row_idx.begin(), a.row_idx.end());
  // PARDISO keeps its internal handles here between calls. The array must be all zero before the
  // first phase and must be left untouched until the release phase.
  void* pt[64] = {};
  int iparm[64] = {};
  iparm[0] = 1;    // no defaults
  iparm[1] = 2;    // METIS nested dissection
  iparm[7] = 0;    // refinement only on perturbed pivots
  iparm[9] = 8;    // pivot perturbation 1e-8 (the default of symmetric indefinite)
  // Used in both directions: -1 asks for the count, and PARDISO writes nnz(L) into the same entry,
  // which is read after the solve.
  iparm[17] = -1;  // report nnz(L)
  // Lets the column starts and row indices go in unshifted, unlike the triplets for MUMPS.
  iparm[34] = 1;   // zero-based indices
  // The LP64 interface takes 32-bit integers, so n and the number of stored entries must both fit
  // in an int.
  const int maxfct = 1, mnum = 1, mtype = 6, n = static_cast<int>(a.n), nrhs = static_cast<int>(nrhs_count), msglvl = 0;
  int idum = 0;
  std::vector<cd> x(b.size()), rhs = b;
  cd dummy;
  // One entry point serves all phases: 11 analyses, 22 factors, 33 solves and -1 releases the
  // memory. Only phase 33 uses the two vectors, so the others pass a dummy.
  const auto call = [&](int phase, void* in, void* out) {
    int error = 0;
    pardiso(pt, &maxfct, &mnum, &mtype, &phase, &n, a.values.data(), ia.data(), ja.data(), &idum, &nrhs, iparm,
            &msglvl, in, out, &error);
    if (error != 0) {
      std::fprintf(stderr, "PARDISO phase %d error %d\n", phase, error);
      std::exit(5);
    }
  };
  RunResult r;
  auto t = Clock::now();
  call(11, &dummy, &dummy);
  r.analyse = quellon::bench::seconds_since(t);
  t = Clock::now();
  call(22, &dummy, &dummy);
  r.factor = quellon::bench::seconds_since(t);
  t = Clock::now();
  call(33, rhs.data(), x.data());
  r.solve = quellon::bench::seconds_since(t);
  r.nnz_l = iparm[17];
  std::fprintf(stderr, "PARDISO perturbed pivots %d, peak KB %d/%d+%d, nnz(L) %d\n", iparm[13], iparm[14], iparm[15],
               iparm[62], iparm[17]);
  r.berr = backward_error(a, x, b, nrhs);
  call(-1, &dummy, &dummy);
  return r;
}

int child(const std::string& name, const std::string& solver, std::size_t threads, std::size_t nrhs) {
  const CscMatrix<cd> a = make_case(name);
  const std::vector<cd> b = rhs_of(a.n * nrhs);
  // Taken after the matrix and the right-hand sides exist, so their memory is not charged to the
  // solver.
  const std::uint64_t base = rss_and_peak().first;
  RunResult r;
  if (solver == "ours") {
    r = run_ours(a, b, nrhs, threads);
  } else if (solver == "mumps") {
    r = run_mumps(a, b, nrhs);
  } else if (solver == "pardiso") {
    r = run_pardiso(a, b, nrhs);
  } else {
    return 2;
  }
  const std::uint64_t peak = rss_and_peak().second;
  // The values are unsigned, so the comparison keeps a peak below the base from wrapping to a huge
  // number; such a run reports 0.
  r.peak_mb = peak > base ? static_cast<double>(peak - base) / 1e6 : 0.0;
  print_result(r);
  return 0;
}

// --- the driver ----------------------------------------------------------------------------

std::optional<RunResult> spawn_run(const std::string& name, const std::string& solver, std::size_t threads,
                                   std::size_t nrhs) {
  const std::string t = std::to_string(threads);
  std::vector<std::string> env_store;
  // Inherited thread settings are dropped before the new ones are added; otherwise a variable
  // could appear twice and a library might read the old value.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("OMP_NUM_THREADS=", 0) == 0 || v.rfind("OPENBLAS_NUM_THREADS=", 0) == 0 ||
        v.rfind("MKL_NUM_THREADS=", 0) == 0 || v.rfind("QUELLON_NUM_THREADS=", 0) == 0)
      continue;
    env_store.push_back(v);
  }
  for (const char* k : {"OMP_NUM_THREADS=", "OPENBLAS_NUM_THREADS=", "MKL_NUM_THREADS=", "QUELLON_NUM_THREADS="})
    env_store.push_back(k + t);
  env_store.push_back("MKL_DYNAMIC=FALSE");
  std::vector<char*> envp;
  // The pointers lead into the strings of env_store, so nothing may be added to that vector after
  // this point. The same holds for args and argv below, and both arrays must end with a null
  // pointer.
  for (std::string& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", flag = "--child";
  std::vector<std::string> args{self, flag, name, solver, t, std::to_string(nrhs)};
  std::vector<char*> argv;
  for (std::string& v : args) argv.push_back(v.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, and the read end is closed in
  // the child.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The driver must close its own write end before reading: while any copy of it is open, read
  // would never report the end of the output.
  close(fds[1]);
  if (rc != 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child that fills the
  // pipe would block on its write while the driver waits for it to exit.
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto at = out.find("RESULT ");
  // A signal, a non-zero exit code or a missing result line all count as a failed run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return std::nullopt;
  RunResult r;
  // Skips the 7 characters of "RESULT " and reads the numbers in the order in which print_result
  // wrote them.
  std::istringstream in(out.substr(at + 7));
  in >> r.analyse >> r.factor >> r.solve >> r.nnz_l >> r.peak_mb >> r.berr;
  return r;
}

// The 1, 5 and 15 minute load averages (the machine may be shared).
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double l1 = 0, l5 = 0, l15 = 0;
  in >> l1 >> l5 >> l15;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l1, l5, l15);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // The child form has exactly the six arguments that spawn_run builds: program, flag, case,
  // solver, threads and right-hand sides. MPI is started only here, since the sequential MUMPS
  // needs it and the driver does not call any solver.
  if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
    int mpi_argc = 1;
    char** mpi_argv = argv;
    MPI_Init(&mpi_argc, &mpi_argv);
    const int rc = child(argv[2], argv[3], std::stoul(argv[4]), std::stoul(argv[5]));
    MPI_Finalize();
    return rc;
  }
  std::vector<std::string> cases{"helm40", "helm80"}, solvers{"ours", "mumps", "pardiso"};
  std::vector<std::size_t> threads{1, 8};
  int repeat = 3;
  std::size_t nrhs = 1;
  // Options come in pairs of key and value. An unknown key is skipped with its value, and a last
  // key without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    // Cases are separated by semicolons because a box specification contains commas itself.
    if (k == "--cases") cases = split(v, ';');
    if (k == "--solvers") solvers = split(v, ',');
    if (k == "--repeat") repeat = std::stoi(v);
    if (k == "--nrhs") nrhs = std::max<std::size_t>(1, std::stoul(v));
    if (k == "--threads") {
      threads.clear();
      for (const std::string& t : split(v, ',')) threads.push_back(std::stoul(t));
    }
  }
  for (const std::string& name : cases) {
    {
      // The inner block frees the matrix before any child starts, so the driver does not hold it
      // in memory during the runs.
      const CscMatrix<cd> a = make_case(name);  // made (and cached) once, outside the timings
      std::printf("\n%s: n=%zu nnz(A)=%zu (lower triangle), %zu right-hand side(s)\n", name.c_str(), a.n, a.nnz(), nrhs);
    }
    for (const std::size_t t : threads) {
      std::map<std::string, std::vector<RunResult>> runs;
      const std::string load_before = load_average();
      // The solvers take turns within each repeat, so a slow change in the load of the machine
      // spreads over all of them instead of hitting one.
      for (int rep = 0; rep < repeat; ++rep)
        for (const std::string& s : solvers)
          if (auto r = spawn_run(name, s, t, nrhs)) runs[s].push_back(*r);
      std::map<std::string, RunResult> med;
      std::printf("  load average %s before, %s after (1, 5, 15 min)\n", load_before.c_str(), load_average().c_str());
      std::printf("  %-8s %3s %10s %10s %10s %12s %10s %9s\n", "solver", "T", "analyse_s", "factor_s", "solve_s",
                  "nnz(L)", "peak_MB", "berr");
      for (const std::string& s : solvers) {
        const auto& v = runs[s];
        if (v.empty()) {
          std::printf("  %-8s %3zu failed\n", s.c_str(), t);
          continue;
        }
        // Each column gets its own median, so a printed row may combine values from different
        // runs, such as the analysis time of the first and the factor time of the third.
        const auto pick = [&](double RunResult::*f) {
          std::vector<double> x;
          for (const RunResult& r : v) x.push_back(r.*f);
          return quellon::bench::median(x);
        };
        RunResult m{pick(&RunResult::analyse), pick(&RunResult::factor), pick(&RunResult::solve),
                    pick(&RunResult::nnz_l),   pick(&RunResult::peak_mb), pick(&RunResult::berr)};
        med[s] = m;
        std::printf("  %-8s %3zu %10.3f %10.3f %10.4f %12.4g %10.1f %9.1e  (%zu runs)\n", s.c_str(), t, m.analyse,
                    m.factor, m.solve, m.nnz_l, m.peak_mb, m.berr, v.size());
      }
      // Ratios need a median on both sides, so a solver without a successful run is left out. A
      // value below 1 means ours needs less: 2 s against 4 s prints 0.50.
      if (med.count("ours"))
        for (const std::string& s : solvers) {
          if (s == "ours" || !med.count(s)) continue;
          const RunResult &o = med["ours"], &p = med[s];
          std::printf("  ours/%-7s factor %.2f  analyse %.2f  solve %.2f  peak %.2f  nnz(L) %.2f\n", s.c_str(),
                      o.factor / p.factor, o.analyse / p.analyse, o.solve / p.solve, o.peak_mb / p.peak_mb,
                      o.nnz_l / p.nnz_l);
        }
    }
  }
  return 0;
}
