// The OpenCL kernels on PoCL's CPU device: apply against the CPU operator (to single
// precision) and against a host model of its single-precision arithmetic (bit for
// bit), the other single-precision kernels bit for bit, and the double-precision
// Krylov kernels against host double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "td/gpu/programs.hpp"
#include "td/tests/gpu_fixtures.hpp"

namespace quellon::td {
namespace {

using testing::cpu_device_operator;
using testing::random_state;
using testing::same_bits;
using testing::test_operator;
using testing::to_f32;

// Euclidean norm. The initial value 0.0 keeps the running sum in double. The tests also use it to
// scale their tolerances.
double norm(std::span<const double> v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0)); }

// y on the device, apply, k read back.
std::vector<float> device_apply(GpuOperator& g, std::span<const float> y) {
  // These checks don't stop the helper, which returns a vector and so cannot use ASSERT. The error
  // text is only evaluated when the launch has failed.
  EXPECT_TRUE(g.write<float>(g.state.y, y).ok());
  const auto r = g.launch_apply(g.state.y);
  EXPECT_TRUE(r.ok()) << r.error();
  return g.read<float>(g.state.k, g.n_dof).value();
}

// One box to test on. The reference element, the flux branch taken and the block padding all
// depend on these four values.
struct ApplyCase {
  // Cells along each edge of the box, each cell split into six tetrahedra: 2 gives 8 cells and 48
  // elements, 1 gives 6 elements.
  std::uint64_t cells;
  unsigned order;
  // Weight of the n x (n x jump) terms in the flux: 0 drops them and 1 keeps them in full. The
  // host model uses 1 on port faces whatever this says.
  double alpha;
  bool open_sides;  // absorbing port and a periodic pair besides the conducting walls
};

// Partial last blocks: 48 elements of order 1 in groups of 32, 6 of order 2 in groups
// of 12; both fluxes; conducting, absorbing and periodic faces.
constexpr ApplyCase APPLY_CASES[] = {
    {2, 1, 1.0, false}, {2, 1, 0.0, true}, {1, 2, 1.0, true}, {1, 2, 0.0, false}, {2, 3, 1.0, true},
};

// The CPU operator takes y in double while the device gets it rounded to float, so the bound
// covers the input's rounding as well as the kernel's. It limits the norm of the whole error
// vector relative to the result, not each entry.
TEST(GpuApply, MatchesTheCpuOperatorToSinglePrecision) {
  for (const ApplyCase& c : APPLY_CASES) {
    SCOPED_TRACE(::testing::Message() << c.cells << " cells, order " << c.order << ", alpha " << c.alpha);
    // The seed depends on the order alone, so the two order 1 cases draw the same materials and
    // differ only in flux weight and open sides.
    const DgOperator op = test_operator(c.cells, c.order, c.alpha, c.open_sides, 7 * c.order);
    const auto g = cpu_device_operator(op);
    if (!g) return;
    const std::vector<double> y = random_state(op.n_dof(), c.order);
    const std::vector<double> want = op.apply(y);
    const std::vector<float> got = device_apply(*g, to_f32(y));
    std::vector<double> diff(want.size());
    for (std::size_t i = 0; i < want.size(); ++i) diff[i] = static_cast<double>(got[i]) - want[i];
    EXPECT_LT(norm(diff), 1e-5 * norm(want));
    // The trailing padding of the last block wrote nothing past the state.
    EXPECT_EQ(got.size(), op.n_dof());
  }
}

// The model works on the arrays read back from the device, so both sides start from identical
// floats and only the arithmetic is compared. The comparison is of memory, hence even +0 against
// -0 counts as a mismatch.
TEST(GpuApply, MatchesTheHostModelBitForBit) {
  for (const ApplyCase& c : APPLY_CASES) {
    SCOPED_TRACE(::testing::Message() << c.cells << " cells, order " << c.order << ", alpha " << c.alpha);
    const DgOperator op = test_operator(c.cells, c.order, c.alpha, c.open_sides, 3 + c.order);
    const auto g = cpu_device_operator(op);
    if (!g) return;
    const std::vector<float> y = to_f32(random_state(op.n_dof(), 11 * c.order));
    // nfp comes from the reference element because read_back needs it to size the lift, face node
    // and permutation arrays.
    const testing::DeviceArrays arrays = testing::read_back(*g, op.reference.nfp);
    EXPECT_TRUE(same_bits(device_apply(*g, y), testing::model_apply(arrays, y)));
  }
  // Order 6: one element per group.
  const DgOperator op = test_operator(1, 6, 1.0, true, 5);
  // Order 6 has 7*8*9/6 = 84 nodes, so each of the six elements holds 84*6 = 504 values.
  const auto g = cpu_device_operator(op);
  if (!g) return;
  const std::vector<float> y = to_f32(random_state(op.n_dof(), 6));
  EXPECT_TRUE(same_bits(device_apply(*g, y), testing::model_apply(testing::read_back(*g, op.reference.nfp), y)));
}

// k = A y + the held source: nothing, a value at one entry, or a gain on src.
TEST(GpuApply, HeldSources) {
  // Each held source is checked against the same plain product A y, with the source added on the
  // host in single precision.
  const DgOperator op = test_operator(1, 1, 1.0, true, 9);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  const std::size_t n = g->n_dof;
  const std::vector<float> y = to_f32(random_state(n, 1));
  const std::vector<double> src = random_state(n, 2);
  ASSERT_TRUE(g->upload(y, std::span<const double>(src), 1, 1).ok());
  const std::vector<float> ay = device_apply(*g, y);
  // Taken after device_apply, so that its launch is not counted below.
  const std::uint64_t before = g->launches;
  ASSERT_TRUE(g->matvec(g->state.y, std::monostate{}).ok());
  EXPECT_EQ(g->launches, before + 1);
  EXPECT_TRUE(same_bits(g->read<float>(g->state.k, n).value(), ay));

  // Six values per node put entry 17 = 6*2 + 5 at node 2 of element 0, in the last H component.
  ASSERT_TRUE(g->matvec(g->state.y, GpuPointSource{17, 0.375f}).ok());
  // Counted from the same start: one launch for the sourceless product, then two for this one, the
  // apply and the source.
  EXPECT_EQ(g->launches, before + 3);
  std::vector<float> want = ay;
  want[17] = want[17] + 0.375f;
  EXPECT_TRUE(same_bits(g->read<float>(g->state.k, n).value(), want));

  ASSERT_TRUE(g->matvec(g->state.y, GpuVectorSource{-1.25f}).ok());
  // Starts again from the plain product: the matvec has to rebuild k, so nothing of the point
  // source may remain in it.
  want = ay;
  // src is rounded to float first, then the product and the sum are rounded separately. A fused
  // multiply-add on either side could change the last bit.
  for (std::size_t i = 0; i < n; ++i) want[i] = want[i] + -1.25f * static_cast<float>(src[i]);
  EXPECT_TRUE(same_bits(g->read<float>(g->state.k, n).value(), want));
}

// The stage updates, the copy and the error reduction of the explicit and adaptive
// steppers, on a state of 2880 values (12 groups of 256, the last one partial).
class GpuStepperKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    op_ = test_operator(2, 2, 1.0, false, 1);
    g_ = cpu_device_operator(op_);
    if (!g_) return;
    n_ = g_->n_dof;
    // 48 elements * 10 nodes * 6 components. The last of the 12 groups then holds 2880 - 11*256 =
    // 64 values, which makes every full-length launch cover a partial group.
    ASSERT_EQ(n_, 2880u);
    // This order fixes the indices into host_ that the tests use, for example 3 for src and 7 for
    // y_old. Reordering it means changing them too.
    for (cl::Buffer* b : {&g_->state.y, &g_->state.k, &g_->state.p, &g_->state.src, &g_->state.stage,
                          &g_->state.dtF, &g_->state.e, &g_->state.y_old}) {
      // The seed is the buffer's position plus one, so the buffers start out with different
      // contents and a kernel reading the wrong one shows up.
      host_.push_back(to_f32(random_state(n_, static_cast<unsigned>(host_.size() + 1))));
      ASSERT_TRUE(g_->write<float>(*b, host_.back()).ok());
    }
  }
  std::vector<float> read(const cl::Buffer& b) { return g_->read<float>(b, n_).value(); }
  // Rounded up to whole groups of 256: 2880 becomes 3072. The 192 work-items past the end must
  // touch nothing, which is why the kernels are also given the count n32().
  std::size_t global() const { return (n_ + 255) / 256 * 256; }
  // Kernel arguments cannot be size_t, so the count goes over as a 32-bit integer.
  std::int32_t n32() const { return static_cast<std::int32_t>(n_); }

  DgOperator op_;
  std::unique_ptr<GpuOperator> g_;
  std::size_t n_ = 0;
  std::vector<std::vector<float>> host_;  // y k p src stage dtF e y_old
};

TEST_F(GpuStepperKernels, LserkStageAndSources) {
  GpuOperator& g = *g_;
  std::vector<float> y = host_[0], k = host_[1], p = host_[2];
  const float a = -0.4178904745f, b = 0.6994504559f, dt = 0.0123f;
  ASSERT_EQ(g.launch(g.kernels.lserk_stage.get(), global(), 256, g.state.p, g.state.k, g.state.y, a, b, dt, n32()),
            cl::SUCCESS);
  for (std::size_t i = 0; i < n_; ++i) {
    // The register is updated first and y then uses its new value. Both products are rounded
    // before the sum, as the bit comparison needs.
    const float pi = a * p[i] + dt * k[i];
    p[i] = pi;
    y[i] = y[i] + b * pi;
  }
  EXPECT_TRUE(same_bits(read(g.state.p), p));
  EXPECT_TRUE(same_bits(read(g.state.y), y));
  // a = 0 restarts the register, except for what 0 times a non-finite value gives.
  std::vector<float> p_inf = p;
  // Only entry 3 is made infinite: 0 * inf is NaN there, while its neighbour 4 must come out as
  // exactly dt * k.
  p_inf[3] = INFINITY;
  ASSERT_TRUE(g.write<float>(g.state.p, p_inf).ok());
  // This launch also advances y on the device, so the host's y no longer matches it from here on.
  // k is only read.
  ASSERT_EQ(g.launch(g.kernels.lserk_stage.get(), global(), 256, g.state.p, g.state.k, g.state.y, 0.0f, b, dt, n32()),
            cl::SUCCESS);
  const std::vector<float> restarted = read(g.state.p);
  EXPECT_TRUE(std::isnan(restarted[3]));
  EXPECT_EQ(restarted[4], dt * k[4]);

  // A partial count leaves the rest alone.
  std::vector<float> kk = read(g.state.k);
  ASSERT_EQ(g.launch(g.kernels.add_source_vec.get(), global(), 0, g.state.k, g.state.src, 2.5f, std::int32_t{100}),
            cl::SUCCESS);
  // All n_ values are compared, so entries 100 to 2879 must keep the bits read back before the
  // launch.
  for (std::size_t i = 0; i < 100; ++i) kk[i] = kk[i] + 2.5f * host_[3][i];
  EXPECT_TRUE(same_bits(read(g.state.k), kk));
}

// Each launch works on what the previous one left on the device, and the buffers are compared only
// at the end, so the host has to replay the three steps in the same order.
TEST_F(GpuStepperKernels, KclStagesAndCopy) {
  GpuOperator& g = *g_;
  std::vector<float> y = host_[0], k = host_[1], stage = host_[4], dtF = host_[5], e = host_[6];
  const float dt = 0.031f, b0 = 0.1f, e0 = -0.02f, amb = 0.37f, b = 0.23f, ew = 0.011f;
  ASSERT_EQ(g.launch(g.kernels.kcl_stage0.get(), global(), 256, g.state.y, g.state.dtF, g.state.e, g.state.k, dt, b0,
                     e0, n32()),
            cl::SUCCESS);
  for (std::size_t i = 0; i < n_; ++i) {
    const float f = dt * k[i];
    // Stage 0 overwrites e, which held random values, whereas the later stages add to it.
    dtF[i] = f, y[i] = y[i] + b0 * f, e[i] = e0 * f;
  }
  ASSERT_EQ(g.launch(g.kernels.kcl_build_stage.get(), global(), 256, g.state.y, g.state.dtF, g.state.stage, amb, n32()),
            cl::SUCCESS);
  // Uses y as already advanced by stage 0, not the y of the step's start.
  for (std::size_t i = 0; i < n_; ++i) stage[i] = y[i] + amb * dtF[i];
  ASSERT_EQ(g.launch(g.kernels.kcl_stage_accum.get(), global(), 256, g.state.y, g.state.dtF, g.state.e, g.state.k, dt,
                     b, ew, n32()),
            cl::SUCCESS);
  for (std::size_t i = 0; i < n_; ++i) {
    const float f = dt * k[i];
    dtF[i] = f, y[i] = y[i] + b * f, e[i] = e[i] + ew * f;
  }
  EXPECT_TRUE(same_bits(read(g.state.y), y));
  EXPECT_TRUE(same_bits(read(g.state.stage), stage));
  EXPECT_TRUE(same_bits(read(g.state.dtF), dtF));
  EXPECT_TRUE(same_bits(read(g.state.e), e));
  // The destination comes first. y_old held other random values, so equality shows that the copy
  // took place.
  ASSERT_TRUE(g.launch_copy_vec(g.state.y_old, g.state.y).ok());
  EXPECT_TRUE(same_bits(read(g.state.y_old), y));
}

// Checks one partial sum per group of 256. Float addition is not associative, so the host must add
// in the kernel's order to get the same bits.
TEST_F(GpuStepperKernels, WeightedErrorTreeSums) {
  GpuOperator& g = *g_;
  const std::size_t groups = global() / 256;
  auto partials = g.allocate<float>(groups);
  ASSERT_TRUE(partials.ok());
  const std::vector<float>& y_old = host_[7];
  const std::vector<float>& y_new = host_[0];
  const std::vector<float>& err = host_[6];
  for (const auto& [atol, rtol] : {std::pair{1e-3f, 1e-2f}, {0.0f, 0.0f}}) {
    // The local scratch is 1024 bytes, one 4-byte float for each of the 256 work-items.
    ASSERT_EQ(g.launch(g.kernels.weighted_err_sq.get(), global(), 256, g.state.y_old, g.state.y, g.state.e,
                       partials.value(), LocalBytes{1024}, atol, rtol, n32()),
              cl::SUCCESS);
    std::vector<float> want(groups);
    for (std::size_t grp = 0; grp < groups; ++grp) {
      float scratch[256];
      for (std::size_t l = 0; l < 256; ++l) {
        const std::size_t i = grp * 256 + l;
        float v = 0.0f;
        // Slots past the state count as zero and skip the division. In the last group only the
        // first 64 slots hold values.
        if (i < n_) {
          const float sc = atol + rtol * std::fmax(std::fabs(y_old[i]), std::fabs(y_new[i]));
          const float r = err[i] / sc;
          v = r * r;
        }
        scratch[l] = v;
      }
      // Pairwise halving, with strides 128, 64, down to 1. For four values it would give (v0 + v2)
      // + (v1 + v3), not a left-to-right sum.
      for (std::size_t stride = 128; stride > 0; stride /= 2)
        for (std::size_t l = 0; l < stride; ++l) scratch[l] = scratch[l] + scratch[l + stride];
      want[grp] = scratch[0];
    }
    const std::vector<float> got = g.read<float>(partials.value(), groups).value();
    EXPECT_TRUE(same_bits(got, want));
    if (atol == 0.0f) {
      EXPECT_TRUE(std::isinf(got[0]));  // a zero scale divides by zero
    }
  }
}

// The Arnoldi kernels in double precision against the same sums on the host, each to
// 1e-12 of the size of its input.
class GpuKrylovKernels : public ::testing::Test {
 protected:
  // Krylov dimension: the basis has M + 1 = 7 rows of n_ values, and H is an M by M matrix stored
  // by rows.
  static constexpr std::size_t M = 6;
  void SetUp() override {
    op_ = test_operator(2, 2, 1.0, false, 2);
    g_ = cpu_device_operator(op_);
    if (!g_) return;
    n_ = g_->n_dof;
    // The buffers and kernels of the Krylov part are set up separately from the operator and must
    // exist before the writes below and the launches in the tests.
    ASSERT_TRUE(g_->ensure_krylov(M).ok());
    ASSERT_TRUE(g_->build_expmv_kernels().ok());
    // Random rows, not orthonormal ones: the kernels are checked as plain sums, with tolerances
    // scaled by the rows' norms.
    basis_ = random_state(n_ * (M + 1), 5);
    w_ = random_state(n_, 6);
    ASSERT_TRUE(g_->write<double>(g_->krylov->basis, basis_).ok());
    ASSERT_TRUE(g_->write<double>(g_->krylov->w, w_).ok());
  }
  std::vector<double> read(const cl::Buffer& b, std::size_t n) { return g_->read<double>(b, n).value(); }
  std::size_t global() const { return (n_ + 255) / 256 * 256; }
  std::int32_t n32() const { return static_cast<std::int32_t>(n_); }
  // A view into basis_, valid for r from 0 to M.
  std::span<const double> row(std::size_t r) const { return std::span(basis_).subspan(r * n_, n_); }

  DgOperator op_;
  std::unique_ptr<GpuOperator> g_;
  std::size_t n_ = 0;
  std::vector<double> basis_, w_;
};

TEST_F(GpuKrylovKernels, Casts) {
  GpuOperator& g = *g_;
  const ExpmvKernels& k = *g.expmv;
  // The integer after the basis is an offset in values, not bytes: 2 * n_ selects row 2.
  ASSERT_EQ(g.launch(k.cast_d2f.get(), global(), 256, g.krylov->basis, static_cast<std::int32_t>(2 * n_), g.state.y,
                     n32()),
            cl::SUCCESS);
  const std::vector<float> f = g.read<float>(g.state.y, n_).value();
  EXPECT_TRUE(same_bits(f, to_f32(row(2))));
  // Widening float to double is exact, so the round trip is compared for equality.
  ASSERT_EQ(g.launch(k.cast_f2d.get(), global(), 256, g.state.y, g.krylov->w, n32()), cl::SUCCESS);
  EXPECT_EQ(read(g.krylov->w, n_), std::vector<double>(f.begin(), f.end()));
}

TEST_F(GpuKrylovKernels, GramSchmidtPass) {
  GpuOperator& g = *g_;
  const ExpmvKernels& k = *g.expmv;
  KrylovBuffers& kb = *g.krylov;
  constexpr std::int32_t cols = 3;
  // Five groups for three rows: the extra two leave proj alone.
  const std::vector<double> marker(M + 1, 42.0);
  ASSERT_TRUE(g.write<double>(kb.proj, marker).ok());
  // One group per row, with local scratch for 256 doubles of 8 bytes each.
  ASSERT_EQ(g.launch(k.dot_rows.get(), 5 * 256, 256, kb.basis, kb.w, kb.proj, n32(), cols, LocalBytes{2048}),
            cl::SUCCESS);
  const std::vector<double> proj = read(kb.proj, M + 1);
  for (std::size_t r = 0; r < cols; ++r) {
    const double want = std::inner_product(w_.begin(), w_.end(), row(r).begin(), 0.0);
    // |row| |w| bounds the dot product, so the tolerance still makes sense when the terms nearly
    // cancel.
    EXPECT_NEAR(proj[r], want, 1e-12 * norm(row(r)) * norm(w_)) << r;
  }
  for (std::size_t r = cols; r <= M; ++r) EXPECT_EQ(proj[r], 42.0);

  // H's column accumulates over both passes.
  std::vector<double> h(M * M, 0.5);
  // Starting from 0.5 instead of zero tells adding from overwriting, and shows whether entries
  // outside the column are left alone.
  ASSERT_TRUE(g.write<double>(kb.h, h).ok());
  for (int pass = 0; pass < 2; ++pass)
    ASSERT_EQ(g.launch(k.store_h_col.get(), 256, 256, kb.h, kb.proj, std::int32_t{2}, static_cast<std::int32_t>(M),
                       cols),
              cl::SUCCESS);
  // With H stored by rows, column 2 of rows 0 to 2 is entries 2, 8 and 14.
  for (std::size_t r = 0; r < cols; ++r) h[r * M + 2] += proj[r] + proj[r];
  EXPECT_EQ(read(kb.h, M * M), h);

  ASSERT_EQ(g.launch(k.axpy_basis.get(), global(), 256, kb.w, kb.basis, kb.proj, n32(), cols), cl::SUCCESS);
  // The host subtracts with the projections read back from the device, so errors of the dot
  // products don't enter this check.
  std::vector<double> w = w_;
  double scale = norm(w_);
  // The sum of the sizes of all terms, since the subtraction can cancel and leave a result much
  // smaller than its inputs.
  for (std::size_t r = 0; r < cols; ++r) scale += std::fabs(proj[r]) * norm(row(r));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t r = 0; r < cols; ++r) w[i] -= proj[r] * row(r)[i];
  const std::vector<double> got = read(kb.w, n_);
  for (std::size_t i = 0; i < n_; ++i) ASSERT_NEAR(got[i], w[i], 1e-12 * scale) << i;
}

TEST_F(GpuKrylovKernels, NormAndNextBasisVector) {
  GpuOperator& g = *g_;
  const ExpmvKernels& k = *g.expmv;
  KrylovBuffers& kb = *g.krylov;
  ASSERT_EQ(g.launch(k.partial_norm2.get(), global(), 256, kb.w, kb.partials, n32(), LocalBytes{2048}), cl::SUCCESS);
  const std::vector<double> partials = read(kb.partials, kb.n_groups);
  const double w2 = norm(w_) * norm(w_);
  for (std::size_t grp = 0; grp < kb.n_groups; ++grp) {
    double want = 0.0;
    // The upper limit stops at n_, so the last group sums just 64 squares.
    for (std::size_t i = grp * 256; i < std::min(n_, grp * 256 + 256); ++i) want += w_[i] * w_[i];
    EXPECT_NEAR(partials[grp], want, 1e-12 * w2);
  }
  const std::vector<double> h0(M * M, 0.0);
  ASSERT_TRUE(g.write<double>(kb.h, h0).ok());
  constexpr std::int32_t j = 3;
  // A single work-item adds up the partial sums, takes the root and stores it twice: in hnext_buf
  // and below H's diagonal.
  ASSERT_EQ(g.launch(k.finish_norm.get(), 1, 0, kb.partials, static_cast<std::int32_t>(kb.n_groups), kb.hnext_buf, kb.h,
                     j, static_cast<std::int32_t>(M)),
            cl::SUCCESS);
  const double hnext = read(kb.hnext_buf, 1)[0];
  EXPECT_NEAR(hnext, norm(w_), 1e-12 * norm(w_));
  const std::vector<double> h = read(kb.h, M * M);
  // For j = 3 the one nonzero entry is 4*6 + 3 = 27, that is row 4, column 3. It must equal hnext
  // exactly, being the same value stored twice.
  for (std::size_t i = 0; i < M * M; ++i) EXPECT_EQ(h[i], i == (j + 1) * M + j ? hnext : 0.0) << i;

  // Must follow finish_norm, as the divisor is read from hnext_buf on the device. The offset 4 *
  // n_ is row j + 1.
  ASSERT_EQ(g.launch(k.scale_recip.get(), global(), 256, kb.w, kb.basis, static_cast<std::int32_t>(4 * n_),
                     kb.hnext_buf, n32()),
            cl::SUCCESS);
  const std::vector<double> basis = read(kb.basis, n_ * (M + 1));
  // The new row has unit norm, so no entry exceeds 1 in size and an absolute tolerance is enough.
  for (std::size_t i = 0; i < n_; ++i) ASSERT_NEAR(basis[4 * n_ + i], w_[i] / norm(w_), 1e-12) << i;
  // The other rows are untouched.
  EXPECT_TRUE(std::equal(basis.begin(), basis.begin() + 4 * n_, basis_.begin()));
}

TEST_F(GpuKrylovKernels, CombinationsAndSource) {
  GpuOperator& g = *g_;
  const ExpmvKernels& k = *g.expmv;
  KrylovBuffers& kb = *g.krylov;
  const std::vector<double> coef = {0.5, -1.0, 2.0, 0.25, 3.0};
  // proj serves as the coefficient input here. Five of its seven slots are filled, for rows 0 to
  // 4.
  ASSERT_TRUE(g.write<double>(kb.proj, coef).ok());
  ASSERT_EQ(g.launch(k.lincomb.get(), global(), 256, kb.basis, kb.proj, kb.out, n32(), std::int32_t{5}), cl::SUCCESS);
  double scale = 0.0;
  for (std::size_t r = 0; r < coef.size(); ++r) scale += std::fabs(coef[r]) * norm(row(r));
  const std::vector<double> out = read(kb.out, n_);
  for (std::size_t i = 0; i < n_; ++i) {
    double want = 0.0;
    for (std::size_t r = 0; r < coef.size(); ++r) want += coef[r] * row(r)[i];
    ASSERT_NEAR(out[i], want, 1e-12 * scale) << i;
  }
  const std::vector<double> src = random_state(n_, 8);
  ASSERT_TRUE(g.write<double>(kb.src64, src).ok());
  // lincomb wrote to out, so w still holds the vector from SetUp. The gain is passed as a double.
  ASSERT_EQ(g.launch(k.axpy_src.get(), global(), 256, kb.w, kb.src64, -0.75, n32()), cl::SUCCESS);
  const std::vector<double> w = read(kb.w, n_);
  for (std::size_t i = 0; i < n_; ++i) ASSERT_NEAR(w[i], w_[i] - 0.75 * src[i], 1e-12 * (norm(w_) + norm(src))) << i;
}

}  // namespace
}  // namespace quellon::td
