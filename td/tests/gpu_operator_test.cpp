// The GPU operator's build on PoCL's CPU device: discovery and the session's cache,
// the uploaded arrays, launch shapes, device limits, program failures, the source
// upload and the Krylov workspace.
#include <gtest/gtest.h>

#include <string>

#include "common/internal_error.hpp"
#include "td/gpu/programs.hpp"
#include "td/session.hpp"
#include "td/tests/gpu_fixtures.hpp"

namespace quellon::td {
namespace {

using test_support::ScopedEnv;
using testing::cpu_device_operator;
using testing::internal_message;
using testing::test_operator;

// Checks how a session gets its GPU operator and what that operator holds once built. A session
// asks for it through session_gpu, which keeps the outcome, success or failure, so later calls
// give the same answer whatever the environment says by then. Other tests build an operator
// directly, then read its device arrays back and compare them with the f64 operator rounded to
// f32. The limit checks and program texts are plain functions and run without a device, while
// tests that need PoCL's CPU device skip or return early when there is none.
PyTdSession cube_session(unsigned order = 1) { return box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, order, "upwind", 1.0).value(); }

// Turns the outcome into one string for comparison. The call is not a mere query: the first one on
// a session decides the result that later ones see.
std::string gpu_failure(PyTdSession& s) {
  auto r = session_gpu(s);
  return r ? "built" : r.error();
}

TEST(GpuSession, DefaultTypeFindsNoGpuOnPocl) {
  if (const auto why = testing::no_cpu_device()) GTEST_SKIP() << *why;
  const ScopedEnv type("QUELLON_OPENCL_DEVICE_TYPE", std::nullopt);
  PyTdSession s = cube_session();
  // This first call already stores the failure in the session. A machine with a real GPU would
  // build instead, so the test has nothing to check there.
  if (session_gpu(s)) GTEST_SKIP() << "this machine has an OpenCL GPU";
  EXPECT_EQ(gpu_failure(s), "no OpenCL GPU device found");
  // Kept, not tried again: OpenCL is not even opened.
  const ScopedEnv missing("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
  EXPECT_EQ(gpu_failure(s), "no OpenCL GPU device found");
}

// The failure belongs to the session, not to the environment: once the path is restored and the
// CPU type requested, a fresh attempt could give another result, yet the first message must come
// back.
TEST(GpuSession, MissingLibraryIsNotRetried) {
  PyTdSession s = cube_session();
  {
    const ScopedEnv missing("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
    EXPECT_EQ(gpu_failure(s), "OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED");
  }
  const ScopedEnv cpu("QUELLON_OPENCL_DEVICE_TYPE", "cpu");
  EXPECT_EQ(gpu_failure(s), "OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED");
}

// The refusal has to come before the library is opened. A message about dispersive materials, not
// about a failed load, shows that order.
TEST(GpuSession, DispersiveOperatorsNeverReachOpenCl) {
  const TetMesh mesh = testing::tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  DgBuildInput in;
  in.debye = {{0, 2.0, 4.0, 1.0}};
  PyTdSession s;
  s.op = DgOperator::build(mesh, 1, in, 1.0);
  // With the library missing, any OpenCL call would name it.
  const ScopedEnv missing("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
  const ScopedEnv cpu("QUELLON_OPENCL_DEVICE_TYPE", "cpu");
  EXPECT_EQ(gpu_failure(s), "the GPU path does not cover dispersive materials");
}

TEST(GpuSession, CpuDeviceBuildsOnceAndIsKept) {
  if (const auto why = testing::no_cpu_device()) GTEST_SKIP() << *why;
  const ScopedEnv cpu("QUELLON_OPENCL_DEVICE_TYPE", "cpu");
  PyTdSession s = cube_session(2);
  auto first = session_gpu(s);
  ASSERT_TRUE(first.ok()) << first.error();
  GpuOperator& g = *first.value();
  EXPECT_FALSE(g.device_name.empty());
  EXPECT_TRUE(g.has_fp64);  // PoCL's CPU device has double precision
  EXPECT_GE(g.max_work_item_dims, 1u);
  // One box cell is cut into 6 tetrahedra. Order 2 has 10 nodes per element, 12 elements share a
  // work-group, and 12 x 10 gives the local size of 120.
  EXPECT_EQ(g.n_elem, 6u);
  EXPECT_EQ(g.n_dof, s.op.n_dof());
  EXPECT_EQ(g.epg, 12u);
  EXPECT_EQ(g.local_size, 120u);
  // The same address on the second call shows that the operator was kept and not built again, so
  // references to it stay usable while the session lives.
  EXPECT_EQ(session_gpu(s).value(), &g);
}

// An unset variable means gpu without a message, and a value that is not recognised also means gpu
// but says so. The trailing blank in the last case shows up inside the quotes of the message.
TEST(GpuSession, DeviceTypeSwitch) {
  struct Case {
    std::optional<std::string> value;
    DeviceKind kind;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, DeviceKind::Gpu, ""},
      {"gpu", DeviceKind::Gpu, ""},
      {"cpu", DeviceKind::Cpu, ""},
      {"all", DeviceKind::All, ""},
      {"GPU ", DeviceKind::Gpu, "QUELLON_OPENCL_DEVICE_TYPE must be gpu, cpu or all, got \"GPU \"; using gpu\n"},
  };
  for (const Case& c : cases) {
    const ScopedEnv env("QUELLON_OPENCL_DEVICE_TYPE", c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(requested_device_kind(), c.kind);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  // "all" takes PoCL's device as well.
  if (const auto why = testing::no_cpu_device()) GTEST_SKIP() << *why;
  const ScopedEnv all("QUELLON_OPENCL_DEVICE_TYPE", "all");
  PyTdSession s = cube_session();
  EXPECT_TRUE(session_gpu(s).ok());
}

TEST(GpuProgram, WorkGroupShape) {
  // The expected count is 128 divided by the nodes per element, rounded down, but at least 1: 128
  // / 10 gives 12, 128 / 35 gives 3, and 129 nodes would give 0 and are raised to 1.
  const std::pair<std::size_t, std::size_t> epg[] = {{1, 128}, {4, 32},  {10, 12}, {20, 6},  {35, 3},
                                                     {56, 2},  {84, 1},  {128, 1}, {129, 1}, {286, 1}};
  for (const auto& [np, want] : epg) EXPECT_EQ(gpu::elements_per_group(np), want) << np;
  // Sizes reach the kernel as defines placed before the body, so a program text is fixed to one
  // order. Here 12 elements per group go with 24 columns.
  EXPECT_EQ(gpu::apply_program_text(10, 6, 12, "body"), "#define NP 10\n#define NFP 6\n#define COLS 24\n#define EPG 12\nbody");
  const gpu::ProgramSources& p = gpu::program_sources();
  for (std::string_view text : {p.apply, p.lserk, p.krylov, p.kcl})
    EXPECT_NE(text.find("#pragma OPENCL FP_CONTRACT OFF"), std::string_view::npos);
  EXPECT_TRUE(p.krylov.starts_with("#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n"));
}

// At order 6 an element has 84 nodes and 128 / 84 rounds down to 1, so the work-group is a single
// element of 84 work-items.
TEST(GpuProgram, OrderSixRunsOneElementPerGroup) {
  const DgOperator op = test_operator(1, 6, 1.0, false, 6);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  EXPECT_EQ(g->np, 84u);
  EXPECT_EQ(g->epg, 1u);
  EXPECT_EQ(g->local_size, 84u);
}

TEST(GpuProgram, CompilerFailureCarriesItsLog) {
  if (const auto why = testing::no_cpu_device()) GTEST_SKIP() << *why;
  const DgOperator op = test_operator(1, 1, 1.0, false, 1);
  gpu::ProgramSources broken = gpu::program_sources();
  // The undeclared identifier is there to be looked for: finding it in the message proves that the
  // compiler's log was passed on.
  broken.lserk = "__kernel void lserk_stage(__global float* p) { p[0] = undeclared_name; }\n";
  const ScopedEnv cpu("QUELLON_OPENCL_DEVICE_TYPE", "cpu");
  const auto r = GpuOperator::build(op, broken);
  ASSERT_FALSE(r.ok());
  const std::string head = "kernel build failed:\nCL_BUILD_PROGRAM_FAILURE, build log: ";
  ASSERT_TRUE(r.error().starts_with(head)) << r.error();
  EXPECT_NE(r.error().find("undeclared_name", head.size()), std::string::npos) << r.error();

  // A program without one of the kernels: its creation fails by name.
  gpu::ProgramSources renamed = gpu::program_sources();
  // The text is edited in a separate string that stays in scope until the build below has used it.
  std::string kcl(renamed.kcl);
  // "void copy_vec" has 13 characters, and the replacement is equally long. The program still
  // compiles, so the failure moves from the build to the creation of the kernel.
  kcl.replace(kcl.find("void copy_vec"), 13, "void copy_v2c");
  renamed.kcl = kcl;
  const auto r2 = GpuOperator::build(op, renamed);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "copy_vec kernel create failed: CL_INVALID_KERNEL_NAME");
}

TEST(GpuDeviceLimits, BelowTheNeedFallsBackWithTheReason) {
  // A roomy device that must pass at orders 1 to 10. Order 10, with 286 nodes, is the largest case
  // the loop asks for.
  const DeviceLimits pocl{4096, 4096, 4u << 20, 2u << 20, 8};
  for (unsigned order = 1; order <= 10; ++order) {
    const ReferenceElement re = ReferenceElement::create(order);
    EXPECT_EQ(check_device_limits(pocl, re.np, re.nfp), std::nullopt) << order;
  }
  struct Case {
    DeviceLimits limits;
    unsigned order;
    std::optional<std::string> why;
  };
  // Each copy lowers one limit only, so the reason reported can come from nothing else.
  DeviceLimits small_group = pocl, small_item = pocl, small_local = pocl, small_const = pocl, few_args = pocl;
  small_group.max_work_group_size = 128;
  small_item.max_work_item_size = 255;
  small_local.local_mem_size = 9000;
  small_const.max_constant_buffer_size = 64 << 10;
  few_args.max_constant_args = 4;
  // The needs follow from the order. Order 2 takes 12 x 6 x (10 + 4 x 6) floats, or 9792 bytes, of
  // local memory; order 3 takes 6 x 6 x (20 + 4 x 10), or 8640, and fits in 9000. Order 6 takes 3
  // x 84 x 84 + 84 x 112 + 112 four-byte values, or 122752 bytes, of constant memory. The 256
  // work-items are more than the 12 x 10 of the order 2 element groups.
  const Case cases[] = {
      {small_group, 2, "device limit: work-groups of 256 work-items needed, the device allows 128"},
      {small_item, 1, "device limit: work-groups of 256 work-items needed, the device allows 255"},
      {small_local, 3, std::nullopt},
      {small_local, 2, "device limit: 9792 bytes of local memory per work-group needed, the device has 9000"},
      {small_const, 4, std::nullopt},
      {small_const, 6, "device limit: 122752 bytes of constant memory needed, the device has 65536"},
      {few_args, 1, "device limit: 5 constant arguments needed, the device allows 4"},
  };
  for (const Case& c : cases) {
    const ReferenceElement re = ReferenceElement::create(c.order);
    EXPECT_EQ(check_device_limits(c.limits, re.np, re.nfp), c.why) << c.order;
  }
}

// Boundary faces carry neighbour -1 and a zero permutation; interior faces the mesh's.
TEST(GpuUpload, FaceTablesAsTheOperatorHasThem) {
  const DgOperator op = test_operator(1, 2, 0.0, true, 4);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  const std::size_t nfp = op.reference.nfp;
  const testing::DeviceArrays a = testing::read_back(*g, nfp);
  EXPECT_EQ(a.alpha, 0.0f);
  std::size_t boundary = 0, ported = 0;
  // Faces are numbered 4 e + f, so ff / 4 is the element and ff % 4 its local face. The device
  // arrays use the same numbering.
  for (std::size_t ff = 0; ff < 4 * op.n_elem; ++ff) {
    const ElementFace& rec = op.faces[ff];
    const auto perm = op.face_perm(ff / 4, ff % 4);
    if (rec.face_neighbor == NONE) {
      ++boundary;
      EXPECT_EQ(a.neighbor[ff], -1);
      for (std::size_t m = 0; m < nfp; ++m) EXPECT_EQ(a.perm[ff * nfp + m], 0);
    } else {
      EXPECT_EQ(a.neighbor[ff], static_cast<std::int32_t>(rec.face_neighbor));
      // The neighbour's local face is compared for interior faces only; on a boundary face it has
      // no meaning to check.
      EXPECT_EQ(a.nbr_local[ff], rec.face_nbr_local);
      for (std::size_t m = 0; m < nfp; ++m) EXPECT_EQ(a.perm[ff * nfp + m], static_cast<std::int32_t>(perm[m]));
    }
    ported += a.port[ff] >= 0;
    // NONE is an unsigned marker on the host, and the signed device array carries -1 in its place.
    EXPECT_EQ(a.port[ff], rec.face_port == NONE ? -1 : static_cast<std::int32_t>(rec.face_port));
    EXPECT_EQ(a.fscale[ff], static_cast<float>(rec.face_fscale));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(a.normal[3 * ff + c], static_cast<float>(rec.face_normal[c]));
  }
  EXPECT_EQ(ported, 2u);     // the two triangles of z = 0
  // Two triangles on each of four sides make 8. The sides x = 0 and x = 1 are not among them, so
  // their faces carry a neighbour.
  EXPECT_EQ(boundary, 8u);   // the conducting sides y = 0, y = 1, z = 1 and the port
  for (std::size_t e = 0; e < op.n_elem; ++e)
    for (int k = 0; k < 9; ++k) EXPECT_EQ(a.jinv[9 * e + k], static_cast<float>(op.geometry[e].jinv[k]));
  for (std::size_t f = 0; f < 4; ++f)
    for (std::size_t m = 0; m < nfp; ++m)
      EXPECT_EQ(a.face_nodes[f * nfp + m], static_cast<std::int32_t>(op.reference.face_nodes[f][m]));
}

TEST(GpuUpload, StateSourceAndTheirChecks) {
  const DgOperator op = test_operator(1, 1, 1.0, false, 2);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  const std::size_t n = g->n_dof;
  // Rounded to f32 before the upload, so the values read back can be compared for exact equality.
  const std::vector<float> y = testing::to_f32(testing::random_state(n, 1));
  const std::vector<double> pattern = testing::random_state(n, 2);
  ASSERT_TRUE(g->upload(y, std::span<const double>(pattern), 7, 7).ok());
  EXPECT_EQ(g->read<float>(g->state.y, n).value(), y);
  EXPECT_EQ(g->read<float>(g->state.src, n).value(), testing::to_f32(pattern));
  // Without a drive the sample count is not looked at.
  EXPECT_TRUE(g->upload(y, std::monostate{}, 0, 5).ok());
  // n - 1 is the last valid index for a point source; n itself is refused below.
  EXPECT_TRUE(g->upload(y, PointSource{n - 1}, 3, 3).ok());

  // One entry short, the smallest error in length that the check has to notice. Each call below
  // breaks one rule and must name that rule.
  const std::vector<double> short_pattern(n - 1, 1.0);
  EXPECT_EQ(internal_message([&] { (void)g->upload(std::span(y).first(n - 1), std::monostate{}, 0, 0); }),
            "state length mismatch");
  EXPECT_EQ(internal_message([&] { (void)g->upload(y, PointSource{n}, 1, 1); }), "source_dof out of range");
  EXPECT_EQ(internal_message([&] { (void)g->upload(y, std::span<const double>(short_pattern), 1, 1); }),
            "source length mismatch");
  EXPECT_EQ(internal_message([&] { (void)g->upload(y, PointSource{0}, 2, 3); }), "wrong number of waveform samples");
}

TEST(GpuKrylov, CapacityGrowsAndIsKept) {
  const DgOperator op = test_operator(1, 1, 1.0, false, 3);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  EXPECT_FALSE(g->krylov);
  ASSERT_TRUE(g->ensure_krylov(40).ok());
  // The raw handle is kept to tell reuse from a new allocation: asking for 10 after 40 must leave
  // both the capacity and the buffer alone.
  const cl::Mem basis40 = g->krylov->basis.get();
  ASSERT_TRUE(g->ensure_krylov(10).ok());
  EXPECT_EQ(g->krylov->capacity, 40u);
  EXPECT_EQ(g->krylov->basis.get(), basis40);
  EXPECT_EQ(g->krylov->n_groups, 1u);  // 144 values
  ASSERT_TRUE(g->ensure_krylov(41).ok());
  // Growth goes to exactly what was asked for, 41, with no spare room.
  EXPECT_EQ(g->krylov->capacity, 41u);

  EXPECT_FALSE(g->expmv_kernels);
  ASSERT_TRUE(g->build_expmv_kernels().ok());
  // As with the workspace, these kernels are created on the first request and a second request
  // must leave the handles unchanged.
  const cl::Kernel lincomb = g->expmv_kernels->lincomb.get();
  ASSERT_TRUE(g->build_expmv_kernels().ok());
  EXPECT_EQ(g->expmv_kernels->lincomb.get(), lincomb);
}

// A launch that the runtime refuses is a message; the operator goes on working.
TEST(GpuLaunch, RefusedLaunchIsAMessage) {
  const DgOperator op = test_operator(1, 1, 1.0, false, 5);
  const auto g = cpu_device_operator(op);
  if (!g) return;
  // A work-group larger than the device allows.
  const std::uint64_t before = g->launches;
  // Global and local size are both 1 << 20, so the division into groups is valid and the size of
  // the group remains as the ground for refusal.
  EXPECT_NE(g->launch(g->kernels.copy_vec.get(), 1 << 20, 1 << 20, g->state.k, g->state.y, std::int32_t{100}),
            cl::SUCCESS);
  // A refused launch is not counted, so the counter gives launches that the runtime accepted. The
  // copy after it raises the counter by exactly one.
  EXPECT_EQ(g->launches, before);
  EXPECT_TRUE(g->launch_copy_vec(g->state.k, g->state.y).ok());
  EXPECT_EQ(g->launches, before + 1);
}

}  // namespace
}  // namespace quellon::td
