#include "fd/adaptive.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "core/constants.hpp"
#include "core/linalg.hpp"
#include "core/materials.hpp"
#include "fd/assembly.hpp"
#include "fd/row_compressed.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::adaptive {
namespace {

using C = std::complex<double>;
using Clock = std::chrono::steady_clock;
using Range = tbb::blocked_range<std::size_t>;
using Matrix = Eigen::MatrixXcd;

constexpr std::size_t kChunk = 4096;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

void report_line(const std::string& line) { diagnostics::write(line); }

double ms_since_start(Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

double seconds_since(Clock::time_point start) { return ms_since_start(start) / 1000.0; }

double norm(std::span<const C> v) {
  double s = 0.0;
  for (const C& x : v) s += std::norm(x);
  return std::sqrt(s);
}

// One frequency-free operator on the free DOFs: its compressed values (on a pattern
// shared with others) and its projection on the basis.
struct Operator {
  const RowCompressed* pattern = nullptr;
  std::vector<C> values;
  Matrix projected;
};

// A boundary model whose surface term is gamma times one matrix.
struct SeparableTerm {
  std::size_t port = 0;
  RowCompressed pattern;
  Operator op;
};

// The reduced model of one adaptive sweep: the real orthonormal basis and the
// projections of every frequency-free matrix, grown one basis vector at a time.
class ReducedModel {
 public:
  // Passes over every triplet of the system, up to a second for a large model on one
  // thread: a stop request seen between them leaves the model incomplete, and the sweep
  // that asked for the stop drops it.
  ReducedModel(SweepSystem& system, const FreqContext& at_min, const std::stop_token& stop)
      : system_(system), n_(system.n_free()) {
    volume_ = RowCompressed::create(n_, system.kept_rows, system.kept_cols, stop);
    if (stop.stop_requested()) return;
    stiffness_.pattern = &volume_;
    stiffness_.values = volume_.compress(system.curl_values);
    const std::size_t groups = 1 + system.dispersive.size();
    mass_.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      if (stop.stop_requested()) return;
      std::vector<C> part(system.mass_values.size());
      for (std::size_t t = 0; t < part.size(); ++t) {
        const std::size_t tg = t < system.groups.size() ? system.groups[t] : 0;
        if (tg == g) part[t] = system.mass_values[t];
      }
      mass_[g].pattern = &volume_;
      mass_[g].values = volume_.compress(part);
    }
    if (stop.stop_requested()) return;
    if (system.sigma_values) {
      conductivity_.emplace();
      conductivity_->pattern = &volume_;
      conductivity_->values = volume_.compress(*system.sigma_values);
    }
    for (std::size_t i = 0; i < system.ports.size() && i < system.port_faces.size(); ++i) {
      if (stop.stop_requested()) return;
      if (!system.ports[i].separable()) {
        other_.push_back(i);
        continue;
      }
      const std::vector<Triplet> unit = assembly::assemble_port_matrix(system, i, at_min, true);
      std::vector<std::size_t> rows(unit.size()), cols(unit.size());
      std::vector<C> vals(unit.size());
      for (std::size_t t = 0; t < unit.size(); ++t) {
        rows[t] = unit[t].row;
        cols[t] = unit[t].col;
        vals[t] = unit[t].value;
      }
      SeparableTerm term;
      term.port = i;
      term.pattern = RowCompressed::create(n_, rows, cols);
      term.op.values = term.pattern.compress(vals);
      separable_.push_back(std::move(term));
    }
    for (SeparableTerm& s : separable_) s.op.pattern = &s.pattern;  // stable addresses from here on
  }

  std::size_t size() const { return basis_.size(); }
  std::size_t n() const { return n_; }

  // Orthogonalises v against the basis (two classical Gram-Schmidt passes) and, when
  // enough of it is new, appends it and extends every projection.
  void add_basis_vector(std::vector<double> v) {
    double e = 0.0;
    for (const double x : v) e += x * x;
    if (e == 0.0) return;
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<double> a = dots(v);
      subtract(a, v);
    }
    double len = 0.0;
    for (const double x : v) len += x * x;
    len = std::sqrt(len);
    if (!(len > 1e-12 * std::sqrt(e))) return;
    for (double& x : v) x /= len;
    basis_.push_back(std::move(v));
    const std::vector<double>& b = basis_.back();
    extend(stiffness_, b);
    for (Operator& m : mass_) extend(m, b);
    if (conductivity_) extend(*conductivity_, b);
    for (SeparableTerm& s : separable_) extend(s.op, b);
  }

  // The coordinates b_k . x of a complex vector over the free DOFs.
  std::vector<C> coordinates(std::span<const C> x) const {
    std::vector<C> c(basis_.size());
    tbb::parallel_for(Range(0, basis_.size(), 1), [&](const Range& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k) {
        C s{};
        const std::vector<double>& b = basis_[k];
        for (std::size_t i = 0; i < n_; ++i) s += b[i] * x[i];
        c[k] = s;
      }
    });
    return c;
  }

  // sum_k y_k b_k, row chunks of 4096 in parallel.
  std::vector<C> expand(std::span<const C> y) const {
    std::vector<C> x(n_);
    const std::size_t chunks = (n_ + kChunk - 1) / kChunk;
    tbb::parallel_for(Range(0, chunks, 1), [&](const Range& r) {
      for (std::size_t ch = r.begin(); ch < r.end(); ++ch) {
        const std::size_t lo = ch * kChunk, hi = std::min(lo + kChunk, n_);
        for (std::size_t k = 0; k < basis_.size(); ++k) {
          const C yk = y[k];
          const double* b = basis_[k].data();
          for (std::size_t i = lo; i < hi; ++i) x[i] += yk * b[i];
        }
      }
    });
    return x;
  }

  // The reduced solutions at f, one column per driven port.
  Result<Matrix> solve(double f) const {
    const FreqContext ctx = FreqContext::at(f, system_.mesh->length_scale);
    const double k2 = ctx.k0 * ctx.k0;
    const auto r = static_cast<Eigen::Index>(basis_.size());
    // Dispersive groups take the permittivity the full assembly gives them.
    Matrix a = stiffness_.projected - k2 * mass_[0].projected;
    for (std::size_t g = 1; g < mass_.size(); ++g)
      a -= (k2 * materials::permittivity_at(*system_.dispersive[g - 1], f)) * mass_[g].projected;
    if (conductivity_) a += C(0.0, k2 / (ctx.omega * constants::EPS0)) * conductivity_->projected;
    for (const SeparableTerm& s : separable_) a += system_.ports[s.port].gamma(ctx) * s.op.projected;
    for (const std::size_t i : other_) a += project_triplets(assembly::assemble_port_matrix(system_, i, ctx, false));

    const std::vector<std::vector<C>> rhs = port_rhs(system_, ctx);
    Matrix rr = Matrix::Zero(r, static_cast<Eigen::Index>(rhs.size()));
    for (std::size_t j = 0; j < rhs.size(); ++j) {
      const std::vector<C>& v = rhs[j];
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == C{}) continue;
        for (Eigen::Index k = 0; k < r; ++k) rr(k, static_cast<Eigen::Index>(j)) += basis_[static_cast<std::size_t>(k)][i] * v[i];
      }
    }
    Matrix y = a.colPivHouseholderQr().solve(rr);
    for (Eigen::Index j = 0; j < y.cols(); ++j)
      for (Eigen::Index k = 0; k < y.rows(); ++k)
        if (!std::isfinite(y(k, j).real()) || !std::isfinite(y(k, j).imag()))
          return fail(Error::runtime("adaptive sweep: the reduced system is singular"));
    return y;
  }

 private:
  std::vector<double> dots(const std::vector<double>& v) const {
    std::vector<double> a(basis_.size());
    tbb::parallel_for(Range(0, basis_.size(), 1), [&](const Range& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k) {
        double s = 0.0;
        const std::vector<double>& b = basis_[k];
        for (std::size_t i = 0; i < n_; ++i) s += b[i] * v[i];
        a[k] = s;
      }
    });
    return a;
  }

  void subtract(const std::vector<double>& a, std::vector<double>& v) const {
    const std::size_t chunks = (n_ + kChunk - 1) / kChunk;
    tbb::parallel_for(Range(0, chunks, 1), [&](const Range& r) {
      for (std::size_t ch = r.begin(); ch < r.end(); ++ch) {
        const std::size_t lo = ch * kChunk, hi = std::min(lo + kChunk, n_);
        for (std::size_t k = 0; k < basis_.size(); ++k) {
          const double* b = basis_[k].data();
          for (std::size_t i = lo; i < hi; ++i) v[i] -= a[k] * b[i];
        }
      }
    });
  }

  // Grows op's projection by the new last basis vector b: p_k = b_k . (A b).
  void extend(Operator& op, const std::vector<double>& b) {
    std::vector<C> u(n_);
    op.pattern->multiply(op.values, b, u);
    const std::vector<C> p = coordinates(u);
    const auto r = static_cast<Eigen::Index>(basis_.size());
    op.projected.conservativeResize(r, r);
    for (Eigen::Index k = 0; k < r; ++k) {
      op.projected(k, r - 1) = p[static_cast<std::size_t>(k)];
      op.projected(r - 1, k) = p[static_cast<std::size_t>(k)];
    }
  }

  // B_r[a][b] = sum over entries of b_a[i] v b_b[l].
  Matrix project_triplets(const std::vector<Triplet>& entries) const {
    const std::size_t r = basis_.size();
    Matrix out = Matrix::Zero(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r));
    for (const Triplet& t : entries)
      for (std::size_t a = 0; a < r; ++a) {
        const double ba = basis_[a][t.row];
        if (ba == 0.0) continue;
        for (std::size_t b = 0; b < r; ++b)
          out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += ba * t.value * basis_[b][t.col];
      }
    return out;
  }

  SweepSystem& system_;
  std::size_t n_;
  RowCompressed volume_;
  Operator stiffness_;
  std::vector<Operator> mass_;  // group 0 first, then each dispersive group
  std::optional<Operator> conductivity_;
  std::vector<SeparableTerm> separable_;
  std::vector<std::size_t> other_;
  std::vector<std::vector<double>> basis_;
};

// One sample of one driven port: f / f_max and the port's solution in the basis.
struct SampleRecord {
  double x = 0.0;
  std::vector<C> c;
};

std::string error_text(double e) { return std::isfinite(e) ? text::exponent(e, 1) : "-"; }

std::string right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The sweep's state between samples: the reduced model, the factorisation and the
// per-port records.
class AdaptiveSweep {
 public:
  AdaptiveSweep(SweepSystem& system, std::size_t n_driven, const FreqContext& at_min, std::stop_token stop)
      : system_(system), model_(system, at_min, stop), records_(n_driven), stop_(std::move(stop)) {
    solver_.set_stop(stop_);
  }

  // Solves at f in full, measures the reduced model's error there, then adds the
  // snapshots and records. One error per driven port (+inf without a basis). With
  // `solution`, the solutions over the free DOFs go there.
  Result<std::vector<double>> full_sample(double f, double f_max, std::vector<std::vector<C>>* solution = nullptr) {
    const auto start = Clock::now();
    // A pass over every triplet of the system, a tenth of a second or more for a large
    // model on one thread: the assembly looks at the stop as it goes.
    std::vector<std::vector<C>> rhs = assembly::assemble_system(system_, f, rows_, cols_, vals_, stop_);
    if (stop_.stop_requested()) return fail(Error::runtime("adaptive sweep: stopped on request"));
    const std::size_t n = system_.n_free();
    if (!factored_) {
      solver_.set_nrhs(std::max<std::size_t>(rhs.size(), 1));
      if (auto r = solver_.factorize(n, rows_, cols_, vals_); !r.ok()) return fail(solver_failure(r.error()));
      factored_ = true;
    } else if (auto r = solver_.refactor(n, rows_, cols_, vals_); !r.ok()) {
      return fail(solver_failure(r.error()));
    }
    auto solved = solver_.solve_many(rhs);
    if (!solved.ok()) return fail(Error::runtime(solved.error()));
    const std::vector<std::vector<C>>& x = solved.value();
    const double t_full = ms_since_start(start);

    std::vector<double> errors(records_.size(), std::numeric_limits<double>::infinity());
    if (model_.size() > 0) {
      QUELLON_TRY(y, model_.solve(f));
      for (std::size_t j = 0; j < records_.size() && j < x.size(); ++j) {
        const std::vector<C> e = model_.expand(std::span<const C>(y.col(static_cast<Eigen::Index>(j)).data(),
                                                                  static_cast<std::size_t>(y.rows())));
        double diff = 0.0;
        for (std::size_t i = 0; i < n; ++i) diff += std::norm(x[j][i] - e[i]);
        errors[j] = std::sqrt(diff) / std::max(norm(x[j]), kSmallestNormal);
      }
    }
    for (const std::vector<C>& xj : x) {
      std::vector<double> re(n), im(n);
      for (std::size_t i = 0; i < n; ++i) {
        re[i] = xj[i].real();
        im[i] = xj[i].imag();
      }
      model_.add_basis_vector(std::move(re));
      model_.add_basis_vector(std::move(im));
    }
    for (std::size_t j = 0; j < records_.size() && j < x.size(); ++j)
      records_[j].push_back({f / f_max, model_.coordinates(x[j])});
    samples_.push_back(f);
    if (solution) *solution = std::move(solved).value();

    std::string list;
    for (std::size_t j = 0; j < errors.size(); ++j) list += (j ? " " : "") + error_text(errors[j]);
    report_line(fmt::format("  adaptive sample {:>2} at f={} Hz: full solve {}ms, reduced error {}, basis {}\n",
                       samples_.size(), right(text::exponent(f, 4), 10), right(text::fixed(t_full, 1), 6), list,
                       model_.size()));
    return errors;
  }

  // Where port p's sampled coordinates have their strongest pole: the minimum of
  // |q(x)| = |sum_k w_k / (x - x_k)| on a scan of the band, w the right singular
  // vector of the smallest singular value of the snapshot matrix.
  Result<double> next_sample(std::size_t p, double t0) const {
    const std::vector<SampleRecord>& recs = records_[p];
    const std::size_t s = recs.size();
    std::size_t m = 0;
    for (const SampleRecord& r : recs) m = std::max(m, r.c.size());
    Matrix w = Matrix::Zero(static_cast<Eigen::Index>(2 * m), static_cast<Eigen::Index>(s));
    for (std::size_t k = 0; k < s; ++k)
      for (std::size_t i = 0; i < recs[k].c.size(); ++i) {
        w(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = recs[k].c[i];
        w(static_cast<Eigen::Index>(m + i), static_cast<Eigen::Index>(k)) = C(0.0, recs[k].x) * recs[k].c[i];
      }
    // Full V: with fewer rows than columns, the missing singular values count as 0 and
    // column s - 1 of V spans part of the null space.
    Eigen::JacobiSVD<Matrix> svd(w, Eigen::ComputeFullV);
    const Eigen::VectorXd& sv = svd.singularValues();
    bool finite = true;
    for (Eigen::Index i = 0; i < sv.size(); ++i) finite = finite && std::isfinite(sv[i]);
    if (!finite || svd.matrixV().hasNaN())
      return fail(Error::runtime("adaptive sweep: SVD of the snapshots failed: NoConvergence"));
    const double largest = sv.size() > 0 ? sv[0] : 0.0;
    const double smallest = static_cast<Eigen::Index>(s) <= sv.size() ? sv[static_cast<Eigen::Index>(s) - 1] : 0.0;
    if (smallest < 1e-12 * largest)
      report_line(fmt::format("  adaptive: the snapshots are nearly dependent (smallest singular value {} of {})\n",
                         text::exponent(smallest, 1), text::exponent(largest, 1)));
    std::vector<C> weights(s);
    std::vector<double> xs(s);
    for (std::size_t k = 0; k < s; ++k) {
      weights[k] = svd.matrixV()(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(s) - 1);
      xs[k] = recs[k].x;
    }
    return scan(weights, xs, t0);
  }

  static double scan(const std::vector<C>& weights, const std::vector<double>& xs, double t0) {
    constexpr std::size_t kPoints = 1000001;
    constexpr std::size_t kBlock = 1 << 14;
    const std::size_t blocks = (kPoints + kBlock - 1) / kBlock;
    struct Best {
      double value = std::numeric_limits<double>::infinity();
      double x = 0.0;
      bool found = false;
    };
    std::vector<Best> best(blocks);
    tbb::parallel_for(Range(0, blocks, 1), [&](const Range& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        Best local;
        for (std::size_t g = b * kBlock; g < std::min(kPoints, (b + 1) * kBlock); ++g) {
          const double x = t0 + (1.0 - t0) * static_cast<double>(g) / 1e6;
          C q{};
          for (std::size_t k = 0; k < weights.size(); ++k) q += weights[k] / (x - xs[k]);
          const double v = std::hypot(q.real(), q.imag());
          if (v < local.value) local = {v, x, true};  // NaN and +inf never win
        }
        best[b] = local;
      }
    });
    Best overall{std::numeric_limits<double>::infinity(), (t0 + 1.0) / 2.0, false};
    for (const Best& b : best)
      if (b.found && b.value < overall.value) overall = b;
    return overall.x;
  }

  ReducedModel& model() { return model_; }
  std::vector<double>& samples() { return samples_; }

 private:
  SweepSystem& system_;
  ReducedModel model_;
  std::vector<std::vector<SampleRecord>> records_;
  std::vector<double> samples_;
  std::stop_token stop_;
  SparseLdlt<C> solver_;
  bool factored_ = false;
  std::vector<std::size_t> rows_, cols_;
  std::vector<C> vals_;
};

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

}  // namespace

Result<AdaptiveOutcome> run(const ProblemFD& problem, SweepSystem& system, SparamExtraction& extraction,
                            std::span<const double> frequencies, double f_min, double f_max) {
  QUELLON_ASSERT(problem.settings.adaptive.has_value(), "the adaptive sweep runs with adaptive settings");
  const AdaptiveSettings& settings = *problem.settings.adaptive;
  const auto start = Clock::now();
  std::size_t n_driven = 0;
  for (const Port& p : problem.ports) n_driven += p.is_port() ? 1 : 0;
  if (n_driven == 0) return fail(Error::runtime("adaptive sweep: no driven port"));

  const double l0 = problem.l0();
  const std::stop_token& stop = extraction.stop;
  AdaptiveSweep sweep(system, n_driven, FreqContext::at(f_min, l0), stop);
  AdaptiveOutcome out;
  const std::size_t n_dofs = system.basis->n_dofs;
  // The samples at frequencies of the list, solved in full: until the reduced model
  // is built, all of the list that is known for sure.
  std::vector<double> listed(frequencies.begin(), frequencies.end());
  std::sort(listed.begin(), listed.end());
  std::vector<std::pair<double, FrequencySolution>> exact;
  const auto sample = [&](double f) {
    std::vector<std::vector<C>> x;
    const bool in_list = std::binary_search(listed.begin(), listed.end(), f);
    auto errors = sweep.full_sample(f, f_max, in_list ? &x : nullptr);
    if (errors && in_list) {
      FrequencySolution sol;
      sol.n_dofs = n_dofs;
      for (const std::vector<C>& xj : x) {
        std::vector<C> full(n_dofs);
        for (std::size_t i = 0; i < xj.size(); ++i) full[system.free[i]] = xj[i];
        sol.vectors.push_back(std::move(full));
      }
      exact.emplace_back(f, std::move(sol));
    }
    return errors;
  };
  // Stopped while sampling: the frequencies of the list solved in full so far, in list
  // order, each through the extraction like a frequency of the full sweep.
  const auto stopped = [&] {
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
      const auto it = std::find_if(exact.begin(), exact.end(), [&](const auto& e) { return e.first == frequencies[k]; });
      if (it == exact.end()) continue;
      out.solutions.push_back(it->second);
      out.positions.push_back(k);
      if (!sparam::extract_frequency(extraction, k, frequencies[k], out.solutions.back().vectors)) break;
    }
    report_line(fmt::format("  sweep stopped early after frequency {}/{} (interrupt)\n", out.solutions.size(),
                       frequencies.size()));
    out.samples = std::move(sweep.samples());
    return std::move(out);
  };
  if (stop.stop_requested()) return stopped();
  for (const double f : {f_min, f_max}) {
    auto sampled = sample(f);
    if (stop.stop_requested()) return stopped();
    QUELLON_TRY_STATUS(sampled);
  }

  const std::size_t budget = saturating_mul(n_driven, settings.max_samples);
  std::vector<std::size_t> counters(n_driven, 0);
  std::size_t samples = 2;
  const double t0 = f_min / f_max;
  while (samples < budget) {
    std::size_t p = n_driven;
    for (std::size_t j = 0; j < n_driven; ++j)
      if (counters[j] < settings.memory) {
        p = j;
        break;
      }
    if (p == n_driven) break;
    QUELLON_TRY(x_best, sweep.next_sample(p, t0));
    auto sampled = sample(f_max * x_best);
    if (stop.stop_requested()) return stopped();
    QUELLON_TRY(errors, std::move(sampled));
    ++samples;
    for (std::size_t j = 0; j < n_driven && j < errors.size(); ++j) counters[j] = errors[j] < settings.tol ? counters[j] + 1 : 0;
  }
  bool converged = true;
  for (const std::size_t c : counters) converged = converged && c >= settings.memory;
  report_line(fmt::format("  adaptive sweep {} after {} full solves in {}s, basis {}\n",
                     converged ? "converged" : "stopped at max_samples, NOT converged", sweep.samples().size(),
                     text::fixed(seconds_since(start), 1), sweep.model().size()));

  exact = {};
  const auto eval_start = Clock::now();
  out.solutions.reserve(frequencies.size());
  const ReducedModel& model = sweep.model();
  for (std::size_t k = 0; k < frequencies.size(); ++k) {
    const double f = frequencies[k];
    QUELLON_TRY(y, model.solve(f));
    FrequencySolution sol;
    sol.n_dofs = n_dofs;
    for (Eigen::Index j = 0; j < y.cols(); ++j) {
      const std::vector<C> x = model.expand(std::span<const C>(y.col(j).data(), static_cast<std::size_t>(y.rows())));
      std::vector<C> full(n_dofs);
      for (std::size_t i = 0; i < x.size(); ++i) full[system.free[i]] = x[i];
      sol.vectors.push_back(std::move(full));
    }
    out.solutions.push_back(std::move(sol));
    out.positions.push_back(k);
    // The progress saw this frequency: a stop requested meanwhile ends the sweep after it.
    if (!sparam::extract_frequency(extraction, k, f, out.solutions.back().vectors) ||
        (stop.stop_requested() && k + 1 < frequencies.size())) {
      report_line(fmt::format("  sweep stopped early after frequency {}/{} (interrupt)\n", k + 1, frequencies.size()));
      break;
    }
  }
  report_line(fmt::format("  adaptive sweep: {} frequencies from the reduced model in {}s\n", out.solutions.size(),
                     text::fixed(seconds_since(eval_start), 1)));
  out.samples = std::move(sweep.samples());
  return out;
}

}  // namespace quellon::fd::adaptive
