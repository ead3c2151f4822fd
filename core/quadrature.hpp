#pragma once
// Symmetric triangle quadrature rules (Dunavant) for the surface integrals that are
// not done in closed form: port sources, mode solves, extraction and fields.
#include <cstddef>
#include <vector>

namespace quellon {

// One point: its weight (a rule's weights add up to 1, so a triangle of area A
// integrates as A * sum(weight * f)) and its barycentric coordinates with respect to
// the triangle's vertices 0, 1 and 2.
struct QuadPoint {
  double weight = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double b3 = 0.0;
};

namespace quadrature {

// Order 5: the 7-point rule of degree 5. Any other order: the 6-point rule of
// degree 4. Points follow the orbit tables in a fixed order.
std::vector<QuadPoint> rule(std::size_t order);

}  // namespace quadrature
}  // namespace quellon
