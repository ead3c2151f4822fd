#pragma once
// S-parameter extraction: reading the solutions of one frequency at the driven ports.
// integrate_triangles is the surface integral of the modal norms and lumped voltages.
#include <complex>
#include <span>
#include <vector>

#include "core/core.hpp"
#include "fd/port.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd::sparam {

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
