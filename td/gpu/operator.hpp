#pragma once
// The DG operator on an OpenCL device (GpuOperator): a single-precision copy of the
// operator's arrays, the four programs built for the device, their kernels, the state
// buffers of the steppers and the launches they compose. Everything goes through one
// in-order queue on the thread that owns the session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "td/gpu/opencl.hpp"
#include "td/gpu/programs.hpp"
#include "td/run_records.hpp"

namespace quellon::td {

struct DgOperator;

// The OpenCL devices a build may take, from QUELLON_OPENCL_DEVICE_TYPE: "gpu" (the
// default), "cpu" (PoCL's device, for tests) or "all".
enum class DeviceKind : std::uint8_t { Gpu, Cpu, All };

// The kind asked for now; another value is ignored with one line on standard error.
DeviceKind requested_device_kind();

// What the kernels' launch shapes need of a device.
struct DeviceLimits {
  std::size_t max_work_group_size = 0;
  std::size_t max_work_item_size = 0;  // in dimension 0
  std::uint64_t local_mem_size = 0;
  std::uint64_t max_constant_buffer_size = 0;
  std::uint32_t max_constant_args = 0;
};

// Why a device with these limits cannot run the kernels of elements with np nodes
// (nfp per face), or none.
std::optional<std::string> check_device_limits(const DeviceLimits& limits, std::size_t np, std::size_t nfp);

// The drive held over one matrix-vector product: none, a value added at one state
// entry, or a gain on the `src` pattern.
struct GpuPointSource {
  std::int32_t dof = 0;
  float value = 0.0f;
};
struct GpuVectorSource {
  float gain = 0.0f;
};
using GpuHeldSource = std::variant<std::monostate, GpuPointSource, GpuVectorSource>;

// A local-memory kernel argument of this many bytes.
struct LocalBytes {
  std::size_t bytes = 0;
};

struct GpuKernels {
  cl::OwnedKernel apply;
  cl::OwnedKernel lserk_stage, add_source, add_source_vec;
  cl::OwnedKernel kcl_stage0, kcl_build_stage, kcl_stage_accum, weighted_err_sq, copy_vec;
};

// The Krylov program's kernels, made at the first exponential run (they need f64).
struct ExpmvKernels {
  cl::OwnedKernel cast_d2f, cast_f2d, dot_rows, axpy_basis, partial_norm2, store_h_col, finish_norm, scale_recip,
      lincomb, axpy_src;
};

// The operator's arrays, read-only, in the order `apply` takes them.
struct OperatorBuffers {
  cl::Buffer diff_r, diff_s, diff_t, lift, face_nodes;  // constant address space
  cl::Buffer jinv, inv_eps, inv_mu, sigma_eps, sigma_mu, face_normal, face_fscale;
  cl::Buffer face_neighbor, face_nbr_local, face_port, face_perm;
};

// The steppers' f32 registers of n_dof entries each.
struct StateBuffers {
  cl::Buffer y;      // the device state, input of apply
  cl::Buffer k;      // A y (and the sources)
  cl::Buffer p;      // LSERK4 residual
  cl::Buffer src;    // pattern of a vector source
  cl::Buffer stage;  // KCL stage point
  cl::Buffer dtF;    // KCL dt F of the previous stage
  cl::Buffer e;      // KCL embedded error
  cl::Buffer y_old;  // KCL state before the attempt
};

// Whether the kernels' 32-bit basis offsets reach every row of a Krylov basis of
// dimension m on n_dof values: n_dof (m + 1) <= 2^31 - 1.
bool krylov_basis_indexable(std::size_t n_dof, std::size_t m);

// The f64 Arnoldi workspace for a Krylov dimension up to `capacity`.
struct KrylovBuffers {
  std::size_t capacity = 0;
  std::size_t n_groups = 0;  // ceil(n_dof / 256), entries of `partials`
  cl::Buffer basis;          // n_dof (capacity + 1)
  cl::Buffer w, proj, out, partials;
  cl::Buffer h;  // (capacity + 1) x capacity, row-major: the last row holds the norm after column capacity - 1
  cl::Buffer hnext_buf, src64;
};

struct GpuOperator {
  const cl::Api* api = nullptr;  // the runtime, loaded for the life of the process
  cl::Device device = nullptr;
  std::string device_name;
  bool has_fp64 = false;  // the device lists cl_khr_fp64
  cl::OwnedContext context;
  cl::OwnedQueue queue;  // in order, profiling enabled
  cl::Uint max_work_item_dims = 0;
  cl::OwnedProgram apply_program, lserk_program, krylov_program, kcl_program;
  GpuKernels kernels;
  std::optional<ExpmvKernels> expmv_kernels;
  std::size_t n_elem = 0;
  std::size_t np = 0;
  std::size_t n_dof = 0;  // 6 Np n_elem
  std::size_t epg = 0;    // elements per work-group of apply
  std::size_t local_size = 0;  // epg Np
  float flux_alpha = 1.0f;
  OperatorBuffers op;
  StateBuffers state;
  std::optional<KrylovBuffers> krylov;
  std::optional<cl::Buffer> kcl_partials;  // ceil(n_dof / 256) f32, from the first adaptive run
  std::uint64_t launches = 0;              // kernels enqueued so far

  GpuOperator() = default;
  GpuOperator(const GpuOperator&) = delete;
  GpuOperator& operator=(const GpuOperator&) = delete;
  ~GpuOperator();

  // Discovery, upload, programs, kernels and state buffers for `op` (no Debye
  // elements: an internal error). A failure names its step; whatever was made is
  // released. Tests may hand in other program texts.
  static Result<std::unique_ptr<GpuOperator>, std::string> build(
      const DgOperator& op, const gpu::ProgramSources& sources = gpu::program_sources());

  // Writes a state into y and a vector source's pattern into src; `samples` waveform
  // samples were taken for a run that needs `expected` (checked when driven).
  Result<void, std::string> upload(std::span<const float> state, const SourceSpec& source, std::size_t samples,
                                   std::size_t expected);
  // k = A input.
  Result<void, std::string> launch_apply(const cl::Buffer& input);
  // k = A input + the held source.
  Result<void, std::string> matvec(const cl::Buffer& input, const GpuHeldSource& held);
  // dst = src over n_dof entries.
  Result<void, std::string> launch_copy_vec(const cl::Buffer& dst, const cl::Buffer& src);
  // Makes the Krylov kernels unless they exist; a failure leaves them absent.
  Result<void, std::string> build_expmv_kernels();
  // A Krylov buffer set of capacity m or more.
  Result<void, std::string> ensure_krylov(std::size_t m);

  // Krylov pieces (td/gpu/expmv.cpp, whose gpu_exponential_frame composes them): f32
  // products, an f64 basis; the expmv kernels must be built. The unforced Arnoldi loop
  // over the taken set: m columns into its basis and h, and the norm after each column
  // (the last one too) into h's subdiagonal, all kept on the device.
  Result<void, std::string> arnoldi(KrylovBuffers& set, std::size_t m);
  // out = sum_r coef_r basis_r over the first coef.size() rows.
  Result<void, std::string> lincomb(KrylovBuffers& set, std::span<const double> coef, const cl::Buffer& out);

  // Buffer helpers: a read-only buffer holding `values`; a read-write buffer of n
  // entries; blocking writes and reads.
  template <class T>
  Result<cl::Buffer, std::string> upload_read_only(std::span<const T> values);
  template <class T>
  Result<cl::Buffer, std::string> allocate(std::size_t n);
  template <class T>
  Result<void, std::string> write(const cl::Buffer& buffer, std::span<const T> values);
  template <class T>
  Result<std::vector<T>, std::string> read(const cl::Buffer& buffer, std::size_t n);

  // Sets the arguments in order (buffers, scalars, LocalBytes) and enqueues a
  // one-dimensional launch of `global` work-items (`local` per group, 0 for the
  // runtime's choice). Returns the runtime's status.
  template <class... Args>
  cl::Int launch(cl::Kernel kernel, std::size_t global, std::size_t local, const Args&... args);
  cl::Int finish() const;

 private:
  cl::Int set_arg(cl::Kernel k, cl::Uint i, const cl::Buffer& b) const;
  cl::Int set_arg(cl::Kernel k, cl::Uint i, LocalBytes l) const;
  cl::Int set_arg(cl::Kernel k, cl::Uint i, float v) const;
  cl::Int set_arg(cl::Kernel k, cl::Uint i, double v) const;
  cl::Int set_arg(cl::Kernel k, cl::Uint i, std::int32_t v) const;
  cl::Int enqueue(cl::Kernel k, std::size_t global, std::size_t local);
  Result<cl::Buffer, std::string> create(cl::Bitfield flags, std::size_t bytes, const char* failure);
  cl::Int write_bytes(const cl::Buffer& buffer, const void* data, std::size_t bytes) const;
  cl::Int read_bytes(const cl::Buffer& buffer, void* data, std::size_t bytes) const;
};

// Ok for a launch that was enqueued, else "{what} launch failed: {error name}".
Result<void, std::string> launched(cl::Int code, std::string_view what);

// ---- templates -----------------------------------------------------------------

template <class T>
Result<cl::Buffer, std::string> GpuOperator::upload_read_only(std::span<const T> values) {
  QUELLON_TRY(buffer, create(cl::MEM_READ_ONLY, values.size_bytes(), "buffer creation failed: {}"));
  QUELLON_TRY_STATUS(write(buffer, values));
  return buffer;
}

template <class T>
Result<cl::Buffer, std::string> GpuOperator::allocate(std::size_t n) {
  return create(cl::MEM_READ_WRITE, n * sizeof(T), "buffer allocation failed: {}");
}

template <class T>
Result<void, std::string> GpuOperator::write(const cl::Buffer& buffer, std::span<const T> values) {
  const cl::Int code = write_bytes(buffer, values.data(), values.size_bytes());
  if (code != cl::SUCCESS) return fail("buffer write failed: " + cl::error_name(code));
  return {};
}

template <class T>
Result<std::vector<T>, std::string> GpuOperator::read(const cl::Buffer& buffer, std::size_t n) {
  std::vector<T> out(n);
  const cl::Int code = read_bytes(buffer, out.data(), n * sizeof(T));
  if (code != cl::SUCCESS) return fail("buffer read failed: " + cl::error_name(code));
  return out;
}

template <class... Args>
cl::Int GpuOperator::launch(cl::Kernel kernel, std::size_t global, std::size_t local, const Args&... args) {
  cl::Int code = cl::SUCCESS;
  cl::Uint i = 0;
  ((code = code == cl::SUCCESS ? set_arg(kernel, i++, args) : code), ...);
  if (code != cl::SUCCESS) return code;
  return enqueue(kernel, global, local);
}

}  // namespace quellon::td
