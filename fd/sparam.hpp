#pragma once
// S-parameter extraction: reading the solutions of one frequency at the driven ports.
// A modal port projects the field on its mode over its triangles; a lumped port reads
// the voltage across its sheet. S[i][j] is the reading at driven port i with driven
// port j excited, the incident wave of amplitude 1 taken out of port j's own reading.
// integrate_triangles is the surface integral of the modal norms and lumped voltages.
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/core.hpp"
#include "fd/interp.hpp"
#include "fd/port.hpp"
#include "fd/sweep_result.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {

struct ProblemFD;

// Called after each frequency with (index in the sweep's list, Hz, S-matrix); false
// stops the sweep after that frequency.
using SweepProgress = std::function<bool(std::size_t, double, const SMatrix&)>;

// What the extraction reads at every frequency of one sweep, built once.
struct SparamContext {
  std::vector<std::size_t> driven;  // indices into the problem's ports that are driven, in list order
  TetLocator locator;
  std::vector<double> eps_r;  // scalar relative permittivity per tetrahedron
  std::vector<double> mu_r;   // scalar relative permeability per tetrahedron
};

// The extraction's state over one sweep: the S-matrices so far, the time spent, the
// progress callback and the caller's stop request, which the sweeps look at between
// their steps and hand to the solver.
struct SparamExtraction {
  const ProblemFD& problem;
  const SparamContext& context;
  SweepProgress progress;
  std::vector<SMatrix> s_list;
  double total_ms = 0.0;
  std::stop_token stop;
};

}  // namespace quellon::fd

namespace quellon::fd::sparam {

SparamContext build_context(const ProblemFD& problem);

// Reads the S-matrix of frequency `index` (f_hz) from its solutions (one per driven
// port, over every DOF), appends it to the list and calls the progress callback.
// Returns the callback's answer (true without one).
bool extract_frequency(SparamExtraction& ex, std::size_t index, double f_hz,
                       std::span<const std::vector<std::complex<double>>> solutions);

// The reference impedance of every driven port at f_hz, in driven order (ohm).
std::vector<double> port_impedances(const ProblemFD& problem, std::span<const std::size_t> driven, double f_hz);

// E(p) . d, the integrand of a lumped port's voltage.
std::complex<double> field_dot_direction(const CVec3& e, const Vec3& d);

// The integral of f (a point -> a complex value, or a real one) over the listed mesh
// triangles with the six-point degree-4 rule: per triangle its area times the
// weighted sum of f at the rule's points. 0 for no triangle.
template <class F>
std::complex<double> integrate_triangles(const TetMesh& mesh, std::span<const Index> triangles, F&& f) {
  namespace v3 = tessark::vec3;
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  std::complex<double> total{};
  for (const Index tri : triangles) {
    const auto& t = mesh.tris.at(tri);
    const Vec3 &a = mesh.nodes.at(t[0]), &b = mesh.nodes.at(t[1]), &c = mesh.nodes.at(t[2]);
    const double area = 0.5 * v3::norm(v3::cross(v3::sub(b, a), v3::sub(c, a)));
    std::complex<double> sum{};
    for (const QuadPoint& q : rule) {
      Vec3 p;
      for (std::size_t k = 0; k < 3; ++k) p[k] = q.b1 * a[k] + q.b2 * b[k] + q.b3 * c[k];
      sum += q.weight * std::complex<double>(f(p));
    }
    total += area * sum;
  }
  return total;
}

}  // namespace quellon::fd::sparam
