/*
 * Holds the stage-update, projection and orthogonalisation kernels to plain scalar loops written
 * out beside the calls. Inputs are seeded random_state vectors, copied first wherever a kernel
 * writes in place, so the originals stay available for the expected values. The simple kernels are
 * compared with exact equality, which makes their order of operations part of the contract;
 * orthogonalise is held to tolerances against long double sums. Runs at 1, 3 and 8 threads must
 * also agree bit for bit.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstring>

#include "common/thread_pool.hpp"
#include "td/tests/fixtures.hpp"
#include "td/vector_kernels.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;

namespace {

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches a NaN with the same bits. The size test comes first, so memcmp stays within both
// vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(VectorKernels, StageUpdatesPerIndex) {
  const std::size_t n = 10007;
  const auto p0 = random_state(n, 1), y0 = random_state(n, 2), k0 = random_state(n, 3), e0 = random_state(n, 4);
  const double a = -0.4178904745, dt = 0.37, b = 0.1496590219993;
  auto p = p0, y = y0;
  lserk_update(p, y, k0, a, dt, b);
  // A stride of 997 looks at 11 of the 10007 entries, from 0 to 9970.
  for (std::size_t i = 0; i < n; i += 997) {
    const double pi = a * p0[i] + dt * k0[i];
    EXPECT_EQ(p[i], pi);
    // y advances with the p just computed, not with the one passed in, so the kernel has to update
    // p before y at each index.
    EXPECT_EQ(y[i], y0[i] + b * pi);
  }
  // The first KCL stage overwrites e; later stages accumulate into it; k keeps dt*k.
  auto k = k0, yk = y0, e = e0;
  kcl_update_first(k, yk, e, dt, 0.25, -0.125);
  for (std::size_t i = 0; i < n; i += 997) {
    const double f = dt * k0[i];
    EXPECT_EQ(k[i], f);
    EXPECT_EQ(yk[i], y0[i] + 0.25 * f);
    EXPECT_EQ(e[i], -0.125 * f);
  }
  // Fresh copies, because the call above has already scaled k and changed the other two.
  auto k2 = k0, y2 = y0, e2 = e0;
  kcl_update(k2, y2, e2, dt, 0.5, 0.75);
  for (std::size_t i = 0; i < n; i += 997) {
    const double f = dt * k0[i];
    EXPECT_EQ(k2[i], f);
    EXPECT_EQ(y2[i], y0[i] + 0.5 * f);
    EXPECT_EQ(e2[i], e0[i] + 0.75 * f);
  }
  std::vector<double> out(n);
  kcl_stage_point(out, y0, k0, 0.3);
  auto sum = k0;
  add_scaled_in_place(sum, y0, 1.5);
  auto pd = p0, yd = y0;
  lserk_update_driven(pd, yd, k0, e0, -0.25, a, dt, b);
  for (std::size_t i = 0; i < n; i += 997) {
    EXPECT_EQ(out[i], y0[i] + 0.3 * k0[i]);
    EXPECT_EQ(sum[i], 1.5 * y0[i] + k0[i]);
    // The drive is added to k before the scaling by dt. Scaling the two terms separately could
    // round differently and fail the exact comparison.
    const double pi = a * p0[i] + dt * (k0[i] + -0.25 * e0[i]);
    EXPECT_EQ(pd[i], pi);
    EXPECT_EQ(yd[i], y0[i] + b * pi);
  }
}

TEST(VectorKernels, EmptyVectorsAndLists) {
  std::vector<double> none;
  // These calls have no expectation of their own: they must simply return when there are no
  // entries, even with one vector passed as both input and output.
  lserk_update(none, none, none, 1, 1, 1);
  kcl_update_first(none, none, none, 1, 1, 1);
  kcl_update(none, none, none, 1, 1, 1);
  kcl_stage_point(none, none, none, 1);
  add_scaled_in_place(none, none, 1);
  lserk_update_driven(none, none, none, none, 1, 1, 1, 1);
  subtract_projections(none, none, none, 256);
  project_on_basis(none, none, none);
  EXPECT_EQ(squared_norm(none), 0.0);
  // The comparison above cannot tell -0.0 from 0.0, so the sign is tested separately. Starting
  // from -0.0 leaves any first term unchanged, including a -0.0 that a start from 0.0 would turn
  // positive.
  EXPECT_TRUE(std::signbit(squared_norm(none)));  // sums start from -0.0

  const auto w0 = random_state(100, 5), basis = random_state(300, 6);
  auto w = w0;
  // An empty coefficient list means no rows to subtract, although basis holds three; w must keep
  // its exact bits.
  subtract_projections(w, basis, {}, projection_chunk(w.size()));
  EXPECT_TRUE(same_bits(w, w0));
  EXPECT_EQ(projection_chunk(100), 256u);
}

TEST(VectorKernels, GramSchmidtRowsAndThreadIndependence) {
  const std::size_t n = 5000, rows = 7;
  const auto basis = random_state(rows * n, 7), w0 = random_state(n, 8);
  std::vector<std::vector<double>> proj_runs, w_runs, stage_runs;
  // The chunk passed below changes with t as well: 5000 / (4 t) gives 1250 and 416, and for t = 8
  // the quotient 156 is raised to 256. Equal results therefore show independence from the split
  // too.
  for (std::size_t t : {1, 3, 8}) {
    std::vector<double> proj(rows);
    auto w = w0;
    auto k = w0, y = basis, e = w0;
    // Shrinking the copy keeps the first basis row as y, the length kcl_update is given for k and
    // e.
    y.resize(n);
    pool::run_with_threads(t, [&] {
      // The projections must be taken before the subtraction changes w; the expected sums below
      // are formed with w0.
      project_on_basis(proj, basis, w);
      subtract_projections(w, basis, proj, std::max<std::size_t>(n / (4 * t), 256));
      kcl_update(k, y, e, 0.1, 0.2, 0.3);
    });
    proj_runs.push_back(proj);
    w_runs.push_back(w);
    stage_runs.push_back(e);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += basis[r * n + i] * w0[i];
    EXPECT_EQ(proj_runs[0][r], s);
  }
  // Every entry receives its subtractions in row order.
  for (std::size_t i = 0; i < n; i += 499) {
    double wi = w0[i];
    for (std::size_t r = 0; r < rows; ++r) wi = wi - proj_runs[0][r] * basis[r * n + i];
    EXPECT_EQ(w_runs[0][i], wi);
  }
  for (std::size_t t = 1; t < 3; ++t) {
    EXPECT_TRUE(same_bits(proj_runs[0], proj_runs[t]));
    EXPECT_TRUE(same_bits(w_runs[0], w_runs[t]));
    EXPECT_TRUE(same_bits(stage_runs[0], stage_runs[t]));
  }
  // The number of rows comes from the output's size: with one entry only row 0 is projected,
  // though basis holds seven.
  std::vector<double> one(1);
  project_on_basis(one, basis, w0);
  EXPECT_EQ(one[0], proj_runs[0][0]);
}

namespace {

// `rows` orthonormal rows of n entries (Householder QR of random columns), row-major.
std::vector<double> orthonormal_rows(std::size_t n, std::size_t rows, unsigned seed) {
  const auto raw = random_state(n * rows, seed);
  // Eigen matrices are column-major by default, so each run of n values in raw becomes one column.
  Eigen::MatrixXd columns = Eigen::Map<const Eigen::MatrixXd>(raw.data(), static_cast<Eigen::Index>(n),
                                                              static_cast<Eigen::Index>(rows));
  // Applying the Householder product to an n x rows identity yields just the leading columns of Q,
  // without forming the n x n matrix.
  const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(columns).householderQ() *
                            Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(rows));
  std::vector<double> out(n * rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < n; ++i) out[r * n + i] = q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(r));
  return out;
}

// The cast comes before the multiplication, so where long double is wider than double neither the
// products nor the sum are rounded to double.
long double exact_dot(const double* a, const double* b, std::size_t n) {
  long double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<long double>(a[i]) * b[i];
  return s;
}

}  // namespace

TEST(VectorKernels, OrthogonaliseAgainstRows) {
  // n leaves a partial block and a partial group of eight; the second case puts w
  // within 1e-10 of the rows' span, where one pass would leave it off by about 1e-6
  // of what remains.
  const std::size_t n = 3 * ORTHO_BLOCK + 13, rows = 9;
  const auto basis = orthonormal_rows(n, rows, 11);
  const auto noise = random_state(n, 12);
  for (const double off_span : {1.0, 1e-10}) {
    std::vector<double> w0(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = off_span * noise[i];
      // The part in the span has the coefficients 0.5, 1.5, ... 8.5, hence a norm of about 15.6,
      // while off_span scales what should survive.
      for (std::size_t r = 0; r < rows; ++r) v += (0.5 + r) * basis[r * n + i];
      w0[i] = v;
    }
    std::vector<std::vector<double>> w_runs, coef_runs;
    std::vector<Orthogonalised> outs;
    for (std::size_t t : {1, 3, 8}) {
      auto w = w0;
      std::vector<double> coef(rows);
      OrthoScratch scratch;
      pool::run_with_threads(t, [&] { outs.push_back(orthogonalise(w, basis, coef, scratch)); });
      w_runs.push_back(w);
      coef_runs.push_back(coef);
    }
    const auto& w = w_runs[0];
    const double norm = std::sqrt(static_cast<double>(exact_dot(w.data(), w.data(), n)));
    EXPECT_NEAR(outs[0].norm, norm, 1e-14 * norm);
    EXPECT_EQ(outs[0].second_pass, off_span < 1e-6) << off_span;
    for (std::size_t r = 0; r < rows; ++r) {
      // The bound is relative to what remains of w, so it tightens along with off_span.
      EXPECT_LT(std::fabs(static_cast<double>(exact_dot(basis.data() + r * n, w.data(), n))), 1e-14 * norm) << r;
      // Taken against the original w0, so when a second pass runs its corrections have to be
      // included in the coefficients.
      EXPECT_NEAR(coef_runs[0][r], static_cast<double>(exact_dot(basis.data() + r * n, w0.data(), n)), 1e-13) << r;
    }
    // w0 = w + sum_r c_r row_r: the coefficients are those of what was taken away.
    for (std::size_t i = 0; i < n; i += 97) {
      double back = w[i];
      for (std::size_t r = 0; r < rows; ++r) back += coef_runs[0][r] * basis[r * n + i];
      EXPECT_NEAR(back, w0[i], 1e-14);
    }
    for (std::size_t t = 1; t < 3; ++t) {
      EXPECT_TRUE(same_bits(w_runs[0], w_runs[t]));
      EXPECT_TRUE(same_bits(coef_runs[0], coef_runs[t]));
      EXPECT_EQ(outs[0].norm, outs[t].norm);
    }
  }
  // No rows: the norm alone, w untouched.
  auto w = noise;
  OrthoScratch scratch;
  const Orthogonalised alone = orthogonalise(w, {}, {}, scratch);
  EXPECT_TRUE(same_bits(w, noise));
  EXPECT_NEAR(alone.norm, std::sqrt(static_cast<double>(exact_dot(w.data(), w.data(), n))), 1e-14 * alone.norm);
  // combine_rows and scale_into: row order per entry.
  std::vector<double> out(n), c{0.25, -1.5, 3.0};
  // Three coefficients select the first three of the nine rows.
  combine_rows(out, basis, c);
  for (std::size_t i = 0; i < n; i += 101)
    EXPECT_EQ(out[i], ((0.0 + 0.25 * basis[i]) + -1.5 * basis[n + i]) + 3.0 * basis[2 * n + i]);
  // out still holds the combination from above, so this also shows that scale_into overwrites
  // rather than accumulates.
  scale_into(out, noise, 0.75);
  for (std::size_t i = 0; i < n; i += 101) EXPECT_EQ(out[i], noise[i] * 0.75);
}
