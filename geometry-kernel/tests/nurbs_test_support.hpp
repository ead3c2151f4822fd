#pragma once
// Random NURBS curves and surfaces for the NURBS tests: clamped knot vectors on an
// arbitrary domain with repeated inner knots, positive weights, and control polygons
// or nets that turn gently, so that every span turns by less than 90 degrees.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"

namespace nurbs_test {

using tessark::NurbsCurve;
using tessark::NurbsSurface;
using tessark::Vec3;

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// count + p + 1 knots on [lo, hi]: p + 1 equal at each end and sorted inner knots, each
// distinct inner value repeated 2..p times with probability `repeat`.
inline std::vector<double> random_knots(std::mt19937_64& rng, std::size_t count, std::size_t p, double lo, double hi,
                                        double repeat = 0.3) {
  const std::size_t inner_count = count - p - 1;
  std::vector<std::pair<double, std::size_t>> values;  // (value, multiplicity)
  for (std::size_t placed = 0; placed < inner_count;) {
    std::size_t mult = 1;
    if (p > 1 && uniform(rng, 0, 1) < repeat)
      mult = std::uniform_int_distribution<std::size_t>(2, p)(rng);
    mult = std::min(mult, inner_count - placed);
    values.push_back({uniform(rng, lo, hi), mult});
    placed += mult;
  }
  std::sort(values.begin(), values.end());
  std::vector<double> knots(p + 1, lo);
  for (const auto& [value, mult] : values) knots.insert(knots.end(), mult, value);
  knots.insert(knots.end(), p + 1, hi);
  return knots;
}

inline std::vector<double> random_weights(std::mt19937_64& rng, std::size_t count) {
  std::vector<double> w(count);
  for (double& x : w) x = uniform(rng, 0.3, 3.0);
  return w;
}

// Control points of legs 0.5..1.5 long, each turned from the last by at most
// max_turn radians about a random axis.
inline std::vector<Vec3> gentle_polygon(std::mt19937_64& rng, std::size_t count, double max_turn) {
  std::vector<Vec3> pts{{uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)}};
  Vec3 dir{1, 0, 0};
  while (pts.size() < count) {
    Vec3 axis{uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)};
    axis = tessark::vec3::cross(dir, axis);
    const double len = tessark::vec3::norm(axis);
    if (len > 1e-3) {
      // Rodrigues rotation of dir about the unit axis, which is perpendicular to it.
      axis = tessark::vec3::scale(axis, 1 / len);
      const double a = uniform(rng, -max_turn, max_turn);
      const Vec3 side = tessark::vec3::cross(axis, dir);
      dir = tessark::vec3::add(tessark::vec3::scale(dir, std::cos(a)), tessark::vec3::scale(side, std::sin(a)));
    }
    pts.push_back(tessark::vec3::add(pts.back(), tessark::vec3::scale(dir, uniform(rng, 0.5, 1.5))));
  }
  return pts;
}

inline NurbsCurve random_curve(std::mt19937_64& rng, std::size_t p, std::size_t count, double max_turn,
                               double repeat = 0.3) {
  NurbsCurve c;
  c.degree = p;
  c.knots = random_knots(rng, count, p, uniform(rng, -3, 0), uniform(rng, 0.5, 4), repeat);
  c.control_points = gentle_polygon(rng, count, max_turn);
  c.weights = random_weights(rng, count);
  return c;
}

// A net over the unit-spaced grid with jittered (x, y) and heights up to `height`.
inline NurbsSurface random_surface(std::mt19937_64& rng, std::array<std::size_t, 2> degrees,
                                   std::array<std::size_t, 2> counts, double height, double repeat = 0.3,
                                   double jitter = 0.2) {
  std::vector<Vec3> net;
  for (std::size_t i = 0; i < counts[0]; ++i)
    for (std::size_t j = 0; j < counts[1]; ++j)
      net.push_back({static_cast<double>(i) + uniform(rng, -jitter, jitter),
                     static_cast<double>(j) + uniform(rng, -jitter, jitter), uniform(rng, -height, height)});
  std::array<std::vector<double>, 2> knots{
      random_knots(rng, counts[0], degrees[0], uniform(rng, -2, 0), uniform(rng, 0.5, 3), repeat),
      random_knots(rng, counts[1], degrees[1], uniform(rng, -2, 0), uniform(rng, 0.5, 3), repeat)};
  const std::size_t total = counts[0] * counts[1];
  return std::move(NurbsSurface::create(degrees, std::move(knots), counts, std::move(net), random_weights(rng, total)))
      .value();
}

}  // namespace nurbs_test
