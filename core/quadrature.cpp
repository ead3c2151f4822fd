/*
 * Builds the triangle rules from compact orbit tables: rule() picks a table by order and expand()
 * writes out each orbit's points into a new vector on every call.
 */
#include "core/quadrature.hpp"

#include <array>
#include <span>

namespace quellon::quadrature {

namespace {

// Multiplicity 1: the point (a, b, c); multiplicity 3: (a, b, c), (b, c, a), (c, a, b).
struct Orbit {
  int multiplicity;
  // Per point, not per orbit: kDegree5 sums to 0.225 + 3 * 0.132394 + 3 * 0.125939 = 1.
  double weight;
  double a;
  double b;  // = c
};

constexpr double kThird = 1.0 / 3.0;

constexpr std::array<Orbit, 3> kDegree5{{
    {1, 0.225, kThird, kThird},
    {3, 0.132394152788506, 0.05971587178977, 0.470142064105115},
    {3, 0.125939180544827, 0.797426985353087, 0.101286507323456},
}};

constexpr std::array<Orbit, 2> kDegree4{{
    {3, 0.223381589678011, 0.10810301816807, 0.445948490915965},
    {3, 0.109951743655322, 0.816847572980459, 0.091576213509771},
}};

std::vector<QuadPoint> expand(std::span<const Orbit> orbits) {
  std::vector<QuadPoint> out;
  for (const Orbit& o : orbits) {
    const double a = o.a, b = o.b, c = o.b;
    out.push_back({o.weight, a, b, c});
    // Since b = c, the three rotations cover every permutation.
    if (o.multiplicity == 3) {
      out.push_back({o.weight, b, c, a});
      out.push_back({o.weight, c, a, b});
    }
  }
  return out;
}

}  // namespace

std::vector<QuadPoint> rule(std::size_t order) {
  return order == 5 ? expand(kDegree5) : expand(kDegree4);
}

}  // namespace quellon::quadrature
