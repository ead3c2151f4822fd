/*
 * Drives a frequency sweep from problem to result. ProblemFD::sweep has prepare_system build the
 * matrices that do not change with frequency, then hands them to the adaptive run or to
 * solve_frequencies, and gathers the solutions and S-matrices. In solve_frequencies one solver
 * keeps its last factor across the loop, and try_cocg borrows that factor as preconditioner for
 * later frequencies. The SparamExtraction carries the stop token and the S-matrices through the
 * run. A requested stop ends solve_frequencies with the frequencies finished so far, not with an
 * error.
 */
#include "fd/sweep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/core.hpp"
#include "fd/adaptive.hpp"
#include "fd/cocg.hpp"
#include "fd/dump.hpp"
#include "fd/memory_estimate.hpp"
#include "fd/simulation.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/sparse/symmetric_product.hpp"
#include "sparse-solver/symbolic/analysis.hpp"

namespace quellon::fd {
namespace {

using C = std::complex<double>;
using Clock = std::chrono::steady_clock;

void write_line(const std::string& line) { diagnostics::write(line); }

double elapsed_ms(Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Row-major 3 x 3 tensor, so the diagonal sits at indices 0, 4 and 8.
MaterialTensor scaled_identity(C v) {
  MaterialTensor t{};
  t[0] = t[4] = t[8] = v;
  return t;
}

// A COCG attempt on the held factor: the solutions when every right-hand side
// converged, and the steps and largest relative residual it got to.
struct CocgSolve {
  std::vector<std::vector<C>> x;
  std::size_t iterations = 0;
  double residual = 0.0;
  // Starts true because try_cocg ANDs each outcome into it; with no right-hand sides it stays
  // true.
  bool converged = true;
};

// None when the matrix cannot be built for the product (the frequency is refactored).
// The attempt stops after `budget` steps, or earlier once its residuals project past it
// or a stop is requested.
std::optional<CocgSolve> try_cocg(SparseLdlt<C>& solver, kestrix::SymmetricProduct<C>& a_rows, std::size_t n,
                                  const std::vector<std::size_t>& rows, const std::vector<std::size_t>& cols,
                                  const std::vector<C>& vals, const std::vector<std::vector<C>>& rhs,
                                  std::size_t budget, const std::stop_token& stop) {
  auto built = solver.build_matrix(n, rows, cols, vals);
  if (!built.ok()) return std::nullopt;
  const kestrix::CscMatrix<C>& a = built.value();
  // The product must hold this frequency's values before cocg runs, while the preconditioner below
  // keeps using the factor of an earlier frequency.
  a_rows.refresh(a);
  const CocgProduct product = [&](std::span<const std::span<const C>> x, std::span<const std::span<C>> y) {
    a_rows.apply(x, y);
  };
  const CocgPreconditioner precondition = [&](std::span<const std::vector<C>> r, std::vector<std::vector<C>>& z) {
    // Applies the held factor to all residuals in one block solve; a failed solve is reported to
    // cocg as false.
    auto s = solver.solve_many(r);
    if (!s.ok()) return false;
    z = std::move(s).value();
    return true;
  };
  // Answers true to go on. A stop request ends the attempt in the same way as a hopeless
  // projection, so the caller has to check the token to tell them apart.
  const CocgMonitor monitor = [&](std::size_t step, double worst) {
    return !reuse::Policy::hopeless(step, worst, budget) && !stop.stop_requested();
  };
  CocgSolve out;
  const std::vector<CocgOutcome> outcomes =
      cocg(rhs, out.x, product, precondition, budget, reuse::kTolerance, monitor);
  // The attempt is only as good as its worst right-hand side: columns that converge in 12 and 30
  // steps give 30 iterations, and one unconverged column makes the whole attempt unconverged.
  for (const CocgOutcome& o : outcomes) {
    out.converged = out.converged && o.converged;
    out.iterations = std::max(out.iterations, o.iterations);
    out.residual = std::max(out.residual, o.residual);
  }
  return out;
}

std::string progress_line(double f, std::size_t i, std::size_t n, double ms, const std::string& label,
                          double assembly_ms) {
  return fmt::format("  f={:>8} Hz [{:>2}/{:>2}]  {:>6}ms  {} (assembly {}ms)\n", text::exponent(f, 4), i + 1, n,
                     text::fixed(ms, 1), label, text::fixed(assembly_ms, 0));
}

}  // namespace

namespace sweep {

Result<SweepSystem> prepare_system(const ProblemFD& problem, double f0_hz, const std::stop_token& stop,
                                   const SetupProgress& progress) {
  // Binds a stage to the caller's callback. An empty callback gives an empty BlockProgress; the
  // captured reference is good only while prepare_system runs.
  const auto stage = [&progress](SetupStage s) -> BlockProgress {
    if (!progress) return {};
    return [&progress, s](std::uint64_t done) { progress(s, done); };
  };
  const TetMesh& mesh = problem.mesh;
  const std::size_t n_tets = mesh.tets.size();

  std::vector<const MaterialRegion*> dispersive;
  bool conducting = false;
  for (const MaterialRegion& r : problem.materials) {
    if (r.dispersion) dispersive.push_back(&r);
    conducting = conducting || r.conducts();
  }
  std::optional<PmlLayers> layers;
  if (!problem.pmls.empty()) layers.emplace(PmlLayers{problem.pmls, mesh});
  QUELLON_TRY(tensors, materials::material_tensors(n_tets, problem.materials, !conducting, layers, f0_hz));

  std::vector<std::uint8_t> in_pml(n_tets, 0);
  for (const PmlRegion& p : problem.pmls)
    for (const auto t : p.tets) in_pml.at(t) = 1;
  std::vector<std::uint16_t> groups;
  // Group 0 means not dispersive and material d gets d + 1, which is why 16 bits allow at most
  // 65535 materials.
  if (!dispersive.empty()) {
    QUELLON_ASSERT(dispersive.size() < 65536, "at most 65535 dispersive materials");
    groups.assign(n_tets, 0);
    for (std::size_t d = 0; d < dispersive.size(); ++d) {
      // The permittivity is left as 1 - j tand, without the value at f0_hz, so that the mass
      // matrix of the group can be scaled at each frequency.
      const MaterialTensor eps = scaled_identity(C(1.0, -dispersive[d]->tand));
      for (const auto t : dispersive[d]->tets) {
        // PML tetrahedra keep the tensor that material_tensors gave them and stay in group 0, so
        // they get no dispersive scaling.
        if (in_pml.at(t)) continue;
        tensors.eps.at(t) = eps;
        groups[t] = static_cast<std::uint16_t>(d + 1);
      }
    }
  }

  const auto start = Clock::now();
  ElementTriplets elements =
      tet_assembly::assemble_all(mesh, problem.dofs, tensors.eps, tensors.mu, stop, stage(SetupStage::ElementMatrices));
  std::optional<std::vector<C>> sigma_mass;
  if (conducting) {
    // Conductivities are summed, so a tetrahedron listed in two regions gets both. Index 4 * k
    // puts diagonal entry k at 0, 4 or 8.
    std::vector<MaterialTensor> sigma(n_tets, MaterialTensor{});
    for (const MaterialRegion& r : problem.materials) {
      MaterialTensor add{};
      if (r.cond_diag)
        for (std::size_t k = 0; k < 3; ++k) add[4 * k] = (*r.cond_diag)[k];
      else
        add = scaled_identity(r.conductivity);
      for (const auto t : r.tets)
        for (std::size_t k = 0; k < 9; ++k) sigma.at(t)[k] += add[k];
    }
    // Clears the conductivity inside the PML after the sum, whichever region supplied it.
    for (std::size_t t = 0; t < n_tets; ++t)
      if (in_pml[t]) sigma[t] = MaterialTensor{};
    // Assembles with sigma in the place of the permittivity. Only the mass part is kept, so the
    // unit tensor merely fills the other argument.
    const std::vector<MaterialTensor> unit(n_tets, scaled_identity(1.0));
    ElementTriplets s =
        tet_assembly::assemble_all(mesh, problem.dofs, sigma, unit, stop, stage(SetupStage::ConductivityMatrices));
    sigma_mass = std::move(s.mass);
  }
  // assemble_all returns plain triplets with no status, so the token is the only sign that a stop
  // may have cut them short. They must not reach the cache in that state.
  if (stop.stop_requested()) return fail(Error::runtime("sweep assembly stopped on request"));
  write_line(fmt::format("  Assembled E,B in {}ms (cached for sweep{}{})\n", text::fixed(elapsed_ms(start), 1),
                         conducting ? ", σ mass matrix scaled per frequency" : "",
                         dispersive.empty() ? "" : ", dispersive mass matrices scaled per frequency"));

  const FreeDofs free = constrain_faces(problem.dofs, mesh.tri_edges, problem.pec_triangles);
  AssemblyInputs in{mesh, problem.dofs, elements, free, problem.ports, problem.port_triangles, dispersive, groups};
  if (sigma_mass) in.sigma_mass = std::span<const C>(*sigma_mass);
  AssemblyCache cache = AssemblyCache::create(in, stop, stage(SetupStage::Cache));
  // The cache can be incomplete for the same reason, so it is dropped if a stop came during its
  // creation.
  if (stop.stop_requested()) return fail(Error::runtime("sweep assembly stopped on request"));
  return cache;
}

// Zero counts are treated as 1 to avoid dividing by zero. With 28000 bytes, 2 planned and 2 actual
// right-hand sides the budget is floor(14000 / 140) = 100 steps. The cap of 1e15 keeps the cast in
// range, and 0 bytes give 0 steps.
std::size_t cocg_budget(std::uint64_t rhs_bytes, std::uint64_t planned_nrhs, std::size_t m) {
  const double r = static_cast<double>(std::max<std::uint64_t>(planned_nrhs, 1));
  const double mm = static_cast<double>(std::max<std::size_t>(m, 1));
  const double b = std::floor(0.5 * static_cast<double>(rhs_bytes) / (35.0 * r * mm));
  return b >= 0.0 ? static_cast<std::size_t>(std::min(b, 1e15)) : 0;
}

std::string adaptive_settings_text(const AdaptiveSettings& a) {
  return fmt::format("AdaptiveSettings {{ tol: {}, max_samples: {}, memory: {} }}", text::record(a.tol),
                     a.max_samples, a.memory);
}

Status check_adaptive(const AdaptiveSettings& a) {
  if (a.tol > 0.0 && a.max_samples >= 2 && a.memory >= 1) return {};
  return fail(Error::runtime("adaptive sweep: need tol > 0, max_samples >= 2 and memory >= 1, got " +
                             adaptive_settings_text(a)));
}

Result<std::vector<FrequencySolution>> solve_frequencies(SweepSystem& system, std::span<const double> frequencies,
                                                         SparamExtraction& extraction, const reuse::CostModel& costs) {
  const DumpSettings dumps = DumpSettings::from_env();
  const std::size_t n = system.n_free();
  const std::size_t n_dofs = system.basis->n_dofs;
  const std::size_t count = frequencies.size();
  SparseLdlt<C> solver;
  kestrix::SymmetricProduct<C> a_rows;  // COCG's product, its row copy planned once
  reuse::Policy policy(costs);
  // Changes only when a factorisation succeeds, not after a COCG solve, so distances are measured
  // from the factor itself and not from the previous frequency.
  std::optional<double> factor_hz;  // the frequency of the held factor
  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  std::vector<FrequencySolution> out;
  out.reserve(count);
  const std::stop_token& stop = extraction.stop;
  solver.set_stop(stop);
  // Ends the sweep as a success with the finished frequencies. It moves out away, so it may only
  // be used in a return statement.
  const auto stopped = [&] {
    write_line(fmt::format("  sweep stopped early after frequency {}/{} (interrupt)\n", out.size(), count));
    return std::move(out);
  };

  for (std::size_t i = 0; i < count; ++i) {
    if (stop.stop_requested()) return stopped();
    const double f = frequencies[i];
    const auto start = Clock::now();
    std::vector<std::vector<C>> rhs = assembly::assemble_system(system, f, rows, cols, vals, stop);
    // A stop during assembly may leave the system incomplete, so it is neither dumped nor solved.
    if (stop.stop_requested()) return stopped();
    const double assembly_ms = elapsed_ms(start);
    if (dumps.dir) QUELLON_TRY_STATUS(dump::write(dumps, f, i, n, rows, cols, vals, rhs));

    const std::size_t m = std::max<std::size_t>(rhs.size(), 1);
    std::vector<std::vector<C>> x;
    SolvePath path;
    // COCG is considered only when there is a valid factor of the same size and the solver can
    // supply the plan, estimate and analysis that the cost decision reads. Otherwise the frequency
    // goes straight to a factorisation.
    if (factor_hz && solver.planned() && solver.estimate() && solver.analysis() && solver.solver() &&
        solver.solver()->valid() && solver.n() == n) {
      const auto& plan = *solver.planned();
      const auto& est = *solver.estimate();
      const reuse::FactorWork work{est.total_work, est.factor_entries, solver.analysis()->matrix_nnz, n};
      const double d = reuse::distance(*factor_hz, f);
      const reuse::Decision decision = policy.decide(work, m, d, cocg_budget(plan.rhs_bytes, plan.nrhs, m));
      if (decision.iterate) {
        if (auto solved = try_cocg(solver, a_rows, n, rows, cols, vals, rhs, decision.budget, stop)) {
          // Checked before learn, so that an attempt cut short by a stop does not teach the policy
          // a false convergence rate.
          if (stop.stop_requested()) return stopped();
          // Failed attempts are recorded too, with the residual they reached, so later decisions
          // can take them into account.
          policy.learn({d, solved->iterations, solved->residual, solved->converged});
          // An unconverged attempt leaves iterated false but keeps attempted and its step count; x
          // stays empty and the branch below factorises this same frequency.
          path = {solved->converged, true, solved->iterations};
          if (solved->converged) x = std::move(solved->x);
        }
      }
    }
    std::string label;
    if (path.iterated) {
      label = fmt::format("cocg {} it on the last factor", path.iterations);
    } else {
      // Only the first frequency sets the number of right-hand sides and runs the full factorize;
      // later ones call refactor on the same solver.
      if (!factor_hz) {
        solver.set_nrhs(m);
        auto r = solver.factorize(n, rows, cols, vals);
        // A step that failed once a stop was requested is the solver giving up at it.
        if (!r.ok() && stop.stop_requested()) return stopped();
        if (!r.ok()) return fail(solver_failure(std::move(r).error()));
      } else if (auto r = solver.refactor(n, rows, cols, vals); !r.ok()) {
        if (stop.stop_requested()) return stopped();
        return fail(solver_failure(std::move(r).error()));
      }
      // Set only once the new factor exists, because the next frequency measures its distance from
      // this value.
      factor_hz = f;
      auto solved = solver.solve_many(rhs);
      if (!solved.ok() && stop.stop_requested()) return stopped();
      if (!solved.ok()) return fail(Error::runtime(std::move(solved).error()));
      x = std::move(solved).value();
      label = "kestrix LDLᵀ";
    }

    FrequencySolution sol;
    sol.n_dofs = n_dofs;
    sol.path = path;
    sol.vectors.reserve(x.size());
    for (const auto& xj : x) {
      QUELLON_ASSERT(xj.size() == n, fmt::format("solution of length {} for {} unknowns", xj.size(), n));
      // Starts as zeros, so DOFs outside system.free remain 0. With 5 DOFs and free = {1, 3}, a
      // solution (a, b) expands to (0, a, 0, b, 0).
      std::vector<C> full(n_dofs);
      for (std::size_t k = 0; k < n; ++k) full[system.free[k]] = xj[k];
      sol.vectors.push_back(std::move(full));
    }
    write_line(progress_line(f, i, count, elapsed_ms(start), label, assembly_ms));
    // Stored before extraction, which reads the vectors from out.back(); a frequency whose
    // callback asks to end the sweep is therefore still part of the result.
    out.push_back(std::move(sol));
    // The progress saw this frequency: a stop requested meanwhile ends the sweep after it.
    if (!sparam::extract_frequency(extraction, i, f, out.back().vectors) || (stop.stop_requested() && i + 1 < count))
      return stopped();
  }
  return out;
}

}  // namespace sweep

Result<SweepResult> ProblemFD::sweep(const SweepProgress& progress, std::stop_token stop) const {
  QUELLON_TRY_STATUS(memory_estimate::check_sweep(*this));
  const std::vector<double> frequencies = settings.frequencies;
  std::size_t n_driven = 0;
  for (const Port& p : ports) n_driven += p.is_port() ? 1 : 0;

  const auto sweep_start = Clock::now();
  const SparamContext context = sparam::build_context(*this);
  const double context_ms = elapsed_ms(sweep_start);
  // The stop token is moved into the extraction here, so everything below must use extraction.stop
  // and not the parameter.
  SparamExtraction extraction{*this, context, progress, {}, 0.0, std::move(stop)};
  extraction.s_list.reserve(frequencies.size());

  const auto solve_start = Clock::now();
  const double f0 = frequencies.empty() ? 0.0 : frequencies.front();
  auto prepared = sweep::prepare_system(*this, f0, extraction.stop);
  std::vector<FrequencySolution> solved;
  std::optional<std::vector<double>> samples;  // set by the adaptive sweep
  std::optional<std::vector<std::size_t>> positions;  // of the solved frequencies in the list; none: a prefix
  // A set-up that failed because of a stop is not an error: system stays null, both solve branches
  // are skipped and the result has no frequencies. Other failures are returned to the caller.
  if (!prepared.ok()) {
    if (!extraction.stop.stop_requested()) return fail(std::move(prepared).error());
    write_line(fmt::format("  sweep stopped early after frequency 0/{} (interrupt)\n", frequencies.size()));
  }
  SweepSystem* system = prepared.ok() ? &prepared.value() : nullptr;
  if (system && settings.adaptive) {
    QUELLON_TRY_STATUS(sweep::check_adaptive(*settings.adaptive));
    // The infinite starting values mark a list with no usable entry. NaN is skipped, and a list
    // such as {10e9, 10e9} fails f_min < f_max, so it falls through to the direct sweep.
    double f_min = std::numeric_limits<double>::infinity(), f_max = -std::numeric_limits<double>::infinity();
    for (const double f : frequencies) {
      if (std::isnan(f)) continue;
      f_min = std::min(f_min, f);
      f_max = std::max(f_max, f);
    }
    if (std::isfinite(f_min) && f_min < f_max) {
      QUELLON_TRY(outcome, adaptive::run(*this, *system, extraction, frequencies, f_min, f_max));
      solved = std::move(outcome.solutions);
      samples = std::move(outcome.samples);
      positions = std::move(outcome.positions);
    }
  }
  // samples is set only by a completed adaptive run, so this covers both sweeps without adaptive
  // settings and bands too narrow for them.
  if (system && !samples) {
    QUELLON_TRY(list, sweep::solve_frequencies(*system, frequencies, extraction));
    solved = std::move(list);
  }

  // After an early stop fewer frequencies are solved than requested: 3 solved out of 10 give h =
  // 3, and without positions the result lists the first 3.
  const std::size_t h = std::min(solved.size(), frequencies.size());
  SweepResult result;
  if (positions) {
    QUELLON_ASSERT(positions->size() == solved.size(), "one position per solved frequency");
    for (const std::size_t k : *positions) result.frequencies.push_back(frequencies[k]);
  } else {
    result.frequencies.assign(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(h));
  }
  // In a direct sweep every handled frequency counts as a full solve, including those solved by
  // COCG on an earlier factor.
  result.full_solve_frequencies = samples ? std::move(*samples) : result.frequencies;
  // The clock started before prepare_system, so this time includes the set-up and the port
  // extraction but not the building of the context.
  result.solve_time_s = std::max(0.0, std::chrono::duration<double>(Clock::now() - solve_start).count());
  write_line(fmt::format("  S-parameters extracted in {}ms (context {}ms)\n", text::fixed(extraction.total_ms, 1),
                         text::fixed(context_ms, 1)));
  result.port_impedances.reserve(h);
  // Uses result.frequencies and not the requested list, since positions may have picked
  // frequencies that are not a prefix.
  for (std::size_t k = 0; k < h; ++k)
    result.port_impedances.push_back(sparam::port_impedances(*this, context.driven, result.frequencies[k]));
  result.sparams = std::move(extraction.s_list);
  result.solutions.reserve(h);
  for (std::size_t k = 0; k < h; ++k) result.solutions.push_back(std::move(solved[k].vectors));
  result.n_driven = n_driven;
  return result;
}

}  // namespace quellon::fd
