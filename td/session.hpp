#pragma once
// The payload of the Python class TdSession: the DG operator with the speed of light
// it was built for, the face tag of every port, and the caches of the integrators.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "td/explicit.hpp"
#include "td/explicit_adaptive.hpp"
#include "td/gpu/operator.hpp"
#include "td/operator.hpp"
#include "td/propagator.hpp"

namespace quellon::td {

struct PyTdSession {
  DgOperator op;
  double c = 1.0;  // times in seconds become operator times tau = c t
  std::vector<std::int32_t> port_tags;
  // Caches: the integrators' work buffers (capacities persist) and the stable step.
  KrylovWorkspace krylov;
  DrivenBuffers driven;
  LserkWorkspace lserk;
  KclWorkspace kcl;
  std::optional<double> cfl_cache;  // largest stable LSERK4 step, internal units
  // The GPU build's outcome, the operator or why it failed: absent until the first
  // request, then kept for the session's life and never retried.
  std::optional<std::variant<std::unique_ptr<GpuOperator>, std::string>> gpu;
};

// The session's GPU operator, built at the first request, or why it cannot be built.
// Operators with Debye elements never go to the GPU.
Result<GpuOperator*, std::string> session_gpu(PyTdSession& session);

// Why a run of the session does not step on a GPU: the build's failure, or, once it
// is built, that this build has no GPU time stepping yet.
const std::string& session_gpu_failure(PyTdSession& session);

// The largest stable LSERK4 step in seconds: the cached value unless `recompute` or
// none is cached yet, else a new estimate, which is cached. An interrupt reported by
// `check` ends the estimate with its text (nothing is cached).
Result<double, std::string> estimate_stable_dt(PyTdSession& session, bool recompute, const SignalCheck& check = {});

// The highest DG order a session accepts: beyond it the equidistant monomial element
// loses accuracy (derivative errors above 1e-10) and its build time explodes.
inline constexpr unsigned MAX_ORDER = 10;

// "upwind" -> 1.0, "central" -> 0.0, anything else a ValueError.
Result<double> parse_flux(std::string_view flux);

// Refuses a speed of light that is not positive and finite (ValueError): every time in
// seconds is multiplied by it.
Status check_speed_of_light(double c);

// Refuses order 0 and orders above MAX_ORDER (ValueError).
Status check_order(std::uint64_t order);

// A vacuum box [0,lx] x [0,ly] x [0,lz] of nx ny nz cells with conducting walls.
Result<PyTdSession> box_cavity_session(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double lx, double ly,
                                       double lz, std::uint64_t order, std::string_view flux, double c);

}  // namespace quellon::td
