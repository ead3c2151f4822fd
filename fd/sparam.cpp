/*
 * Turns the solution vectors of one frequency into an S-matrix, one column per solution. The
 * context is built once per sweep and holds the driven ports, a point locator and the material
 * values per tetrahedron. At each frequency every driven port first gets a plan; modal plans
 * sample the mode fields there, since these depend on frequency, and all solutions then reuse
 * them. Lumped ports have nothing sampled ahead and integrate the field anew for each solution.
 */
#include "fd/sparam.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/internal_error.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::sparam {
namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;
namespace v3 = tessark::vec3;

// The quadrature samples of one modal port's triangle: its tetrahedron, the element
// basis there, and per rule point the point, weight and mode field.
struct TriangleSamples {
  ElementBasis basis;
  std::vector<Vec3> points;
  // Rule weight times triangle area, and also times sqrt(eps_r / mu_r) when the port gives no
  // partner field.
  std::vector<double> weights;
  std::vector<Vec3> modes;
  std::vector<Vec3> readings;  // what the solution is paired with
};

// How one driven port is read at one frequency.
struct PortPlan {
  // When set, the other two fields stay empty and read_lumped does the reading.
  bool lumped = false;
  std::vector<TriangleSamples> triangles;  // modal ports
  double norm = 0.0;                      // sum w |e|^2
};

double triangle_area(const TetMesh& mesh, Index tri, std::array<Vec3, 3>& corners) {
  const auto& t = mesh.tris.at(tri);
  for (std::size_t k = 0; k < 3; ++k) corners[k] = mesh.nodes.at(t[k]);
  return 0.5 * v3::norm(v3::cross(v3::sub(corners[1], corners[0]), v3::sub(corners[2], corners[0])));
}

PortPlan plan_modal(const ProblemFD& problem, const SparamContext& context, const Port& port,
                    std::span<const Index> triangles, const FreqContext& ctx) {
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  PortPlan plan;
  plan.triangles.reserve(triangles.size());
  for (const Index tri : triangles) {
    std::array<Vec3, 3> c;
    const double area = triangle_area(problem.mesh, tri, c);
    // On a face between two tetrahedra the first one listed supplies both the field basis and the
    // material.
    const Index t = problem.mesh.tri_tets.at(tri)[0];
    QUELLON_ASSERT(t < context.eps_r.size(), fmt::format("port triangle {} has no tetrahedron", tri));
    // Proportional to the wave admittance of the medium, so w |e|^2 weighs power: eps_r = 4, mu_r
    // = 1 gives 2. The missing constant cancels when read_modal divides by the norm.
    const double s = std::sqrt(context.eps_r[t] / context.mu_r[t]);
    TriangleSamples ts{interp::element_basis(problem.mesh, problem.dofs, t), {}, {}, {}, {}};
    for (const QuadPoint& q : rule) {
      Vec3 p;
      for (std::size_t k = 0; k < 3; ++k) p[k] = q.b1 * c[0][k] + q.b2 * c[1][k] + q.b3 * c[2][k];
      const Vec3 e = port.mode_field(ctx, p).value_or(Vec3{0.0, 0.0, 0.0});
      // The mode's own partner where the port has one, else the mode weighted by the
      // material behind the face.
      const std::optional<Vec3> partner = port.reading_field(ctx, p);
      const Vec3 h = partner.value_or(e);
      const double w = (partner ? 1.0 : s) * area * q.weight;
      ts.points.push_back(p);
      ts.weights.push_back(w);
      ts.modes.push_back(e);
      ts.readings.push_back(h);
      // Without a partner field this is w |e|^2 and cannot be negative; with one it is a signed
      // product, hence the absolute value in read_modal's zero test.
      plan.norm += w * (e[0] * h[0] + e[1] * h[1] + e[2] * h[2]);
    }
    plan.triangles.push_back(std::move(ts));
  }
  return plan;
}

Complex read_modal(const PortPlan& plan, std::span<const Complex> u, bool excited) {
  // Covers a port without triangles or without a mode field at this frequency: it reads 0 instead
  // of dividing by zero.
  if (std::abs(plan.norm) < 1e-30) return 0.0;
  const double delta = excited ? 1.0 : 0.0;
  double re = 0.0, im = 0.0;
  for (const TriangleSamples& ts : plan.triangles)
    for (std::size_t q = 0; q < ts.points.size(); ++q) {
      const CVec3 e = interp::eval_field(ts.basis, u, ts.points[q]);
      const Vec3& m = ts.modes[q];
      const Vec3& h = ts.readings[q];
      const double w = ts.weights[q];
      re += w * ((e[0].real() - delta * m[0]) * h[0] + (e[1].real() - delta * m[1]) * h[1] +
                 (e[2].real() - delta * m[2]) * h[2]);
      im += w * (e[0].imag() * h[0] + e[1].imag() * h[1] + e[2].imag() * h[2]);
    }
  return Complex(re, im) / plan.norm;
}

Complex read_lumped(const ProblemFD& problem, const SparamContext& context, const Port& port,
                    std::span<const Index> triangles, std::span<const Complex> u, bool excited) {
  const auto ex = port.lumped_excitation();
  // Not reached from extract_frequency, which sets the lumped flag only for ports that have an
  // excitation.
  if (!ex) internal_error("a driven port is lumped or modal");
  double area = 0.0;
  for (const Index tri : triangles) {
    std::array<Vec3, 3> c;
    area += triangle_area(problem.mesh, tri, c);
  }
  if (triangles.empty() || ex->voltage == 0.0 || area < 1e-30) return 0.0;
  const Complex integral = integrate_triangles(problem.mesh, triangles, [&](const Vec3& p) {
    return field_dot_direction(interp::field_at_point(context.locator, problem, u, p), ex->direction);
  });
  // Length times the mean field along the direction. Integral and area are both in normalised mesh
  // units, so that scale cancels between them. With voltage 1 and v = 0.8 the excited port reads
  // -0.2, any other 0.8.
  const Complex v = (ex->length / area) * integral;
  return (v - (excited ? ex->voltage : 0.0)) / ex->voltage;
}

}  // namespace

Complex field_dot_direction(const CVec3& e, const Vec3& d) { return e[0] * d[0] + e[1] * d[1] + e[2] * d[2]; }

SparamContext build_context(const ProblemFD& problem) {
  SparamContext c;
  // Rows and columns of S follow positions in this list, not in ports: if only ports 1 and 2 of
  // three are driven, ports[2] is row 1.
  for (std::size_t i = 0; i < problem.ports.size(); ++i)
    if (problem.ports[i].is_port()) c.driven.push_back(i);
  c.locator = TetLocator::create(problem.mesh);
  c.eps_r = simulation::eps_r_per_tet(problem.materials, problem.mesh.tets.size());
  c.mu_r = simulation::mu_r_per_tet(problem.materials, problem.mesh.tets.size());
  return c;
}

bool extract_frequency(SparamExtraction& ex, std::size_t index, double f_hz,
                       std::span<const std::vector<Complex>> solutions) {
  const auto start = Clock::now();
  const ProblemFD& problem = ex.problem;
  const SparamContext& context = ex.context;
  const FreqContext ctx = FreqContext::at(f_hz, problem.l0());
  const std::size_t n = context.driven.size();
  SMatrix s(n);

  std::vector<PortPlan> plans(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = context.driven[i];
    const Port& port = problem.ports.at(p);
    if (port.lumped_excitation())
      plans[i].lumped = true;
    else
      plans[i] = plan_modal(problem, context, port, problem.port_triangles.at(p), ctx);
  }
  // Solution j must belong to the excitation of driven[j]. Fewer solutions than ports are
  // accepted, and the columns left over keep the initial values of SMatrix.
  QUELLON_ASSERT(solutions.size() <= n, fmt::format("{} solutions for {} driven ports", solutions.size(), n));
  for (std::size_t j = 0; j < solutions.size(); ++j) {
    const auto& u = solutions[j];
    QUELLON_ASSERT(u.size() == problem.dofs.n_dofs,
                   fmt::format("solution of length {} for {} DOFs", u.size(), problem.dofs.n_dofs));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = context.driven[i];
      s.at(i, j) = plans[i].lumped
                       ? read_lumped(problem, context, problem.ports[p], problem.port_triangles.at(p), u, i == j)
                       : read_modal(plans[i], u, i == j);
    }
  }
  // Taken before the callback runs, so the caller's time in it is not counted.
  ex.total_ms += std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  const bool go_on = ex.progress ? ex.progress(index, f_hz, s) : true;
  // Appended even when the callback asks to stop, so the list includes the frequency it has just
  // seen. The move has to follow the callback, which reads s.
  ex.s_list.push_back(std::move(s));
  return go_on;
}

std::vector<double> port_impedances(const ProblemFD& problem, std::span<const std::size_t> driven, double f_hz) {
  const FreqContext ctx = FreqContext::at(f_hz, problem.l0());
  std::vector<double> z;
  z.reserve(driven.size());
  for (const std::size_t p : driven) z.push_back(problem.ports.at(p).impedance(ctx));
  return z;
}

}  // namespace quellon::fd::sparam
