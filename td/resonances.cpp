#include "td/resonances.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>

#include "common/memory_budget.hpp"
#include "common/text_format.hpp"
#include "core/linalg.hpp"
#include "td/linear_map.hpp"
#include "td/operator.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {
// The start of the failure of a search that ran out of Krylov steps.
constexpr std::string_view SEARCH_RAN_OUT = "resonances: the Krylov search found";

namespace {

using Complex = std::complex<double>;

// Doubles in IEEE total order (negative NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double x) {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Relative eps (c < 3) or mu (c >= 3) of component c of element e.
double material(const DgOperator& op, Index e, std::size_t c) {
  return c < 3 ? 1.0 / op.inv_eps[e][c] : 1.0 / op.inv_mu[e][c - 3];
}

// J K = J M A over the field block, row by row: row (e, node k, component c) is the sum
// over nodes j of |det J| M_ref[k][j] mat_c times A's row (e, j, c), negated for H. The
// elements' rows are independent and built in parallel, then concatenated in order.
SparseRows field_jk(const DgOperator& op) {
  const SparseRows a = op.state_space();
  const std::size_t np = op.reference.np, n6 = 6 * np, nf = n6 * op.n_elem;
  std::vector<std::vector<std::int64_t>> cols(op.n_elem);
  std::vector<std::vector<double>> vals(op.n_elem);
  std::vector<std::vector<std::int64_t>> lengths(op.n_elem);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, op.n_elem), [&](const auto& r) {
    std::vector<double> acc(nf, 0.0);
    std::vector<std::uint8_t> seen(nf, 0);
    std::vector<std::int64_t> touched;
    for (std::size_t e = r.begin(); e < r.end(); ++e) {
      const double det = std::fabs(op.geometry[e].det_j);
      for (std::size_t k = 0; k < np; ++k)
        for (std::size_t c = 0; c < 6; ++c) {
          const double scale = (c < 3 ? 1.0 : -1.0) * det * material(op, e, c);
          for (std::size_t j = 0; j < np; ++j) {
            const double m = scale * op.reference.mass[k * np + j];
            if (m == 0.0) continue;
            const std::size_t row = n6 * e + 6 * j + c;
            for (auto q = a.row_ptr[row]; q < a.row_ptr[row + 1]; ++q) {
              const auto col = a.col_idx[q];
              if (static_cast<std::size_t>(col) >= nf) continue;  // polarisation: eliminated apart
              if (!seen[col]) seen[col] = 1, touched.push_back(col);
              acc[col] += m * a.values[q];
            }
          }
          std::sort(touched.begin(), touched.end());
          for (const auto col : touched) {
            cols[e].push_back(col);
            vals[e].push_back(acc[col]);
            acc[col] = 0.0;
            seen[col] = 0;
          }
          lengths[e].push_back(static_cast<std::int64_t>(touched.size()));
          touched.clear();
        }
    }
  });
  SparseRows jk;
  jk.n = nf;
  jk.row_ptr.push_back(0);
  for (std::size_t e = 0; e < op.n_elem; ++e) {
    // lengths run over (k, c); rows are ordered (k, c) too: row 6k + c of the element.
    for (const auto len : lengths[e]) jk.row_ptr.push_back(jk.row_ptr.back() + len);
    jk.col_idx.insert(jk.col_idx.end(), cols[e].begin(), cols[e].end());
    jk.values.insert(jk.values.end(), vals[e].begin(), vals[e].end());
  }
  return jk;
}

// (A - s) u = x for s = i w through the reduced symmetric system of the field block.
class ShiftedSolve {
 public:
  ShiftedSolve(const DgOperator& op, double w) : op_(op), shift_(0.0, w) {}

  Result<void> factor(const SparseRows& jk, std::stop_token stop) {
    const std::size_t np = op_.reference.np, n6 = 6 * np;
    std::vector<std::size_t> rows, cols;
    std::vector<Complex> values;
    // (J K + (J K)^T) / 2 onto the lower triangle: J K is symmetric up to rounding.
    for (std::size_t r = 0; r < jk.n; ++r)
      for (auto q = jk.row_ptr[r]; q < jk.row_ptr[r + 1]; ++q) {
        const auto c = static_cast<std::size_t>(jk.col_idx[q]);
        rows.push_back(std::max(r, c));
        cols.push_back(std::min(r, c));
        values.emplace_back(r == c ? jk.values[q] : 0.5 * jk.values[q], 0.0);
      }
    // - s J M, and the Debye elements' eliminated polarisation on their E rows.
    for (std::size_t e = 0; e < op_.n_elem; ++e) {
      const double det = std::fabs(op_.geometry[e].det_j);
      const Index d = op_.dispersive_index[e];
      const Complex debye = d == NONE ? Complex(0.0) : polarisation_factor(op_.debye[d]);
      for (std::size_t k = 0; k < np; ++k)
        for (std::size_t j = 0; j <= k; ++j) {
          const double m = det * op_.reference.mass[k * np + j];
          if (m == 0.0) continue;
          for (std::size_t c = 0; c < 6; ++c) {
            const double jm = (c < 3 ? 1.0 : -1.0) * m * material(op_, e, c);
            Complex v = -shift_ * jm;
            if (c < 3) v += m * debye;
            rows.push_back(n6 * e + 6 * k + c);
            cols.push_back(n6 * e + 6 * j + c);
            values.push_back(v);
          }
        }
    }
    ldlt_.set_work_limit(RESONANCE_WORK_LIMIT);
    ldlt_.set_stop(std::move(stop));
    auto done = ldlt_.factorize(jk.n, rows, cols, values);
    if (!done) return fail(solver_failure(std::move(done).error()).with_context("resonances: "));
    return {};
  }

  // u_i = (A - s)^-1 x_i over the whole state, for a block of states (one solve with
  // several right-hand sides reads the factor once).
  Result<std::vector<std::vector<Complex>>> solve(const std::vector<std::span<const double>>& xs) const {
    const std::size_t np = op_.reference.np, n6 = 6 * np, nf = n6 * op_.n_elem;
    std::vector<std::vector<Complex>> rhs(xs.size(), std::vector<Complex>(nf, Complex(0.0)));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, op_.n_elem), [&](const auto& range) {
      for (std::size_t e = range.begin(); e < range.end(); ++e) {
        const double det = std::fabs(op_.geometry[e].det_j);
        const Index d = op_.dispersive_index[e];
        const Complex carry = d == NONE ? Complex(0.0) : op_.debye[d].decay / (op_.debye[d].decay - shift_);
        for (std::size_t b = 0; b < xs.size(); ++b) {
          const double* xe = xs[b].data() + n6 * e;
          const double* xp = d == NONE ? nullptr : xs[b].data() + nf + 3 * np * d;
          for (std::size_t k = 0; k < np; ++k)
            for (std::size_t j = 0; j < np; ++j) {
              const double m = det * op_.reference.mass[k * np + j];
              if (m == 0.0) continue;
              for (std::size_t c = 0; c < 6; ++c) {
                const double jm = (c < 3 ? 1.0 : -1.0) * m * material(op_, e, c);
                Complex v = jm * xe[6 * j + c];
                if (xp && c < 3) v += m * carry * xp[3 * j + c];
                rhs[b][n6 * e + 6 * k + c] += v;
              }
            }
        }
      }
    });
    auto solved = ldlt_.solve_many(rhs);
    if (!solved) return fail(Error::runtime("resonances: " + std::move(solved).error()));
    std::vector<std::vector<Complex>> us = std::move(solved).value();
    for (std::size_t b = 0; b < xs.size(); ++b) {
      std::vector<Complex>& u = us[b];
      u.resize(op_.n_dof(), Complex(0.0));
      for (std::size_t d = 0; d < op_.debye.size(); ++d) {
        const DebyeElement& rec = op_.debye[d];
        for (std::size_t i = 0; i < 3 * np; ++i) {
          const std::size_t node = i / 3, c = i % 3;
          const std::size_t p = nf + 3 * np * d + i;
          u[p] = (xs[b][p] - rec.drive * u[n6 * rec.element + 6 * node + c]) / (rec.decay - shift_);
        }
      }
    }
    return us;
  }

 private:
  // The factor of a Debye element's E rows once its polarisation is eliminated:
  // decay drive / (decay - s) (the E equation's coupling times eps_inf is 1).
  Complex polarisation_factor(const DebyeElement& d) const { return d.decay * d.drive / (d.decay - shift_); }

  const DgOperator& op_;
  Complex shift_;
  SparseLdlt<Complex> ldlt_;
};

// Refuses, before the operator's matrix is built, a search whose factorisation clearly
// needs more memory than the machine has or more operations than RESONANCE_WORK_LIMIT:
// the cost comes from the analysis of the element graph, each element a block of its
// 6 Np field values.
Status check_size(const DgOperator& op) {
  std::vector<std::size_t> rows, cols;
  for (std::size_t e = 0; e < op.n_elem; ++e) {
    rows.push_back(e);
    cols.push_back(e);
    for (unsigned f = 0; f < 4; ++f) {
      const Index p = op.faces[4 * e + f].face_neighbor;
      if (p != NONE && p < e) rows.push_back(e), cols.push_back(p);
    }
  }
  auto est = SparseLdlt<double>::estimate_pattern(op.n_elem, rows, cols);
  if (!est) return fail(Error::runtime("resonances: " + std::move(est).error()));
  // Whole dense blocks overstate the factor of the field values about three times in
  // entries and six times in work (box meshes of orders 2 to 4); the factorisation's
  // own memory check has the last word.
  const double block = 6.0 * static_cast<double>(op.reference.np);
  const double bytes = 16.0 * static_cast<double>(est->factor_entries) * block * block / 4.0;
  const double work = static_cast<double>(est->total_work) * block * block * block / 8.0;
  if (work > static_cast<double>(RESONANCE_WORK_LIMIT))
    return fail(Error::runtime(fmt::format(
        "resonances: the operator of n_dof = {} is too large for the shift-invert search: its factorisation would "
        "take about {} operations (limit {})",
        op.n_dof(), text::exponent(work, 2), text::exponent(static_cast<double>(RESONANCE_WORK_LIMIT), 2))));
  memory::PeakEstimate peak;
  peak.add("factor", bytes < 1.8e19 ? static_cast<std::uint64_t>(bytes) : std::numeric_limits<std::uint64_t>::max());
  return memory::check(fmt::format("resonances (n_dof = {})", op.n_dof()), peak,
                       "use a coarser mesh or a lower order, or raise the limit");
}

// A shift below the lowest resonance one can expect: a tenth of the half-wave resonance
// of a line as long as the mesh's bounding-box diagonal in its slowest material.
double default_shift(const DgOperator& op) {
  Vec3 lo{}, hi{};
  lo.fill(std::numeric_limits<double>::max());
  hi.fill(-std::numeric_limits<double>::max());
  double slow = 1.0;
  for (std::size_t e = 0; e < op.n_elem; ++e) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], op.geometry[e].origin[k]);
      hi[k] = std::max(hi[k], op.geometry[e].origin[k]);
    }
    for (int c = 0; c < 3; ++c) slow = std::max(slow, std::sqrt(material(op, e, c) * material(op, e, 3 + c)));
  }
  // The origins are vertices: the box spans every vertex but a few, enough for a scale.
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) d2 += (hi[k] - lo[k]) * (hi[k] - lo[k]);
  const double diagonal = std::sqrt(d2);
  return diagonal > 0.0 ? 0.1 * 3.141592653589793 / (diagonal * slow) : 1.0;
}

// How far a mode is from a resolved field: the rate at which the upwind flux's jump
// penalty would drain its energy, over its angular frequency. The tangential fields of a
// resolved mode are nearly continuous across faces (and E_t nearly 0 on conductors), so
// the ratio is small; the spurious modes that the central flux leaves undamped jump
// from element to element and score near 1.
double jump_ratio(const DgOperator& op, std::span<const double> xr, std::span<const double> xi, double omega) {
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp, n6 = 6 * np;
  double dissipation = 0.0;
  for (std::size_t e = 0; e < op.n_elem; ++e)
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& face = op.faces[4 * e + f];
      if (face.face_port != NONE) continue;
      const double w = face.face_fscale * std::fabs(op.geometry[e].det_j);
      const std::span<const std::uint32_t> perm = op.face_perm(e, f);
      for (std::size_t j = 0; j < nfp; ++j) {
        const std::size_t mine = n6 * e + 6 * re.face_nodes[f][j];
        const double wj = w * re.face_weights[f][j];
        for (const std::span<const double> x : {xr, xi}) {
          Vec3 de, dh;
          for (int c = 0; c < 3; ++c) {
            de[c] = x[mine + c];
            dh[c] = x[mine + 3 + c];
          }
          double scale = 2.0;  // a conductor: the jump to the mirror state is 2 E_t
          if (face.face_neighbor != NONE) {
            const std::size_t theirs =
                n6 * face.face_neighbor + 6 * re.face_nodes[face.face_nbr_local][perm[j]];
            for (int c = 0; c < 3; ++c) {
              de[c] -= x[theirs + c];
              dh[c] -= x[theirs + 3 + c];
            }
            scale = 0.25;  // half the penalty, and each face is met from both sides
          } else {
            dh = {0.0, 0.0, 0.0};
          }
          const Vec3 ne = cross(face.face_normal, de), nh = cross(face.face_normal, dh);
          dissipation += scale * wj * (ne[0] * ne[0] + ne[1] * ne[1] + ne[2] * ne[2] + nh[0] * nh[0] +
                                       nh[1] * nh[1] + nh[2] * nh[2]);
        }
      }
    }
  const double energy = op.field_energy(xr) + op.field_energy(xi);
  return energy > 0.0 ? dissipation / (2.0 * energy * omega) : 0.0;
}

// A Ritz pair of T: theta, its coordinates s in the basis, its residual over |theta|.
struct Ritz {
  Complex theta;
  double residual = 0.0;
  Eigen::VectorXcd s;
};

// The block Arnoldi process on T (BLOCK start vectors, so that modes degenerate up to
// that multiplicity, which a discretisation splits by a hair, converge as readily as
// isolated ones), extended a few blocks at a time: the orthonormal basis (rows of n)
// and the band Hessenberg matrix so far.
class BlockArnoldi {
 public:
  static constexpr std::size_t BLOCK = 4;

  explicit BlockArnoldi(std::size_t n) : n_(n) {
    // The deterministic start block: consecutive slices of one long random vector.
    const std::vector<double> x = stability_start_vector(n * BLOCK);
    basis_.assign(x.begin(), x.end());
    for (std::size_t b = 0; b < BLOCK; ++b) orthonormalise(b, b, nullptr);
  }

  // Extends the basis to at least `m` columns, or until it spans an invariant subspace.
  template <class ApplyT>
  Status extend(std::size_t m, const ApplyT& apply_t, const SignalCheck& check) {
    while (k_ < m && !invariant_) {
      if (check)
        if (auto stop = check()) return fail(Error::runtime(std::move(*stop)));
      const std::size_t j0 = k_;  // the block applied: columns j0 .. j0 + BLOCK - 1
      std::vector<std::span<const double>> block;
      for (std::size_t b = 0; b < BLOCK; ++b) block.emplace_back(basis_.data() + (j0 + b) * n_, n_);
      basis_.resize((j0 + 2 * BLOCK) * n_);
      std::vector<std::span<double>> out;
      for (std::size_t b = 0; b < BLOCK; ++b) out.emplace_back(basis_.data() + (j0 + BLOCK + b) * n_, n_);
      block.clear();
      for (std::size_t b = 0; b < BLOCK; ++b) block.emplace_back(basis_.data() + (j0 + b) * n_, n_);
      QUELLON_TRY_STATUS(apply_t(block, out));
      h_.conservativeResize(static_cast<Eigen::Index>(j0 + 2 * BLOCK), static_cast<Eigen::Index>(j0 + BLOCK));
      h_.bottomRows(BLOCK).setZero();
      h_.rightCols(BLOCK).setZero();
      k_ = j0 + BLOCK;
      for (std::size_t b = 0; b < BLOCK && !invariant_; ++b) orthonormalise(j0 + BLOCK + b, j0 + b, &h_);
    }
    return {};
  }

  // The Ritz pairs of the basis so far, largest |theta| first.
  Result<std::vector<Ritz>> ritz() const {
    const auto k = static_cast<Eigen::Index>(k_);
    Eigen::EigenSolver<Eigen::MatrixXd> eig(h_.topLeftCorner(k, k), true);
    if (eig.info() != Eigen::Success) return fail(Error::runtime("resonances: the Ritz values did not converge"));
    // The residual of V s: the last block row of H below the square part times s's last block.
    const Eigen::MatrixXd coupling = invariant_ ? Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(BLOCK), static_cast<Eigen::Index>(BLOCK))
                                                : Eigen::MatrixXd(h_.block(k, k - static_cast<Eigen::Index>(BLOCK),
                                                                           static_cast<Eigen::Index>(BLOCK),
                                                                           static_cast<Eigen::Index>(BLOCK)));
    std::vector<Ritz> out;
    for (Eigen::Index i = 0; i < k; ++i) {
      Ritz r;
      r.theta = eig.eigenvalues()[i];
      r.s = eig.eigenvectors().col(i);
      const Eigen::VectorXcd tail = coupling.cast<Complex>() * r.s.tail(static_cast<Eigen::Index>(BLOCK));
      r.residual = tail.norm() / std::max(r.s.norm() * std::abs(r.theta), 1e-300);
      out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Ritz& p, const Ritz& q) { return std::abs(p.theta) > std::abs(q.theta); });
    return out;
  }

  // The Ritz vector V s, real and imaginary parts.
  void vector(const Ritz& r, std::vector<double>& xr, std::vector<double>& xi) const {
    xr.assign(n_, 0.0);
    xi.assign(n_, 0.0);
    for (std::size_t q = 0; q < k_; ++q) {
      const double* v = basis_.data() + q * n_;
      const Complex sq = r.s[static_cast<Eigen::Index>(q)];
      for (std::size_t i = 0; i < n_; ++i) {
        xr[i] += sq.real() * v[i];
        xi[i] += sq.imag() * v[i];
      }
    }
  }

  bool invariant() const { return invariant_; }

 private:
  // Column `col` of the basis made orthonormal to the columns before it (classical
  // Gram-Schmidt, twice); the projections and the norm go into column `h_col` of H.
  void orthonormalise(std::size_t col, std::size_t h_col, Eigen::MatrixXd* h) {
    const std::span<double> w(basis_.data() + col * n_, n_);
    if (col > 0) {
      const std::span<const double> rows(basis_.data(), col * n_);
      std::vector<double> proj(col);
      for (int pass = 0; pass < 2; ++pass) {
        project_on_basis(proj, rows, w);
        subtract_projections(w, rows, proj, projection_chunk(n_));
        if (h)
          for (std::size_t r = 0; r < col; ++r)
            (*h)(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(h_col)) += proj[r];
      }
    }
    const double eta = std::sqrt(squared_norm(w));
    if (h) (*h)(static_cast<Eigen::Index>(col), static_cast<Eigen::Index>(h_col)) = eta;
    const double scale = h ? h->col(static_cast<Eigen::Index>(h_col)).norm() : 1.0;
    if (!(eta > 1e-14 * scale)) {  // the block lies in the span so far
      invariant_ = true;
      return;
    }
    const double inv = 1.0 / eta;
    for (double& v : w) v *= inv;
  }

  std::size_t n_;
  std::vector<double> basis_;
  Eigen::MatrixXd h_ = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(BLOCK), 0);
  std::size_t k_ = 0;
  bool invariant_ = false;
};

// An eigenpair of the operator: lambda and its vector's real and imaginary parts.
struct Mode {
  Complex lambda;
  std::vector<double> xr, xi;
};

// The resolved oscillating modes of lowest |lambda| until `wanted` distinct frequencies
// (within 0.1 %) are among them, or fewer when the operator has no more.
Result<std::vector<Mode>> lowest_modes(const DgOperator& op, std::size_t wanted, const SignalCheck& check,
                                       std::stop_token stop) {
  const std::size_t n_dof = op.n_dof();
  QUELLON_TRY_STATUS(check_size(op));
  const double w = default_shift(op);
  ShiftedSolve shifted(op, w);
  QUELLON_TRY_STATUS(shifted.factor(field_jk(op), std::move(stop)));
  const LinearMap a(op);
  std::vector<double> u_im(n_dof);
  // T x = A (A^2 + w^2)^-1 x = A Im((A - i w)^-1 x) / w, a block at a time.
  auto apply_t = [&](const std::vector<std::span<const double>>& xs, std::vector<std::span<double>>& out) -> Status {
    QUELLON_TRY(us, shifted.solve(xs));
    for (std::size_t b = 0; b < xs.size(); ++b) {
      for (std::size_t i = 0; i < n_dof; ++i) u_im[i] = us[b][i].imag() / w;
      a(u_im, out[b]);
    }
    return {};
  };

  // The Ritz values are walked from the largest |theta| (the lowest |lambda|) on; the
  // search is done once `wanted` distinct resonances come from converged values with no
  // unconverged one before them (or from an invariant subspace), else the basis grows.
  // The basis may take a quarter of what the process may still take.
  const std::uint64_t free_bytes = memory::headroom().bytes;
  const std::size_t by_memory = static_cast<std::size_t>(
      std::min<std::uint64_t>(free_bytes / 4 / (8 * n_dof), std::numeric_limits<std::size_t>::max()));
  const std::size_t cap = std::min({n_dof - n_dof % BlockArnoldi::BLOCK, std::max<std::size_t>(40 * wanted + 200, 600),
                                    by_memory - by_memory % BlockArnoldi::BLOCK});
  if (cap < 2 * BlockArnoldi::BLOCK)
    return fail(Error::memory(fmt::format(
        "resonances: a Krylov basis of n_dof = {} values per vector does not fit in the available memory", n_dof)));
  const std::size_t stride = std::max<std::size_t>(wanted + 10, 20);
  BlockArnoldi arnoldi(n_dof);
  std::vector<double> ar(n_dof), ai(n_dof);
  for (std::size_t m = std::min(cap, std::max<std::size_t>(3 * wanted + 30, 60));; m = std::min(cap, m + stride)) {
    QUELLON_TRY_STATUS(arnoldi.extend(m, apply_t, check));
    QUELLON_TRY(ritz, arnoldi.ritz());
    std::vector<Mode> modes;
    std::vector<double> distinct;
    bool unconverged = false;
    for (const Ritz& r : ritz) {
      if (r.theta.imag() < 0.0) continue;  // the conjugate of another pair member
      if (r.residual > 1e-6) {
        unconverged = true;
        break;
      }
      // theta lambda^2 - lambda + theta w^2 = 0: of the two roots, the one the Ritz
      // vector's Rayleigh quotient with A picks.
      const Complex disc = std::sqrt(Complex(1.0) - 4.0 * r.theta * r.theta * w * w);
      const Complex roots[2] = {(Complex(1.0) + disc) / (2.0 * r.theta), (Complex(1.0) - disc) / (2.0 * r.theta)};
      Mode mode;
      arnoldi.vector(r, mode.xr, mode.xi);
      a(mode.xr, ar);
      a(mode.xi, ai);
      Complex num(0.0), den(0.0);
      for (std::size_t i = 0; i < n_dof; ++i) {
        const Complex x(mode.xr[i], mode.xi[i]), ax(ar[i], ai[i]);
        num += std::conj(x) * ax;
        den += std::conj(x) * x;
      }
      const Complex rq = num / den;
      mode.lambda = std::abs(roots[0] - rq) <= std::abs(roots[1] - rq) ? roots[0] : roots[1];
      const double omega = std::fabs(mode.lambda.imag());
      if (!(omega > 1e-3 * std::abs(mode.lambda))) continue;  // (nearly) static
      if (jump_ratio(op, mode.xr, mode.xi, omega) > SPURIOUS_JUMP_RATIO) continue;  // not a resolved field
      const bool seen =
          std::any_of(distinct.begin(), distinct.end(), [omega](double o) { return std::fabs(omega - o) <= 0.001 * o; });
      if (!seen) {
        if (distinct.size() == wanted) break;
        distinct.push_back(omega);
      }
      modes.push_back(std::move(mode));
    }
    if (distinct.size() >= wanted || !unconverged || arnoldi.invariant()) return modes;
    if (m == cap)
      return fail(Error::runtime(fmt::format(
          "{} {} of the {} lowest resonances in {} steps", SEARCH_RAN_OUT, distinct.size(), wanted, m)));
  }
}

}  // namespace

Result<std::vector<double>> cavity_resonances(const DgOperator& op, double c, std::size_t n,
                                              const SignalCheck& check, std::stop_token stop) {
  const std::size_t wanted = std::max<std::size_t>(n, 1);
  if (op.n_dof() == 0) return std::vector<double>{};
  // Another flux than the upwind one leaves undamped spurious modes among the physical
  // ones, down to the lowest frequencies (the central flux has hundreds below the first
  // resonance of a box of 27 cells at order 3): the resonances are those of the upwind
  // operator of the same mesh and order, which damps the spurious modes away.
  std::optional<DgOperator> upwind;
  if (op.flux_alpha != 1.0) upwind = op.with_flux(1.0);
  auto found = lowest_modes(upwind ? *upwind : op, wanted, check, std::move(stop));
  // A Debye material adds its relaxation (non-oscillating) modes and a loss that
  // depends on frequency: a search that runs out is most likely held up by them.
  if (!found && !op.debye.empty() && found.error().message.starts_with(SEARCH_RAN_OUT))
    return fail(Error::runtime(fmt::format(
        "{}: the session's Debye material ({} dispersive elements) adds relaxation modes that are no resonances and "
        "damps the cavity's, which the search does not tell apart; the spectrum of a probe (transfer_function) "
        "shows the resonances of a dispersive cavity",
        found.error().message, op.debye.size())));
  QUELLON_TRY(modes, std::move(found));
  std::vector<Complex> lambdas;
  for (const Mode& m : modes) lambdas.push_back(m.lambda);
  std::sort(lambdas.begin(), lambdas.end(),
            [](const Complex& p, const Complex& q) { return std::fabs(p.imag()) < std::fabs(q.imag()); });
  std::vector<double> kept;
  for (const Complex& l : lambdas) {
    if (!(std::fabs(l.imag()) > 1e-3 * std::abs(l))) continue;
    const double f = (std::fabs(l.imag()) * c) / 6.283185307179586;
    if (std::any_of(kept.begin(), kept.end(), [f](double fk) { return std::fabs(f - fk) <= 0.001 * fk; })) continue;
    kept.push_back(f);
    if (kept.size() == wanted) break;
  }
  std::sort(kept.begin(), kept.end(), [](double p, double q) { return total_order_key(p) < total_order_key(q); });
  return kept;
}

double symmetry_defect(const DgOperator& op) {
  const SparseRows jk = field_jk(op);
  double largest = 0.0, defect = 0.0;
  auto at = [&](std::size_t r, std::size_t c) {
    const auto begin = jk.col_idx.begin() + jk.row_ptr[r], end = jk.col_idx.begin() + jk.row_ptr[r + 1];
    const auto it = std::lower_bound(begin, end, static_cast<std::int64_t>(c));
    return it != end && *it == static_cast<std::int64_t>(c) ? jk.values[it - jk.col_idx.begin()] : 0.0;
  };
  for (std::size_t r = 0; r < jk.n; ++r)
    for (auto q = jk.row_ptr[r]; q < jk.row_ptr[r + 1]; ++q) {
      largest = std::max(largest, std::fabs(jk.values[q]));
      defect = std::max(defect, std::fabs(jk.values[q] - at(static_cast<std::size_t>(jk.col_idx[q]), r)));
    }
  return largest > 0.0 ? defect / largest : 0.0;
}

}  // namespace quellon::td
