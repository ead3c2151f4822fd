// The nearest curve parameter refined from samples, checked against the closed form on
// circles and squares, across the seam of closed curves and at the ends of open ones.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry-kernel/tests/curve_support.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"
#include "geometry-kernel/tet/curve/split_sample.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;

constexpr double SPLIT_PI = std::numbers::pi;

// `count` samples spread evenly over the curve's parameters.
std::vector<SnapSample> split_even_samples(const CurveKind& c, std::size_t count) {
  std::vector<SnapSample> out;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = c.param_end() * static_cast<double>(i) / static_cast<double>(count - 1);
    out.push_back({t, c.point_at(t)});
  }
  return out;
}

// The sample nearest p, the first on ties.
std::size_t split_nearest(const std::vector<SnapSample>& samples, const Vec3& p) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Vec3 d = sub(samples[i].point, p), e = sub(samples[best].point, p);
    if (dot(d, d) < dot(e, e)) best = i;
  }
  return best;
}

}  // namespace

TEST(CurveSplitSample, NearestParameterOnCircles) {
  const double radius = 1.7;
  // A full circle (closed) and a 300-degree arc (open), both by arc length.
  const ArcCurve circle({0.2, -0.1, 0.5}, {1, 0, 0}, {0, 1, 0}, radius, 0.0, 2 * SPLIT_PI);
  const ArcCurve arc({0.2, -0.1, 0.5}, {1, 0, 0}, {0, 1, 0}, radius, 0.0, 5 * SPLIT_PI / 3);
  const auto toward = [&](double angle, double scale) {
    return add(circle.center, Vec3{scale * radius * std::cos(angle), scale * radius * std::sin(angle), 0.3});
  };
  struct Case {
    const char* what;
    const ArcCurve* curve;
    double angle;     // of the target, seen from the centre
    int nearest;      // -1: the sample found nearest; else the index handed in
    double expected;  // the answer as an angle
  };
  const Case cases[] = {
      {"between samples", &circle, 0.3, -1, 0.3},
      {"on a sample", &circle, 2 * SPLIT_PI * 5 / 16, -1, 2 * SPLIT_PI * 5 / 16},
      {"just before the seam, first sample nearest", &circle, -0.05, -1, 2 * SPLIT_PI - 0.05},
      {"just after the seam, last sample handed in", &circle, 0.05, 16, 0.05},
      {"just after the seam, first sample nearest", &circle, 0.05, -1, 0.05},
      {"before the start of an open arc", &arc, -0.05, -1, 0.0},
      {"past the end of an open arc", &arc, 5 * SPLIT_PI / 3 + 0.05, -1, 5 * SPLIT_PI / 3},
      {"inside an open arc", &arc, 4.0, -1, 4.0},
  };
  for (const Case& c : cases) {
    const std::vector<SnapSample> samples = split_even_samples(*c.curve, 17);
    const Vec3 target = toward(c.angle, 1.4);
    const std::size_t nearest = c.nearest < 0 ? split_nearest(samples, target) : static_cast<std::size_t>(c.nearest);
    EXPECT_NEAR(curve::split_sample(*c.curve, samples, nearest, target), radius * c.expected, 1e-12 * radius) << c.what;
  }
}

TEST(CurveSplitSample, FootOnAClosedPolygonAcrossItsSeam) {
  // A closed unit square from (0, 0) round to (0, 0); samples at the corners and
  // midpoints. A point beside the last side, near the seam, has its foot there.
  const CurvePolyline square = tessark::testing::polyline_through({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}});
  const std::vector<SnapSample> samples = split_even_samples(square, 9);
  struct Case {
    Vec3 target;
    double expected;
  };
  const Case cases[] = {
      {{-0.2, 0.1, 0.0}, 3.9},   // beside the closing side, the first sample nearest
      {{0.1, -0.2, 0.0}, 0.1},   // beside the first side
      {{0.6, 0.3, 0.0}, 0.6},    // inside, nearest the first side
      {{1.3, 0.75, 0.5}, 1.75},  // off the plane, beside the second side
  };
  for (const Case& c : cases)
    EXPECT_NEAR(curve::split_sample(square, samples, split_nearest(samples, c.target), c.target), c.expected, 1e-14)
        << c.target[0] << " " << c.target[1];
}

TEST(CurveSplitSample, RefusesAnIndexPastTheSamples) {
  const CurvePolyline line = tessark::testing::polyline_through({{0, 0, 0}, {1, 0, 0}});
  const std::vector<SnapSample> samples = split_even_samples(line, 3);
  EXPECT_THROW(curve::split_sample(line, samples, 3, {0, 0, 0}), quellon::InternalError);
  EXPECT_THROW(curve::split_sample(line, {}, 0, {0, 0, 0}), quellon::InternalError);
}
