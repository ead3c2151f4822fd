#include "td/session.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/host.hpp"
#include "common/text_format.hpp"
#include "core/core.hpp"
#include "td/linear_map.hpp"
#include "td/mesh_gen.hpp"

namespace quellon::td {

Result<double> parse_flux(std::string_view flux) {
  if (flux == "upwind") return 1.0;
  if (flux == "central") return 0.0;
  return fail(Error::value(fmt::format("flux must be one of ['central', 'upwind'], got {}", flux)));
}

Status check_order(std::uint64_t order) {
  if (order == 0) return fail(Error::value("order must be at least 1 (the DG polynomial degree), got 0"));
  if (order > MAX_ORDER)
    return fail(Error::value(fmt::format("order must be at most {} (the DG element loses accuracy beyond it), got {}",
                                         MAX_ORDER, order)));
  return {};
}

Status check_speed_of_light(double c) {
  if (!(c > 0.0 && std::isfinite(c)))
    return fail(Error::value(fmt::format("c must be positive and finite, got {}", text::plain(c))));
  return {};
}

Result<GpuOperator*, std::string> session_gpu(PyTdSession& session) {
  if (!session.gpu) {
    if (session.op.n_disp() > 0) {
      session.gpu = std::string("the GPU path does not cover dispersive materials");
    } else {
      // A runtime or driver that breaks an invariant of ours (or runs out of host
      // memory) leaves the session on the CPU.
      try {
        auto built = GpuOperator::build(session.op);
        if (built)
          session.gpu = std::move(built).value();
        else
          session.gpu = std::move(built).error();
      } catch (const std::exception&) {
        session.gpu = std::string("the OpenCL runtime panicked");
      }
    }
  }
  if (auto* failure = std::get_if<std::string>(&*session.gpu)) return fail(*failure);
  return std::get<std::unique_ptr<GpuOperator>>(*session.gpu).get();
}

namespace {

// Every tetrahedron of a box cell has |det J| = hx·hy·hz and the cell's diagonal as its
// longest edge; the operator build takes elements down to 1e-12 of the diagonal cubed.
// Cells are refused ten times above that, so that the rounding of the node
// coordinates cannot bring one below it.
Status check_cell_shape(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double lx, double ly, double lz) {
  const double hx = lx / static_cast<double>(nx), hy = ly / static_cast<double>(ny),
               hz = lz / static_cast<double>(nz);
  const double det = hx * hy * hz;
  const double diagonal = std::sqrt(hx * hx + hy * hy + hz * hz);
  const double cube = diagonal * diagonal * diagonal;
  if (std::isfinite(cube) && std::isfinite(det) && det >= 1e-11 * cube && det > 0.0) return {};
  const std::string cells =
      fmt::format("box cells of {} x {} x {}", text::plain(hx), text::plain(hy), text::plain(hz));
  if (!std::isfinite(cube) || !std::isfinite(det) || !(cube > 0.0))
    return fail(Error::value(cells + " leave the range of double precision in the element geometry"));
  return fail(Error::value(cells + " are too flat for the elements: their volume is below 1e-11 of the cube of "
                                   "their diagonal (lx/nx, ly/ny and lz/nz must be closer to each other)"));
}

}  // namespace

Result<PyTdSession> box_cavity_session(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double lx, double ly,
                                       double lz, std::uint64_t order, std::string_view flux, double c) {
  QUELLON_TRY(alpha, parse_flux(flux));
  if (nx == 0 || ny == 0 || nz == 0)
    return fail(Error::value(
        fmt::format("nx, ny and nz must be at least 1 cell each, got nx={}, ny={}, nz={}", nx, ny, nz)));
  // Zero, negative or non-finite lengths would give flat or inverted elements.
  for (double l : {lx, ly, lz})
    if (!(std::isfinite(l) && l > 0.0))
      return fail(Error::value(fmt::format("box lengths must be positive and finite, got lx={}, ly={}, lz={}",
                                           text::plain(lx), text::plain(ly), text::plain(lz))));
  QUELLON_TRY_STATUS(check_cell_shape(nx, ny, nz, lx, ly, lz));
  QUELLON_TRY_STATUS(check_order(order));
  QUELLON_TRY_STATUS(check_speed_of_light(c));
  // A grid that cannot fit is refused before its lists are filled (they would take
  // every byte first, or wrap around).
  std::uint64_t cells = 0, tets = 0, bytes = 0;
  const std::uint64_t available = host::available_memory();
  constexpr std::uint64_t BYTES_PER_TET = 512;  // mesh tables and operator records, at least
  if (__builtin_mul_overflow(nx, ny, &cells) || __builtin_mul_overflow(cells, nz, &cells) ||
      __builtin_mul_overflow(cells, std::uint64_t{6}, &tets) ||
      __builtin_mul_overflow(tets, BYTES_PER_TET, &bytes) || (available > 0 && bytes > available))
    return fail(Error::runtime(fmt::format(
        "box cavity of {} x {} x {} cells is too large for the {} bytes of available memory", nx, ny, nz, available)));
  BoxMesh box = box_mesh(nx, ny, nz, lx, ly, lz);
  const TetMesh mesh = TetMesh::build(std::move(box.nodes), std::move(box.tets));
  PyTdSession s;
  s.op = DgOperator::build(mesh, static_cast<unsigned>(order), {}, alpha);
  s.c = c;
  return s;
}

Result<double, std::string> estimate_stable_dt(PyTdSession& session, bool recompute, const SignalCheck& check) {
  if (!recompute && session.cfl_cache) return *session.cfl_cache / session.c;
  const LinearMap a(session.op);
  StabilityProbe probe(a, session.lserk, check);
  const double step = probe.stable_step();
  if (probe.interruption()) return fail(*probe.interruption());
  session.cfl_cache = step;
  return *session.cfl_cache / session.c;
}

}  // namespace quellon::td
