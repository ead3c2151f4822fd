#include "fd/memory_estimate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/linalg.hpp"
#include "fd/dofmap.hpp"
#include "fd/eigenmode.hpp"
#include "fd/eigenmode_physics.hpp"
#include "fd/simulation.hpp"
#include "sparse-solver/kestrix.hpp"

namespace quellon::fd::memory_estimate {
namespace {

using u64 = std::uint64_t;
using memory::times;

// The solver's ordering against the nested dissection here, fitted on waveguides,
// cubes and slabs of 1k to 230k unknowns (ratios 0.73 to 1.03).
constexpr double kOrderingGain = 0.85;
// Tetrahedra of a dissection leaf, eliminated as one dense block.
constexpr std::size_t kLeafTets = 8;

u64 bytes_of(double x) { return x >= 1.8e19 ? ~u64{0} : static_cast<u64>(x); }

// The free DOFs of every entity, edges first, then faces; the free map.
struct EntityWeights {
  std::vector<float> weight;
  FreeDofs free;
};

EntityWeights entity_weights(const ProblemFD& problem) {
  const TetMesh& mesh = problem.mesh;
  const DofMap& map = problem.dofs.dofmap;
  EntityWeights out{{}, constrain_faces(problem.dofs, mesh.tri_edges, problem.pec_triangles)};
  const std::size_t ne = mesh.edges.size(), nf = mesh.tris.size();
  out.weight.assign(ne + nf, 0.0f);
  const auto count = [&](std::size_t first, std::size_t last) {
    float c = 0.0f;
    for (std::size_t d = first; d < last; ++d) c += out.free.map[d] >= 0 ? 1.0f : 0.0f;
    return c;
  };
  for (std::size_t e = 0; e < ne; ++e)
    out.weight[e] = count(map.edge_base + map.edge_offsets[e], map.edge_base + map.edge_offsets[e + 1]);
  for (std::size_t f = 0; f < nf; ++f)
    out.weight[ne + f] = count(map.face_base + map.face_offsets[f], map.face_base + map.face_offsets[f + 1]);
  return out;
}

// Panel entries of the dissection's factor: a separator of s DOFs whose part of the
// mesh borders b DOFs of earlier separators adds s (s + b); a leaf the same with its
// inner DOFs. Segments of the tetrahedron order are worked from an explicit stack;
// stamps tell which entities the current segment's halves touch.
double dissection_entries(const TetMesh& mesh, const std::vector<float>& weight) {
  const std::size_t nt = mesh.tets.size(), ne = mesh.edges.size();
  if (nt == 0) return 0.0;
  std::vector<std::array<float, 3>> centroid(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    for (const Index v : mesh.tets[t])
      for (std::size_t k = 0; k < 3; ++k) c[k] += mesh.nodes[v][k];
    for (std::size_t k = 0; k < 3; ++k) centroid[t][k] = static_cast<float>(c[k] / 4.0);
  }
  const auto for_entities = [&](std::uint32_t t, auto&& fn) {
    for (const Index e : mesh.tet_edges[t]) fn(static_cast<std::uint32_t>(e));
    for (const Index f : mesh.tet_tris[t]) fn(static_cast<std::uint32_t>(ne + f));
  };
  std::vector<std::uint32_t> order(nt);
  std::iota(order.begin(), order.end(), 0u);
  const std::size_t n_ent = weight.size();
  // Stamps of the segment being worked: on its border, touched by its lower half,
  // by its upper half, already in its separator.
  std::vector<std::uint32_t> border(n_ent, 0), lower(n_ent, 0), upper(n_ent, 0), in_sep(n_ent, 0);
  struct Segment {
    std::size_t lo, hi;
    std::vector<std::uint32_t> border;
  };
  std::vector<Segment> stack;
  stack.push_back({0, nt, {}});
  std::uint32_t stamp = 0;
  double total = 0.0;
  while (!stack.empty()) {
    Segment seg = std::move(stack.back());
    stack.pop_back();
    ++stamp;
    double b = 0.0;
    for (const std::uint32_t e : seg.border) {
      border[e] = stamp;
      b += weight[e];
    }
    if (seg.hi - seg.lo <= kLeafTets) {
      double inner = 0.0;
      for (std::size_t k = seg.lo; k < seg.hi; ++k)
        for_entities(order[k], [&](std::uint32_t e) {
          if (border[e] == stamp || lower[e] == stamp) return;
          lower[e] = stamp;
          inner += weight[e];
        });
      total += inner * (inner + b);
      continue;
    }
    std::array<float, 3> lo = centroid[order[seg.lo]], hi = lo;
    for (std::size_t k = seg.lo; k < seg.hi; ++k)
      for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], centroid[order[k]][a]);
        hi[a] = std::max(hi[a], centroid[order[k]][a]);
      }
    std::size_t axis = 0;
    for (std::size_t a = 1; a < 3; ++a)
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    const std::size_t mid = seg.lo + (seg.hi - seg.lo) / 2;
    std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(seg.lo),
                     order.begin() + static_cast<std::ptrdiff_t>(mid),
                     order.begin() + static_cast<std::ptrdiff_t>(seg.hi),
                     [&](std::uint32_t x, std::uint32_t y) { return centroid[x][axis] < centroid[y][axis]; });
    for (std::size_t k = seg.lo; k < mid; ++k) for_entities(order[k], [&](std::uint32_t e) { lower[e] = stamp; });
    std::vector<std::uint32_t> separator;
    double s = 0.0;
    for (std::size_t k = mid; k < seg.hi; ++k)
      for_entities(order[k], [&](std::uint32_t e) {
        upper[e] = stamp;
        if (lower[e] != stamp || border[e] == stamp || in_sep[e] == stamp) return;
        in_sep[e] = stamp;
        separator.push_back(e);
        s += weight[e];
      });
    total += s * (s + b);
    Segment left{seg.lo, mid, separator}, right{mid, seg.hi, std::move(separator)};
    for (const std::uint32_t e : seg.border) {
      if (lower[e] == stamp) left.border.push_back(e);
      if (upper[e] == stamp) right.border.push_back(e);
    }
    stack.push_back(std::move(left));
    stack.push_back(std::move(right));
  }
  return total;
}

// The run's system and its factorisation, live together while the first frequency is
// factored: the parts every run kind shares.
struct SystemBytes {
  u64 nnz, cache, triplets, pattern_cache, matrix, rhs, factor, factor_peak, product;
};

SystemBytes system_bytes(const RunCounts& c) {
  const u64 n = c.free_dofs, kt = c.kept_triplets + c.face_triplets;
  // Stored lower-triangle entries per kept triplet: 0.28 at order 1, 0.356 at order 2.
  const u64 nnz = bytes_of((0.28 + 0.076 * c.order2_share) * static_cast<double>(kt)) + n;
  SystemBytes s{};
  // Free rows and columns (8 bytes each) with curl-curl and mass values (16 each).
  s.cache = times(c.kept_triplets, 48 + (c.conducting ? 16 : 0) + (c.dispersive ? 2 : 0)) + 16 * c.dofs;
  s.nnz = nnz;
  // The frequency's triplets, and the pattern cache's copy of their places.
  s.pattern_cache = times(kt, 24) + 16 * nnz + 8 * n;
  s.triplets = times(kt, 32) + s.pattern_cache;
  // The matrix itself (64-bit structure, complex values).
  s.matrix = 24 * nnz + 8 * n;
  s.rhs = times(c.rhs * n, 16 * 3);
  const double entries = 16.0 * c.factor_entries;
  // The factor's panels, its per-row tables and the analysis kept with it.
  s.factor = bytes_of(entries) + 81 * n;
  // The numeric run also holds the input program, the fronts' update blocks (about
  // 45 % of the panels in the solver's model) and a scratch per thread, with the pages
  // its thread touches of the dense products' packing buffers (a few MB).
  s.factor_peak = s.factor + 12 * nnz + 16 * n + bytes_of(0.45 * entries) + times(c.threads, 8 * n + (4u << 20));
  // The row copy of the matrix for products (iterations on an old factor).
  s.product = 40 * nnz + 16 * n;
  return s;
}

// Element matrices and material tensors of the frequency-independent assembly.
u64 assembly_bytes(const RunCounts& c) {
  return times(c.element_triplets, 48 + (c.conducting ? 16 : 0)) + times(c.tets, 288 * (c.conducting ? 2 : 1)) +
         32 * c.dofs;
}

memory::PeakEstimate sweep_estimate_of(const ProblemFD& problem, const RunCounts& c);

memory::PeakEstimate eigenmode_estimate_of(const ProblemFD& problem, const RunCounts& c);

const char* const kAdvice =
    "use a coarser mesh (fewer tetrahedra), order 1, fewer frequencies or driven ports, or raise the limit";

using EstimateOf = memory::PeakEstimate (*)(const ProblemFD&, const RunCounts&);

// Refuses the run whose estimate does not fit. The dissection overrates the factor of
// graded meshes (thin layers, fine conductors) several times over; before refusing, the
// solver's analysis of the free pattern gives its exact size. Not when the run cannot
// fit whatever the factor, nor when the analysis itself would not fit.
Status check_run(const ProblemFD& problem, RunCounts c, std::string_view what, std::string_view advice,
                 EstimateOf estimate_of) {
  const memory::Headroom room = memory::headroom();
  Status forecast = memory::check(what, estimate_of(problem, c), advice, room);
  if (forecast.ok()) return forecast;
  RunCounts bare = c;
  bare.factor_entries = 0.0;
  if (!memory::check(what, estimate_of(problem, bare), advice, room).ok()) return forecast;
  const std::optional<double> exact = analysed_factor_entries(problem, room.bytes / 2);
  if (!exact) return forecast;
  c.factor_entries = *exact;
  return memory::check(what, estimate_of(problem, c), advice);
}

}  // namespace

double forecast_factor_entries(const ProblemFD& problem) {
  const EntityWeights w = entity_weights(problem);
  return kOrderingGain * dissection_entries(problem.mesh, w.weight);
}

std::optional<double> analysed_factor_entries(const ProblemFD& problem, std::uint64_t budget) {
  const Basis& basis = problem.dofs;
  const FreeDofs free = constrain_faces(basis, problem.mesh.tri_edges, problem.pec_triangles);
  std::uint64_t pairs = 0;
  for (std::size_t t = 0; t < problem.mesh.tets.size(); ++t) {
    u64 kept = 0;
    for (const std::size_t d : basis.tet_dofs_of(t)) kept += free.map[d] >= 0 ? 1 : 0;
    pairs += kept * (kept + 1) / 2;
  }
  // Rows, columns and values of the pairs, the sorted matrix and the ordering's graphs.
  if (times(pairs, 80) > budget) return std::nullopt;
  std::vector<std::size_t> rows, cols;
  rows.reserve(pairs);
  cols.reserve(pairs);
  std::vector<std::size_t> kept;
  for (std::size_t t = 0; t < problem.mesh.tets.size(); ++t) {
    kept.clear();
    for (const std::size_t d : basis.tet_dofs_of(t))
      if (free.map[d] >= 0) kept.push_back(static_cast<std::size_t>(free.map[d]));
    for (const std::size_t r : kept)
      for (const std::size_t col : kept)
        if (col <= r) {
          rows.push_back(r);
          cols.push_back(col);
        }
  }
  auto plan = SparseLdlt<double>::estimate_pattern(free.free.size(), rows, cols);
  if (!plan.ok()) return std::nullopt;
  return static_cast<double>(plan.value().factor_entries);
}
RunCounts sweep_counts(const ProblemFD& problem) {
  const TetMesh& mesh = problem.mesh;
  const Basis& basis = problem.dofs;
  RunCounts c;
  c.tets = mesh.tets.size();
  c.dofs = basis.n_dofs;
  const EntityWeights w = entity_weights(problem);
  c.free_dofs = w.free.free.size();
  c.element_triplets = basis.tet_triplet_offsets.empty() ? 0 : basis.tet_triplet_offsets.back();
  std::size_t order2 = 0;
  for (std::size_t t = 0; t < c.tets; ++t) {
    u64 kept = 0;
    const auto dofs = basis.tet_dofs_of(t);
    for (const std::size_t d : dofs) kept += w.free.map[d] >= 0 ? 1 : 0;
    c.kept_triplets += kept * kept;
    order2 += dofs.size() > 6 ? 1 : 0;
  }
  for (const std::vector<Index>& faces : problem.port_triangles)
    for (const Index f : faces) {
      u64 kept = 0;
      for (const std::size_t d : basis.face_dofs_of(f)) kept += w.free.map[d] >= 0 ? 1 : 0;
      c.face_triplets += kept * kept;
    }
  c.order2_share = c.tets == 0 ? 0.0 : static_cast<double>(order2) / static_cast<double>(c.tets);
  c.factor_entries = kOrderingGain * dissection_entries(mesh, w.weight);
  u64 driven = 0;
  for (const Port& p : problem.ports) driven += p.is_port() ? 1 : 0;
  c.rhs = std::max<u64>(driven, 1);
  c.solutions = problem.settings.frequencies.size();
  c.threads = pool::num_threads();
  for (const MaterialRegion& r : problem.materials) {
    c.dispersive = c.dispersive || r.dispersion.has_value();
    c.conducting = c.conducting || r.conducts();
  }
  c.follows_frequency = eigenmode_physics::frequency_dependent(problem);
  return c;
}

memory::PeakEstimate full_sweep_peak(const RunCounts& c) {
  const SystemBytes s = system_bytes(c);
  const u64 solution = times(c.rhs * c.dofs, 16);
  const u64 assembly = assembly_bytes(c) + s.cache;
  // The first frequency's factorisation. The allocator keeps most of what it frees (its
  // fronts' update blocks, below the size it maps apart) for the rest of the run, so the
  // later frequencies' own parts come on top: the matrix's row copy that the
  // iterations on the old factor apply, their vectors and every solution kept (measured
  // on the WR-90 guide at 2 mm: 57 MB above the first frequency's peak).
  const u64 first = s.cache + s.triplets + s.matrix + s.rhs + s.factor_peak + solution;
  const u64 iterations = c.solutions > 1 ? s.product + times(6 * c.rhs + 4, 16 * c.free_dofs) : 0;
  const u64 later = times(c.solutions > 1 ? c.solutions - 1 : 0, solution) + iterations;
  memory::PeakEstimate e;
  if (assembly >= first + later) {
    e.add("element matrices", assembly_bytes(c));
    e.add("assembled system", s.cache);
    return e;
  }
  e.add("assembled system", s.cache + s.triplets + s.matrix + s.rhs);
  e.add("factorisation", s.factor_peak);
  e.add("solutions", times(c.solutions, solution));
  if (iterations > 0) e.add("iterations on the old factor", iterations);
  return e;
}

memory::PeakEstimate adaptive_sweep_peak(const RunCounts& c, std::uint64_t samples) {
  const SystemBytes s = system_bytes(c);
  // Real basis vectors (two per driven port and sample), the reduced operators (copies
  // of the cached values), and the expanded solution of every frequency.
  const u64 basis = times(2 * c.rhs * samples, 8 * c.free_dofs);
  const u64 operators = times(c.kept_triplets, 16 * (c.dispersive ? 3 : 2));
  memory::PeakEstimate e;
  e.add("assembled system", s.cache + s.triplets + s.matrix + s.rhs + operators);
  e.add("factorisation", s.factor_peak);
  e.add("reduced basis", basis);
  e.add("solutions", times(c.solutions, times(c.rhs * c.dofs, 16)));
  return e;
}

memory::PeakEstimate eigenmode_peak(const RunCounts& counts, std::uint64_t n_modes) {
  // No boundary terms: the tetrahedra's triplets alone.
  RunCounts c = counts;
  c.face_triplets = 0;
  const SystemBytes s = system_bytes(c);
  const u64 kt = c.kept_triplets, n = c.free_dofs;
  // The masses of the parts that follow a mode's own frequency: the conductivity and a
  // dispersive region.
  const u64 parts = (c.conducting ? 1 : 0) + (c.dispersive ? 1 : 0);
  // K, M and the parts compressed by rows over both triangles (8-byte columns, complex
  // values) with each triplet's slot.
  const u64 products = times(2 * s.nnz - std::min(s.nnz, n), 40 + 16 * parts) + times(kt, 8) + 8 * n;
  // The free triplets (rows, columns, K, M, the shifted values and the parts); the
  // assembly's element matrices and parts beside them, then the products' build with
  // its triplet order.
  const u64 triplets = times(kt, 64 + 16 * parts);
  const u64 assembly = triplets + assembly_bytes(c) + times(c.element_triplets, 16 * parts);
  const u64 compress = triplets + times(kt, 8) + products;
  // The factorisation of the shifted triplets with the products (K and M values gone).
  const u64 factoring = times(kt, 32) + products + s.pattern_cache + s.matrix + s.factor_peak;
  // The iteration: the factor with the front end's pattern copies and that of the
  // gradients' G^T M G (a scalar problem on the nodes and order-2 edges, its factor
  // about a sixth of the vector one's), the products, the basis, the modes found, a
  // dozen work vectors and the mode fields of two extractions.
  // A pencil that follows the frequency may be searched again from more modes.
  const u64 lanczos = eigenmode::lanczos_size(n, c.follows_frequency ? eigenmode::research_starts(n_modes) : n_modes);
  const u64 found = std::min<u64>(n_modes, lanczos) + 4;
  const u64 fields = times(2 * std::min<u64>(found, lanczos), 16 * c.dofs);
  const u64 solver = s.pattern_cache + 8 * s.nnz + s.factor + s.factor / 6;
  const u64 iteration = solver + products + times(lanczos + 12 + found, 16 * n) + fields;
  // Where the pencil follows the frequency, the search for its roots: a basis no longer
  // than the Lanczos one, the roots found, work vectors, and a refactorisation of the
  // shifted system at a root (its triplets over both triangles, a new pattern cache and
  // matrix, the numeric run in the old factor's storage).
  const u64 roots = eigenmode::roots_kept(n_modes);
  const u64 refactor = times(2 * s.nnz - std::min(s.nnz, n), 32) + s.pattern_cache + s.matrix + (s.factor_peak - s.factor);
  const u64 basis = std::max(lanczos, roots + 25) + roots;
  const u64 nonlinear = c.follows_frequency ? solver + products + times(basis + 16, 16 * n) + fields + refactor : 0;
  memory::PeakEstimate e;
  if (nonlinear > std::max({assembly, compress, factoring, iteration})) {
    e.add("assembled system", products);
    e.add("factor", solver);
    e.add("root search basis", times(basis, 16 * n));
    e.add("work vectors and mode fields", times(16, 16 * n) + fields);
    e.add("refactorisation", refactor);
  } else if (assembly >= std::max({compress, factoring, iteration})) {
    e.add("element matrices", assembly_bytes(c));
    e.add("assembled system", triplets);
  } else if (compress >= std::max(factoring, iteration)) {
    e.add("assembled system", compress);
  } else if (factoring >= iteration) {
    e.add("assembled system", times(kt, 32) + products + s.pattern_cache + s.matrix);
    e.add("factorisation", s.factor_peak);
  } else {
    e.add("assembled system", products);
    e.add("factor", solver);
    e.add("Lanczos basis", times(lanczos, 16 * n));
    e.add("work vectors and mode fields", times(12 + found, 16 * n) + fields);
  }
  // The phases' live sets fall short of the measured peaks by up to 2 % (the allocator's
  // overhead and buffers the model leaves out, on WR-90 cavities and a graded
  // microstrip): 4 % more holds them.
  e.add("allocator", e.bytes() / 25);
  return e;
}

memory::PeakEstimate sweep_estimate(const ProblemFD& problem) { return sweep_estimate_of(problem, sweep_counts(problem)); }

memory::PeakEstimate eigenmode_estimate(const ProblemFD& problem) {
  return eigenmode_estimate_of(problem, sweep_counts(problem));
}

Status check_sweep(const ProblemFD& problem) {
  const RunCounts c = sweep_counts(problem);
  return check_run(problem, c, fmt::format("run_sweep ({} unknowns, {} tetrahedra)", c.free_dofs, c.tets), kAdvice,
                   sweep_estimate_of);
}

Status check_eigenmode(const ProblemFD& problem) {
  if (!problem.settings.eigenmode) return {};
  const RunCounts c = sweep_counts(problem);
  return check_run(problem, c, fmt::format("run_eigenmode ({} unknowns, {} tetrahedra)", c.free_dofs, c.tets),
                   "use a coarser mesh (fewer tetrahedra), order 1 or fewer modes, or raise the limit",
                   eigenmode_estimate_of);
}

namespace {

memory::PeakEstimate sweep_estimate_of(const ProblemFD& problem, const RunCounts& c) {
  const auto& adaptive = problem.settings.adaptive;
  memory::PeakEstimate e = adaptive ? adaptive_sweep_peak(c, adaptive->max_samples) : full_sweep_peak(c);
  e.address_only = kestrix::dense::buffer_bytes_to_come();
  return e;
}

memory::PeakEstimate eigenmode_estimate_of(const ProblemFD& problem, const RunCounts& c) {
  const auto& target = problem.settings.eigenmode;
  memory::PeakEstimate e = eigenmode_peak(c, target ? target->second : 0);
  e.address_only = kestrix::dense::buffer_bytes_to_come();
  return e;
}

}  // namespace
}  // namespace quellon::fd::memory_estimate
