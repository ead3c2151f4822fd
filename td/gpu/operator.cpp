// GpuOperator: device discovery, the operator's upload, the programs and kernels, and
// the launches of the matrix-vector product, the sources and the copies.
#include "td/gpu/operator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "td/operator.hpp"

namespace quellon::td {
namespace {

using gpu::GROUP;

// Integer division drops the remainder, so adding to - 1 first makes a partial block count as a
// whole one: 1000 rounded to 256 gives 1255 / 256 = 4 blocks, hence 1024. An exact multiple, or 0,
// stays as it is. `to` must not be 0.
std::size_t round_up_to(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Constant arguments of apply: diff_r, diff_s, diff_t, lift, face_nodes.
constexpr std::uint32_t CONSTANT_ARGS = 5;

// Bytes of apply's local memory per work-group: the fields and the face fluxes of its
// elements, as floats.
std::size_t apply_local_bytes(std::size_t np, std::size_t nfp) {
  // 24 nfp is six field components on each of four faces of nfp nodes. With np = 20 and nfp = 10
  // one element takes (120 + 240) * 4 = 1440 bytes, and the group takes that times its element
  // count.
  return gpu::elements_per_group(np) * (6 * np + 24 * nfp) * sizeof(float);
}

std::string message(std::string_view what, cl::Int code) { return fmt::format("{}{}", what, cl::error_name(code)); }

// The first device of the requested kind, in platform order.
Result<cl::Device, std::string> discover(const cl::Api& api, DeviceKind kind) {
  // The usual OpenCL pair of calls: the first asks only for the count, the second fills an array
  // of that size.
  cl::Uint n_platforms = 0;
  cl::Int code = api.clGetPlatformIDs(0, nullptr, &n_platforms);
  // An ICD loader without any runtime behind it reports no platform this way.
  if (code == cl::PLATFORM_NOT_FOUND_KHR) n_platforms = 0, code = cl::SUCCESS;
  if (code != cl::SUCCESS) return fail(message("OpenCL device query failed: ", code));
  std::vector<cl::Platform> platforms(n_platforms);
  if (n_platforms > 0) {
    code = api.clGetPlatformIDs(n_platforms, platforms.data(), &n_platforms);
    if (code != cl::SUCCESS) return fail(message("OpenCL device query failed: ", code));
    platforms.resize(n_platforms);
  }
  const cl::Bitfield type = kind == DeviceKind::Gpu   ? cl::DEVICE_TYPE_GPU
                            : kind == DeviceKind::Cpu ? cl::DEVICE_TYPE_CPU
                                                      : cl::DEVICE_TYPE_ALL;
  std::vector<cl::Device> devices;
  // A platform without a matching device is skipped, so a CPU-only runtime listed first does not
  // hide a GPU on the next one. Any other error ends the whole search, even if an earlier platform
  // already gave a device.
  for (cl::Platform p : platforms) {
    cl::Uint count = 0;
    code = api.clGetDeviceIDs(p, type, 0, nullptr, &count);
    if (code == cl::DEVICE_NOT_FOUND) continue;
    if (code != cl::SUCCESS) return fail(message("OpenCL device query failed: ", code));
    std::vector<cl::Device> mine(count);
    if (count > 0) {
      code = api.clGetDeviceIDs(p, type, count, mine.data(), &count);
      if (code == cl::DEVICE_NOT_FOUND) continue;
      if (code != cl::SUCCESS) return fail(message("OpenCL device query failed: ", code));
      mine.resize(count);
    }
    devices.insert(devices.end(), mine.begin(), mine.end());
  }
  if (devices.empty())
    return fail(std::string(kind == DeviceKind::Gpu   ? "no OpenCL GPU device found"
                            : kind == DeviceKind::Cpu ? "no OpenCL CPU device found"
                                                      : "no OpenCL device found"));
  return devices.front();
}

// A string-valued device property, without its terminating zero.
Result<std::string, cl::Int> device_string(const cl::Api& api, cl::Device d, cl::Uint what) {
  // The first call yields the length including the terminating zero, the second the characters. If
  // the length is 0 the second call is skipped and the result is an empty string.
  std::size_t size = 0;
  cl::Int code = api.clGetDeviceInfo(d, what, 0, nullptr, &size);
  if (code != cl::SUCCESS) return fail(code);
  std::string s(size, '\0');
  if (size > 0) code = api.clGetDeviceInfo(d, what, size, s.data(), nullptr);
  if (code != cl::SUCCESS) return fail(code);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// T must have exactly the width OpenCL defines for the property (size_t, 64-bit or 32-bit
// unsigned): a smaller one makes the query fail, and a larger one would leave some bytes of `out`
// unwritten.
template <class T>
cl::Int device_value(const cl::Api& api, cl::Device d, cl::Uint what, T& out) {
  return api.clGetDeviceInfo(d, what, sizeof(T), &out, nullptr);
}

// Each query runs only while `code` is still SUCCESS, so the first failure is the one reported and
// later calls cannot overwrite it. `dims` is handed back separately because DeviceLimits has no
// field for it.
Result<DeviceLimits, std::string> query_limits(const cl::Api& api, cl::Device d, cl::Uint& dims) {
  DeviceLimits l;
  cl::Int code = device_value(api, d, cl::DEVICE_MAX_WORK_ITEM_DIMENSIONS, dims);
  // At least one entry is kept even if the device reports 0 dimensions, so that reading sizes[0]
  // below stays in range.
  std::vector<std::size_t> sizes(std::max<cl::Uint>(dims, 1), 0);
  if (code == cl::SUCCESS)
    code = api.clGetDeviceInfo(d, cl::DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(std::size_t), sizes.data(),
                               nullptr);
  if (code == cl::SUCCESS) code = device_value(api, d, cl::DEVICE_MAX_WORK_GROUP_SIZE, l.max_work_group_size);
  if (code == cl::SUCCESS) code = device_value(api, d, cl::DEVICE_LOCAL_MEM_SIZE, l.local_mem_size);
  if (code == cl::SUCCESS) code = device_value(api, d, cl::DEVICE_MAX_CONSTANT_BUFFER_SIZE, l.max_constant_buffer_size);
  if (code == cl::SUCCESS) code = device_value(api, d, cl::DEVICE_MAX_CONSTANT_ARGS, l.max_constant_args);
  if (code != cl::SUCCESS) return fail(message("device limit query failed: ", code));
  // Only dimension 0 matters, because enqueue launches every kernel over a one-dimensional range.
  l.max_work_item_size = sizes[0];
  return l;
}

// Builds one program for the device; a compiler failure carries its build log.
Result<cl::OwnedProgram, std::string> build_program(const cl::Api& api, cl::Context context, cl::Device device,
                                                    std::string_view text) {
  // The length is passed explicitly, since a string_view need not end in a zero.
  const char* src = text.data();
  const std::size_t len = text.size();
  cl::Int code = cl::SUCCESS;
  cl::OwnedProgram program(&api, api.clCreateProgramWithSource(context, 1, &src, &len, &code));
  if (code != cl::SUCCESS) return fail(message("kernel build failed:\n", code));
  // Without a callback clBuildProgram returns only when the build has finished, so its status and
  // the log can be read straight away.
  code = api.clBuildProgram(program.get(), 1, &device, "", nullptr, nullptr);
  if (code == cl::SUCCESS) return program;
  std::string detail = cl::error_name(code);
  // Only a compiler failure has a log worth fetching. If fetching it fails, the log is left empty
  // and the build error is still what the caller sees.
  if (code == cl::BUILD_PROGRAM_FAILURE) {
    std::size_t size = 0;
    std::string log;
    if (api.clGetProgramBuildInfo(program.get(), device, cl::PROGRAM_BUILD_LOG, 0, nullptr, &size) == cl::SUCCESS) {
      log.assign(size, '\0');
      if (size > 0 &&
          api.clGetProgramBuildInfo(program.get(), device, cl::PROGRAM_BUILD_LOG, size, log.data(), nullptr) !=
              cl::SUCCESS)
        log.clear();
      while (!log.empty() && log.back() == '\0') log.pop_back();
    }
    detail += ", build log: " + log;
  }
  return fail("kernel build failed:\n" + detail);
}

// `failure` is the complete message prefix, punctuation included; only the OpenCL error name is
// appended to it.
Result<cl::OwnedKernel, std::string> create_kernel(const cl::Api& api, const cl::OwnedProgram& program,
                                                   const char* name, std::string_view failure) {
  cl::Int code = cl::SUCCESS;
  cl::OwnedKernel k(&api, api.clCreateKernel(program.get(), name, &code));
  if (code != cl::SUCCESS) return fail(message(failure, code));
  return k;
}

// The largest work-group the kernel runs with on the device must hold `need` items.
std::optional<std::string> check_kernel_group(const cl::Api& api, cl::Device device, const cl::OwnedKernel& k,
                                              const char* name, std::size_t need) {
  std::size_t most = 0;
  const cl::Int code =
      api.clGetKernelWorkGroupInfo(k.get(), device, cl::KERNEL_WORK_GROUP_SIZE, sizeof most, &most, nullptr);
  if (code != cl::SUCCESS) return message("device limit query failed: ", code);
  if (most < need)
    return fmt::format("device limit: {} needs work-groups of {} work-items, the device runs it with at most {}", name,
                       need, most);
  return std::nullopt;
}

// The iterator-pair constructor converts element by element, so doubles are rounded to the nearest
// floats, and values have to lie within the range of T.
template <class T, class U>
std::vector<T> narrowed(const std::vector<U>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// Maps the unsigned NONE sentinel to -1 for the kernels' signed integers. The cast relies on the
// n_dof limit checked in build: n_dof is 6 np n_elem, so element numbers fit in 32 bits whenever
// n_dof does.
std::int32_t index_or_minus_one(Index i) { return i == NONE ? -1 : static_cast<std::int32_t>(i); }

// The kernels number state values and elements in 32-bit signed integers.
constexpr std::size_t MAX_INT = std::numeric_limits<std::int32_t>::max();

}  // namespace

Result<void, std::string> launched(cl::Int code, std::string_view what) {
  if (code != cl::SUCCESS) return fail(fmt::format("{} launch failed: {}", what, cl::error_name(code)));
  return {};
}

// Testing m < MAX_INT first keeps m + 1 from wrapping, and the builtin catches a product that
// overflows size_t. For n_dof = 1,000,000 the largest accepted m is 2146: 2147 rows make
// 2,147,000,000 values, while one more row passes 2,147,483,647.
bool krylov_basis_indexable(std::size_t n_dof, std::size_t m) {
  // The kernels take basis offsets (row n_dof) as 32-bit integers.
  std::size_t values = 0;
  return m < MAX_INT && !__builtin_mul_overflow(n_dof, m + 1, &values) && values <= MAX_INT;
}

DeviceKind requested_device_kind() {
  const char* env = std::getenv("QUELLON_OPENCL_DEVICE_TYPE");
  if (!env) return DeviceKind::Gpu;
  // The match is exact and case-sensitive, so "CPU" is reported as an unknown value and gives Gpu.
  const std::string_view v(env);
  if (v == "gpu") return DeviceKind::Gpu;
  if (v == "cpu") return DeviceKind::Cpu;
  if (v == "all") return DeviceKind::All;
  diagnostics::write(
      fmt::format("QUELLON_OPENCL_DEVICE_TYPE must be gpu, cpu or all, got {:?}; using gpu\n", std::string(v)));
  return DeviceKind::Gpu;
}

std::optional<std::string> check_device_limits(const DeviceLimits& limits, std::size_t np, std::size_t nfp) {
  // apply runs with one work-item per node of its elements, the other grouped kernels with GROUP,
  // so the device has to allow the larger of the two. It must fit both the total group limit and
  // the limit of dimension 0, as all launches are one-dimensional.
  const std::size_t group = std::max(gpu::elements_per_group(np) * np, GROUP);
  const std::size_t most = std::min(limits.max_work_group_size, limits.max_work_item_size);
  if (most < group)
    return fmt::format("device limit: work-groups of {} work-items needed, the device allows {}", group, most);
  // The requirement is the larger of apply's scratch space and GROUP doubles, because these belong
  // to different launches and never add up within one.
  const std::size_t local = std::max(apply_local_bytes(np, nfp), GROUP * sizeof(double));
  if (limits.local_mem_size < local)
    return fmt::format("device limit: {} bytes of local memory per work-group needed, the device has {}", local,
                       limits.local_mem_size);
  if (limits.max_constant_args < CONSTANT_ARGS)
    return fmt::format("device limit: {} constant arguments needed, the device allows {}", CONSTANT_ARGS,
                       limits.max_constant_args);
  // Devices that hold all constant arguments in one bank of this size exist: the sum
  // must fit, not only the largest.
  const std::size_t constant = (3 * np * np + np * 4 * nfp) * sizeof(float) + 4 * nfp * sizeof(std::int32_t);
  if (limits.max_constant_buffer_size < constant)
    return fmt::format("device limit: {} bytes of constant memory needed, the device has {}", constant,
                       limits.max_constant_buffer_size);
  return std::nullopt;
}

// The queue is still null when build fails before creating it, hence the test. After this body the
// members are released in reverse order of declaration, so buffers and kernels go before the
// programs, and those before the queue and context.
GpuOperator::~GpuOperator() {
  // Work still queued finishes before its buffers go.
  if (queue) api->clFinish(queue.get());
}

// The steps depend on each other: limits are checked before anything costly is made, buffers need
// the context and also the queue because uploads write through it, and kernels need their
// programs. The unique_ptr owns the half-built object, so an early return releases what exists so
// far.
Result<std::unique_ptr<GpuOperator>, std::string> GpuOperator::build(const DgOperator& dg,
                                                                     const gpu::ProgramSources& sources) {
  if (dg.n_disp() > 0) internal_error("GpuOperator: dispersive materials are a later phase");
  const auto opened = cl::open_runtime();
  if (!opened) return fail(message("OpenCL device query failed: ", opened.error()));
  const cl::Api& api = *opened.value();
  auto g = std::make_unique<GpuOperator>();
  // Set before any other member, since the buffer helpers and the destructor all call through it.
  g->api = &api;

  // Device, its properties and limits.
  QUELLON_TRY(device, discover(api, requested_device_kind()));
  g->device = device;
  auto name = device_string(api, device, cl::DEVICE_NAME);
  if (!name) return fail(message("device name: ", name.error()));
  g->device_name = std::move(name).value();
  // A failed extension query is not an error; has_fp64 then simply stays false. The list is split
  // at spaces and compared word by word, so a longer extension name that contains cl_khr_fp64 does
  // not count.
  if (auto ext = device_string(api, device, cl::DEVICE_EXTENSIONS)) {
    std::istringstream words(ext.value());
    for (std::string w; words >> w;) g->has_fp64 = g->has_fp64 || w == "cl_khr_fp64";
  }
  const ReferenceElement& re = dg.reference;
  g->n_elem = dg.n_elem;
  g->np = re.np;
  g->n_dof = 6 * re.np * dg.n_elem;
  g->epg = gpu::elements_per_group(re.np);
  g->local_size = g->epg * re.np;
  g->flux_alpha = static_cast<float>(dg.flux_alpha);
  // This bound also covers the later casts of n_dof, n_elem and neighbour indices to int32. With
  // np = 20 an element holds 120 values, which allows 17,895,697 elements.
  if (g->n_dof > MAX_INT)
    return fail(fmt::format("the GPU kernels index states in 32 bits: {} values exceed it", g->n_dof));
  cl::Uint dims = 0;
  QUELLON_TRY(limits, query_limits(api, device, dims));
  if (auto why = check_device_limits(limits, re.np, re.nfp)) return fail(std::move(*why));

  // Context and queue.
  cl::Int code = cl::SUCCESS;
  g->context = cl::OwnedContext(&api, api.clCreateContext(nullptr, 1, &device, nullptr, nullptr, &code));
  if (code != cl::SUCCESS) return fail(message("context creation failed: ", code));
  // The out-of-order property is not requested, so commands run in the order they are enqueued.
  // matvec and the other launches depend on this, as they pass no events.
  g->queue =
      cl::OwnedQueue(&api, api.clCreateCommandQueue(g->context.get(), device, cl::QUEUE_PROFILING_ENABLE, &code));
  if (code != cl::SUCCESS) return fail(message("command queue creation failed: ", code));
  g->max_work_item_dims = dims;

  // The operator's arrays in single precision (indices in 32 bits).
  const std::size_t K = dg.n_elem, nfp = re.nfp;
  // The four faces' node lists are laid end to end, nfp entries for each, so node i of face f sits
  // at f * nfp + i.
  std::vector<std::int32_t> face_nodes;
  for (const auto& f : re.face_nodes) face_nodes.insert(face_nodes.end(), f.begin(), f.end());
  std::vector<float> jinv, inv_eps(3 * K), inv_mu(3 * K), sigma_eps(3 * K), sigma_mu(3 * K), normal(12 * K),
      fscale(4 * K);
  jinv.reserve(9 * K);
  std::vector<std::int32_t> neighbor(4 * K), nbr_local(4 * K), port(4 * K), perm(4 * K * nfp, 0);
  // Per-face arrays are indexed by ff = 4 e + f. For element 2, face 1 and nfp = 10, ff is 9: its
  // normal lies at 27 to 29 and its permutation starts at 90. The jinv values are appended
  // instead, so elements must be visited in ascending order.
  for (std::size_t e = 0; e < K; ++e) {
    for (double v : dg.geometry[e].jinv) jinv.push_back(static_cast<float>(v));
    for (std::size_t c = 0; c < 3; ++c) {
      inv_eps[3 * e + c] = static_cast<float>(dg.inv_eps[e][c]);
      inv_mu[3 * e + c] = static_cast<float>(dg.inv_mu[e][c]);
      sigma_eps[3 * e + c] = static_cast<float>(dg.sigma_eps[e][c]);
      sigma_mu[3 * e + c] = static_cast<float>(dg.sigma_mu[e][c]);
    }
    for (unsigned f = 0; f < 4; ++f) {
      const std::size_t ff = 4 * e + f;
      const ElementFace& rec = dg.faces[ff];
      for (std::size_t c = 0; c < 3; ++c) normal[3 * ff + c] = static_cast<float>(rec.face_normal[c]);
      fscale[ff] = static_cast<float>(rec.face_fscale);
      neighbor[ff] = index_or_minus_one(rec.face_neighbor);
      // A face without a neighbour gets local face 0 as filler; the -1 in `neighbor` is what marks
      // it.
      nbr_local[ff] = rec.face_neighbor == NONE ? 0 : static_cast<std::int32_t>(rec.face_nbr_local);
      port[ff] = rec.face_port == NONE ? -1 : static_cast<std::int32_t>(rec.face_port);
      // The span may hold at most nfp entries, or the copy would run into the next face's block.
      // Entries it does not cover keep the 0 they were initialised with.
      const std::span<const std::uint32_t> p = dg.face_perm(e, f);
      std::copy(p.begin(), p.end(), perm.begin() + static_cast<std::ptrdiff_t>(ff * nfp));
    }
  }
  // The narrowed vector is a temporary. That works because the upload ends in a blocking write, so
  // the data has been copied before the temporary goes away.
  auto f32 = [&](const std::vector<double>& v) { return g->upload_read_only<float>(narrowed<float>(v)); };
  auto i32 = [&](const std::vector<std::int32_t>& v) { return g->upload_read_only<std::int32_t>(v); };
  auto f32v = [&](const std::vector<float>& v) { return g->upload_read_only<float>(v); };
  {
    OperatorBuffers& b = g->op;
    // Each buffer first lands in a local, so g->op is assigned only after all sixteen uploads have
    // succeeded.
    QUELLON_TRY(diff_r, f32(re.diff_r));
    QUELLON_TRY(diff_s, f32(re.diff_s));
    QUELLON_TRY(diff_t, f32(re.diff_t));
    QUELLON_TRY(lift, f32(re.lift));
    QUELLON_TRY(fn, i32(face_nodes));
    QUELLON_TRY(ji, f32v(jinv));
    QUELLON_TRY(ie, f32v(inv_eps));
    QUELLON_TRY(im, f32v(inv_mu));
    QUELLON_TRY(se, f32v(sigma_eps));
    QUELLON_TRY(sm, f32v(sigma_mu));
    QUELLON_TRY(nn, f32v(normal));
    QUELLON_TRY(fs, f32v(fscale));
    QUELLON_TRY(nb, i32(neighbor));
    QUELLON_TRY(nl, i32(nbr_local));
    QUELLON_TRY(pt, i32(port));
    QUELLON_TRY(pm, i32(perm));
    // The initialisers are matched by position to the members of OperatorBuffers. They all have
    // the same type, so swapping two still compiles but binds the wrong array to an argument of
    // apply.
    b = OperatorBuffers{std::move(diff_r), std::move(diff_s), std::move(diff_t), std::move(lift), std::move(fn),
                        std::move(ji),     std::move(ie),     std::move(im),     std::move(se),   std::move(sm),
                        std::move(nn),     std::move(fs),     std::move(nb),     std::move(nl),   std::move(pt),
                        std::move(pm)};
  }

  // Programs and kernels, in the order they are named; then the state buffers.
  const cl::Context ctx = g->context.get();
  // The apply source is generated for this np, nfp and group size, so the program cannot serve a
  // mesh of another element order.
  const std::string apply_text = gpu::apply_program_text(re.np, nfp, g->epg, sources.apply);
  QUELLON_TRY(apply_program, build_program(api, ctx, device, apply_text));
  g->apply_program = std::move(apply_program);
  GpuKernels& k = g->kernels;
  QUELLON_TRY(apply, create_kernel(api, g->apply_program, "apply", "kernel create failed: "));
  k.apply = std::move(apply);
  QUELLON_TRY(lserk_program, build_program(api, ctx, device, sources.lserk));
  g->lserk_program = std::move(lserk_program);
  QUELLON_TRY(lserk_stage, create_kernel(api, g->lserk_program, "lserk_stage", "lserk kernel create failed: "));
  QUELLON_TRY(add_source, create_kernel(api, g->lserk_program, "add_source", "source kernel create failed: "));
  QUELLON_TRY(add_source_vec,
              create_kernel(api, g->lserk_program, "add_source_vec", "source_vec kernel create failed: "));
  k.lserk_stage = std::move(lserk_stage), k.add_source = std::move(add_source);
  k.add_source_vec = std::move(add_source_vec);
  // Only the program is built here. Its kernels are created later by build_expmv_kernels, so
  // krylov_program has to stay alive in the operator.
  QUELLON_TRY(krylov_program, build_program(api, ctx, device, sources.krylov));
  g->krylov_program = std::move(krylov_program);
  QUELLON_TRY(kcl_program, build_program(api, ctx, device, sources.kcl));
  g->kcl_program = std::move(kcl_program);
  QUELLON_TRY(stage0, create_kernel(api, g->kcl_program, "kcl_stage0", "kcl_stage0 kernel create failed: "));
  QUELLON_TRY(build_stage, create_kernel(api, g->kcl_program, "kcl_build_stage", "kcl_build_stage create failed: "));
  QUELLON_TRY(accum, create_kernel(api, g->kcl_program, "kcl_stage_accum", "kcl_stage_accum create failed: "));
  QUELLON_TRY(err_sq,
              create_kernel(api, g->kcl_program, "weighted_err_sq", "weighted_err_sq kernel create failed: "));
  QUELLON_TRY(copy_vec, create_kernel(api, g->kcl_program, "copy_vec", "copy_vec kernel create failed: "));
  k.kcl_stage0 = std::move(stage0), k.kcl_build_stage = std::move(build_stage), k.kcl_stage_accum = std::move(accum);
  k.weighted_err_sq = std::move(err_sq), k.copy_vec = std::move(copy_vec);
  // A kernel may be refused a group size the device allows (registers, local memory).
  if (auto why = check_kernel_group(api, device, k.apply, "apply", g->local_size)) return fail(std::move(*why));
  // add_source and add_source_vec are not in the list because matvec launches them with local size
  // 0, leaving the group size to the runtime.
  for (auto [kernel, name] : {std::pair{&k.lserk_stage, "lserk_stage"}, {&k.kcl_stage0, "kcl_stage0"},
                              {&k.kcl_build_stage, "kcl_build_stage"}, {&k.kcl_stage_accum, "kcl_stage_accum"},
                              {&k.weighted_err_sq, "weighted_err_sq"}, {&k.copy_vec, "copy_vec"}})
    if (auto why = check_kernel_group(api, device, *kernel, name, GROUP)) return fail(std::move(*why));

  StateBuffers& s = g->state;
  // The buffers start with undefined contents. upload fills y, and src only for a vector source;
  // the other registers must be written by a kernel before they are read.
  for (cl::Buffer* b : {&s.y, &s.k, &s.p, &s.src, &s.stage, &s.dtF, &s.e, &s.y_old}) {
    QUELLON_TRY(buffer, g->allocate<float>(g->n_dof));
    *b = std::move(buffer);
  }
  return g;
}

// The lengths are asserted before anything is written, because a longer span would overrun the
// device buffer. Only state.src and state.y are touched, so a stepper has to initialise its other
// registers itself.
Result<void, std::string> GpuOperator::upload(std::span<const float> y, const SourceSpec& source, std::size_t samples,
                                              std::size_t expected) {
  QUELLON_ASSERT(y.size() == n_dof, "state length mismatch");
  if (const auto* p = std::get_if<PointSource>(&source)) QUELLON_ASSERT(p->dof < n_dof, "source_dof out of range");
  QUELLON_ASSERT(!std::holds_alternative<PortSource>(source), "a port's drive reaches the device as its vector");
  if (const auto* v = std::get_if<std::span<const double>>(&source)) {
    QUELLON_ASSERT(v->size() == n_dof, "source length mismatch");
    const std::vector<float> pattern(v->begin(), v->end());
    QUELLON_TRY_STATUS(write<float>(state.src, pattern));
  }
  if (!std::holds_alternative<std::monostate>(source))
    QUELLON_ASSERT(samples == expected, "wrong number of waveform samples");
  return write<float>(state.y, y);
}

Result<void, std::string> GpuOperator::launch_apply(const cl::Buffer& input) {
  // Without elements the global size would be 0, which a runtime may refuse, so an empty mesh
  // counts as success.
  if (n_elem == 0) return {};
  const OperatorBuffers& b = op;
  // The number of groups is rounded up. With 12 elements per group and np = 20, 1000 elements need
  // 84 groups of 240 work-items, 20160 in all. Those groups have room for 1008 elements, which is
  // why the true n_elem is passed as the last argument.
  const std::size_t global = (n_elem + epg - 1) / epg * local_size;
  // Arguments are numbered by their position here, so the order must follow the kernel's parameter
  // list. The output is always state.k; passing that as `input` would bind one buffer to both ends
  // of the product.
  const cl::Int code = launch(kernels.apply.get(), global, local_size, input, state.k, b.diff_r, b.diff_s, b.diff_t,
                              b.lift, b.face_nodes, b.jinv, b.inv_eps, b.inv_mu, b.sigma_eps, b.sigma_mu,
                              b.face_normal, b.face_fscale, b.face_neighbor, b.face_nbr_local, b.face_port,
                              b.face_perm, flux_alpha, static_cast<std::int32_t>(n_elem));
  if (code != cl::SUCCESS) return fail(message("apply kernel launch failed: ", code));
  return {};
}

// apply writes k first, then the source launch adds to it; the in-order queue keeps that sequence
// without a wait. When `held` is empty neither branch runs and k is the plain product.
Result<void, std::string> GpuOperator::matvec(const cl::Buffer& input, const GpuHeldSource& held) {
  QUELLON_TRY_STATUS(launch_apply(input));
  if (const auto* p = std::get_if<GpuPointSource>(&held)) {
    const cl::Int code = launch(kernels.add_source.get(), 1, 0, state.k, p->dof, p->value);
    if (code != cl::SUCCESS) return fail(message("source kernel launch failed: ", code));
  } else if (const auto* v = std::get_if<GpuVectorSource>(&held)) {
    if (n_dof == 0) return {};
    // Scales the pattern that upload left in state.src, so a vector source must have been uploaded
    // before this runs.
    const cl::Int code = launch(kernels.add_source_vec.get(), n_dof, 0, state.k, state.src, v->gain,
                                static_cast<std::int32_t>(n_dof));
    if (code != cl::SUCCESS) return fail(message("source_vec kernel launch failed: ", code));
  }
  return {};
}

Result<void, std::string> GpuOperator::launch_copy_vec(const cl::Buffer& dst, const cl::Buffer& src) {
  if (n_dof == 0) return {};
  // An explicit group size needs a global size that is a multiple of it: 1000 entries with groups
  // of 256 launch 1024 work-items. The last 24 have no entry, so the exact n_dof goes along as an
  // argument.
  const cl::Int code =
      launch(kernels.copy_vec.get(), round_up_to(n_dof, GROUP), GROUP, dst, src, static_cast<std::int32_t>(n_dof));
  if (code != cl::SUCCESS) return fail(message("copy_vec launch failed: ", code));
  return {};
}

Result<void, std::string> GpuOperator::build_expmv_kernels() {
  if (expmv_kernels) return {};
  ExpmvKernels set;
  // The slots point into the local `set`, which is moved to the member only once the whole list is
  // done, so a failure halfway never leaves a partly filled set that the test above would accept.
  const std::pair<cl::OwnedKernel*, const char*> order[] = {
      {&set.cast_d2f, "cast_d2f"},       {&set.cast_f2d, "cast_f2d"},     {&set.dot_rows, "dot_rows"},
      {&set.axpy_basis, "axpy_basis"},   {&set.partial_norm2, "partial_norm2"}, {&set.store_h_col, "store_h_col"},
      {&set.finish_norm, "finish_norm"}, {&set.scale_recip, "scale_recip"}, {&set.lincomb, "lincomb"},
      {&set.axpy_src, "axpy_src"}};
  for (const auto& [slot, name] : order) {
    cl::Int code = cl::SUCCESS;
    *slot = cl::OwnedKernel(api, api->clCreateKernel(krylov_program.get(), name, &code));
    if (code != cl::SUCCESS)
      return fail(fmt::format("{} kernel create failed: {}, the GPU exponential propagator needs f64 (cl_khr_fp64), "
                              "unavailable on this device; use the explicit stepper or the CPU path",
                              name, cl::error_name(code)));
  }
  expmv_kernels = std::move(set);
  return {};
}

// A set that is large enough is reused as it is, contents included. Otherwise the old one is
// dropped before the new one is allocated, so the two need not fit side by side. After a failure
// krylov is therefore empty, and references to the earlier set are invalid after growth.
Result<void, std::string> GpuOperator::ensure_krylov(std::size_t m) {
  if (krylov && krylov->capacity >= m) return {};
  krylov.reset();
  if (!krylov_basis_indexable(n_dof, m))
    return fail(fmt::format("buffer allocation failed: a Krylov basis of {} x {} values exceeds the kernels' 32-bit "
                            "offsets",
                            m + 1, n_dof));
  KrylovBuffers set;
  set.capacity = m;
  set.n_groups = (n_dof + GROUP - 1) / GROUP;
  // Sizes count doubles. For m = 30 the basis has 31 rows of n_dof values, proj 31 entries and h
  // 31 * 30 = 930; with n_dof = 1000 and groups of 256, partials has 4.
  const std::pair<cl::Buffer*, std::size_t> sizes[] = {
      {&set.basis, n_dof * (m + 1)}, {&set.w, n_dof},         {&set.proj, m + 1},      {&set.out, n_dof},
      {&set.partials, set.n_groups}, {&set.h, (m + 1) * m},         {&set.hnext_buf, 1},     {&set.src64, n_dof}};
  for (const auto& [slot, n] : sizes) {
    QUELLON_TRY(buffer, allocate<double>(n));
    *slot = std::move(buffer);
  }
  krylov = std::move(set);
  return {};
}

cl::Int GpuOperator::finish() const { return api->clFinish(queue.get()); }

// For a buffer OpenCL wants the address and size of the memory handle, not of the wrapper object,
// hence the local copy.
cl::Int GpuOperator::set_arg(cl::Kernel k, cl::Uint i, const cl::Buffer& b) const {
  const cl::Mem m = b.get();
  return api->clSetKernelArg(k, i, sizeof m, &m);
}
// A null pointer with a non-zero size is how OpenCL reserves local memory for an argument; there
// is no host data to pass.
cl::Int GpuOperator::set_arg(cl::Kernel k, cl::Uint i, LocalBytes l) const {
  return api->clSetKernelArg(k, i, l.bytes, nullptr);
}
cl::Int GpuOperator::set_arg(cl::Kernel k, cl::Uint i, float v) const { return api->clSetKernelArg(k, i, sizeof v, &v); }
cl::Int GpuOperator::set_arg(cl::Kernel k, cl::Uint i, double v) const {
  return api->clSetKernelArg(k, i, sizeof v, &v);
}
// Counts have to be cast to int32 by the caller: a size_t would convert equally well to float,
// double or int32, and the overload would be ambiguous. The byte size set here must also equal
// that of the kernel's parameter.
cl::Int GpuOperator::set_arg(cl::Kernel k, cl::Uint i, std::int32_t v) const {
  return api->clSetKernelArg(k, i, sizeof v, &v);
}

cl::Int GpuOperator::enqueue(cl::Kernel k, std::size_t global, std::size_t local) {
  // Events are not asked for: the queue is in order and the host waits only at
  // blocking transfers and finish.
  const cl::Int code =
      api->clEnqueueNDRangeKernel(queue.get(), k, 1, nullptr, &global, local ? &local : nullptr, 0, nullptr, nullptr);
  // Only launches the runtime accepted are counted; the kernel may not have run yet at this point.
  if (code == cl::SUCCESS) ++launches;
  return code;
}

// `failure` is a format string with one placeholder for the error name. It is known only at run
// time, so it goes through fmt::runtime and is not checked by the compiler.
Result<cl::Buffer, std::string> GpuOperator::create(cl::Bitfield flags, std::size_t bytes, const char* failure) {
  cl::Int code = cl::SUCCESS;
  // An empty array still gets a buffer (the runtime refuses size 0).
  cl::Buffer b(api, api->clCreateBuffer(context.get(), flags, std::max<std::size_t>(bytes, 8), nullptr, &code));
  if (code != cl::SUCCESS) return fail(fmt::format(fmt::runtime(failure), cl::error_name(code)));
  return b;
}

// An empty transfer returns early because a runtime may refuse size 0. The write blocks, so the
// caller may free or reuse `data` as soon as this returns.
cl::Int GpuOperator::write_bytes(const cl::Buffer& buffer, const void* data, std::size_t bytes) const {
  if (bytes == 0) return cl::SUCCESS;
  return api->clEnqueueWriteBuffer(queue.get(), buffer.get(), cl::BLOCKING, 0, bytes, data, 0, nullptr, nullptr);
}

// Being blocking on an in-order queue, the read also waits for every kernel enqueued before it, so
// the data includes their results.
cl::Int GpuOperator::read_bytes(const cl::Buffer& buffer, void* data, std::size_t bytes) const {
  if (bytes == 0) return cl::SUCCESS;
  return api->clEnqueueReadBuffer(queue.get(), buffer.get(), cl::BLOCKING, 0, bytes, data, 0, nullptr, nullptr);
}

}  // namespace quellon::td
