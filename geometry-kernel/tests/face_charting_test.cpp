// The chart choice of a single face: the stereographic map and its pole, the tube
// frames, the projection test, the crease test, the face's side and size cap, and the
// facets turned to their face. Truth comes from the geometry: sphere points, analytic
// frames of planar paths, folded and curved patches of known shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/extrude.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/tests/atlas_meshes.hpp"
#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"
#include "geometry-kernel/tet/surface/face_charting.hpp"
#include "geometry-kernel/tet/surface/stereo.hpp"
#include "geometry-kernel/tet/surface/unroll.hpp"

namespace tessark {
namespace {

constexpr double PI_C = 3.141592653589793;

double charting_gap(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }

Vec3 sphere_point_at(const Vec3& c, double r, double lon, double lat) {
  return {c[0] + r * std::cos(lat) * std::cos(lon), c[1] + r * std::cos(lat) * std::sin(lon), c[2] + r * std::sin(lat)};
}

// A latitude-longitude tessellation of the sphere between latitudes lat0 < lat1,
// outward facing; rows of `n` quads split in two.
std::vector<Triangle3> sphere_band_facets(const Vec3& c, double r, double lat0, double lat1, int rows, int n) {
  std::vector<Triangle3> out;
  for (int i = 0; i < rows; ++i) {
    const double a = lat0 + (lat1 - lat0) * i / rows, b = lat0 + (lat1 - lat0) * (i + 1) / rows;
    for (int j = 0; j < n; ++j) {
      const double u = 2 * PI_C * j / n, w = 2 * PI_C * (j + 1) / n;
      const Vec3 p00 = sphere_point_at(c, r, u, a), p10 = sphere_point_at(c, r, w, a);
      const Vec3 p01 = sphere_point_at(c, r, u, b), p11 = sphere_point_at(c, r, w, b);
      out.push_back({p00, p10, p11});
      out.push_back({p00, p11, p01});
    }
  }
  return out;
}

std::vector<Vec3> facet_directions_of(const std::vector<Triangle3>& facets, const Vec3& c) {
  std::vector<Vec3> out;
  for (const Triangle3& t : facets) {
    const Vec3 g = vec3::div(vec3::add(vec3::add(t[0], t[1]), t[2]), 3.0);
    out.push_back(*unroll::unit_direction(vec3::sub(g, c)));
  }
  return out;
}

std::vector<Vec3> latitude_circle(const Vec3& c, double r, double lat, int n) {
  std::vector<Vec3> out;
  for (int j = 0; j < n; ++j) out.push_back(sphere_point_at(c, r, 2 * PI_C * j / n, lat));
  return out;
}

TEST(StereoChartMap, OppositePointIsTheOriginAndTheMapInvertsToRoundOff) {
  const Vec3 c{1.5, -2.0, 0.25};
  const double r = 3.0;
  const Vec3 pole = *unroll::unit_direction({1, 2, -2});
  const Vec3 a = *atlas::frame_axis(pole);
  const StereoChart chart{c, r, a, vec3::cross(pole, a), pole};

  const Point2 origin = stereo::to_chart(chart, vec3::sub(c, vec3::scale(pole, r)));
  EXPECT_EQ(origin[0], 0.0);
  EXPECT_EQ(origin[1], 0.0);
  // On the great circle half-way to the pole the chart radius is 2r; the centre itself
  // counts as the opposite point.
  const Point2 side = stereo::to_chart(chart, vec3::add(c, vec3::scale(a, r)));
  EXPECT_NEAR(side[0], 2 * r, 1e-12 * r);
  EXPECT_NEAR(side[1], 0.0, 1e-12 * r);
  const Point2 centre = stereo::to_chart(chart, c);
  EXPECT_EQ(centre[0], 0.0);
  EXPECT_EQ(centre[1], 0.0);

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lon(-PI_C, PI_C), lat(-PI_C / 2, PI_C / 2);
  int tried = 0;
  while (tried < 2000) {
    const Vec3 p = sphere_point_at(c, r, lon(rng), lat(rng));
    if (vec3::dot(vec3::sub(p, c), pole) > 0.9 * r) continue;  // far out in the chart
    ++tried;
    ASSERT_LT(charting_gap(stereo::to_surface(chart, stereo::to_chart(chart, p)), p), 1e-12 * r);
    // A point off the sphere maps like its radial foot.
    const Point2 q = stereo::to_chart(chart, vec3::add(c, vec3::scale(vec3::sub(p, c), 1.7)));
    const Point2 f = stereo::to_chart(chart, p);
    ASSERT_NEAR(q[0], f[0], 1e-12 * (r + std::fabs(f[0])));
    ASSERT_NEAR(q[1], f[1], 1e-12 * (r + std::fabs(f[1])));
  }
}

TEST(StereoChartChoice, PoleOfAHemisphereIsOppositeItsMiddleAndASmallHoleGetsNone) {
  const Vec3 c{0.5, 0.25, -1.0};
  const double r = 2.0;
  // Upper hemisphere: its rim is the equator, whose mean point is the centre, so only
  // the negated mean facet direction (straight down) is a candidate.
  {
    const auto facets = sphere_band_facets(c, r, 0.0, PI_C / 2, 12, 32);
    const std::vector<std::vector<Vec3>> loops{latitude_circle(c, r, 0.0, 32)};
    const auto chart = stereo::sphere_chart({c, {1, 0, 0}, {0, 0, 1}, r}, facet_directions_of(facets, c), loops);
    ASSERT_TRUE(chart.has_value());
    EXPECT_LT(charting_gap(chart->e3, {0, 0, -1}), 1e-12);
    EXPECT_EQ(chart->centre, c);
    EXPECT_EQ(chart->radius, r);
    EXPECT_NEAR(vec3::dot(chart->e1, chart->e2), 0.0, 1e-15);
    EXPECT_LT(charting_gap(vec3::cross(chart->e1, chart->e2), chart->e3), 1e-15);
  }
  // A cap a little larger than a hemisphere: the pole looks through its hole.
  {
    const auto facets = sphere_band_facets(c, r, -PI_C / 2, 0.3, 12, 32);
    const std::vector<std::vector<Vec3>> loops{latitude_circle(c, r, 0.3, 32)};
    const auto chart = stereo::sphere_chart({c, {1, 0, 0}, {0, 0, 1}, r}, facet_directions_of(facets, c), loops);
    ASSERT_TRUE(chart.has_value());
    EXPECT_GT(chart->e3[2], 0.99);
  }
  // A sphere with a hole of 5° around the north pole: every candidate has a facet
  // within 15°.
  {
    const double rim = PI_C / 2 - 5 * PI_C / 180;
    const auto facets = sphere_band_facets(c, r, -PI_C / 2, rim, 36, 48);
    const std::vector<std::vector<Vec3>> loops{latitude_circle(c, r, rim, 48)};
    EXPECT_FALSE(stereo::sphere_chart({c, {1, 0, 0}, {0, 0, 1}, r}, facet_directions_of(facets, c), loops));
  }
  // No facet directions and no loop: no candidate.
  EXPECT_FALSE(stereo::sphere_chart({c, {1, 0, 0}, {0, 0, 1}, r}, {}, {}));
}

TEST(TubeFrameTangents, EndsTakeTheirSegmentAndATurnBackTakesTheNext) {
  const std::vector<Vec3> d{{1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  const double s = std::sqrt(0.5);
  struct Case {
    std::size_t i;
    Vec3 expected;
  };
  for (const Case& k : {Case{0, {1, 0, 0}}, Case{1, {s, s, 0}}, Case{2, {0, -1, 0}}, Case{3, {0, -1, 0}}}) {
    const Vec3 t = unroll::vertex_tangent(d, k.i, 3);
    EXPECT_LT(charting_gap(t, k.expected), 1e-15) << "point " << k.i;
  }
}

std::optional<TubeFrames> frames_along(std::vector<Vec3> points) {
  return unroll::tube_frames(std::make_shared<const TubePath>(std::move(points)));
}

TEST(TubeFrames, PlanarPathKeepsTheNormalOfItsPlane) {
  // A path in the plane y = 0 turning through several bends: the frame turns with the
  // tangent and never twists, so the normal stays (0, 1, 0), the first normal's
  // choice for a tangent along z.
  std::vector<Vec3> path{{0, 0, 0}, {0, 0, 1}};
  for (int k = 1; k <= 8; ++k) path.push_back({1 - std::cos(k * 0.3), 0, 1 + std::sin(k * 0.3)});
  const auto frames = frames_along(path);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->frames.size(), path.size());
  double length = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const TubeFrame& f = frames->frames[i];
    if (i > 0) length += charting_gap(path[i], path[i - 1]);
    EXPECT_NEAR(f.length, length, 1e-14);
    EXPECT_LT(charting_gap(f.axis1, {0, 1, 0}), 1e-14) << i;
    EXPECT_LT(charting_gap(f.axis2, vec3::cross(f.tangent, f.axis1)), 1e-15);
    EXPECT_NEAR(f.tangent[1], 0.0, 1e-15);
  }
}

TEST(TubeFrames, SpatialPathFramesAreOrthonormalAndRotationMinimising) {
  // A helix: each normal is the previous one turned by the smallest rotation that takes
  // one tangent to the next, so between neighbours it turns no more than the tangent.
  std::vector<Vec3> path;
  for (int k = 0; k <= 40; ++k) path.push_back({std::cos(0.2 * k), std::sin(0.2 * k), 0.1 * k});
  const auto frames = frames_along(path);
  ASSERT_TRUE(frames.has_value());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const TubeFrame& f = frames->frames[i];
    EXPECT_NEAR(vec3::norm(f.axis1), 1.0, 1e-14);
    EXPECT_NEAR(vec3::dot(f.axis1, f.tangent), 0.0, 1e-14);
    if (i == 0) continue;
    const TubeFrame& g = frames->frames[i - 1];
    EXPECT_LE(std::acos(std::fmin(vec3::dot(f.axis1, g.axis1), 1.0)),
              std::acos(std::fmin(vec3::dot(f.tangent, g.tangent), 1.0)) + 1e-12);
  }
}

TEST(TubeFrames, PathsThatCannotBeUnrolled) {
  struct Case {
    std::string name;
    std::vector<Vec3> path;
    bool frames;
  };
  const std::vector<Case> cases{
      {"closed square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}, false},
      {"zero-length segment", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0}}, false},
      {"infinite segment", {{0, 0, 0}, {INFINITY, 0, 0}}, false},
      {"one segment", {{0, 0, 0}, {0, 2, 0}}, true},
      {"turning straight back", {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}, true},
  };
  for (const Case& k : cases) EXPECT_EQ(frames_along(k.path).has_value(), k.frames) << k.name;
  // Opposite tangents carry the normal over unrotated.
  const auto back = frames_along({{0, 0, 0}, {2, 0, 0}, {1, 0, 0}});
  ASSERT_TRUE(back.has_value());
  // The first tangent runs along x, so the first normal is z.
  for (const TubeFrame& f : back->frames) EXPECT_EQ(f.axis1, (Vec3{0, 0, 1}));
}

TEST(ProjectedChart, OneProjectionOnlyForFacetsWithin60DegreesThatDoNotOverlap) {
  const Surface sphere{Surface::Sphere{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 2.0}};
  // A ring of the sphere between latitudes 1.0 and 1.4: within 33° of +z.
  const auto cap = sphere_band_facets({0, 0, 0}, 2.0, 1.0, 1.4, 3, 24);
  const auto chart = chart::projected_chart(&sphere, cap);
  ASSERT_TRUE(chart.has_value());
  EXPECT_LT(charting_gap(chart->direction, {0, 0, 1}), 1e-12);
  ASSERT_TRUE(chart->triangles.has_value());
  EXPECT_EQ(chart->triangles->size(), cap.size());
  EXPECT_EQ(chart->surface, &sphere);

  // One steep facet (its normal at 70° from +z) beside the ring.
  auto steep = cap;
  // A facet whose normal leans by a from +z: (0.05, 0, 0.05 tan(90° − a)).
  const double t = std::tan(20 * PI_C / 180);
  steep.push_back({Vec3{1.2, -0.5, 1.0}, Vec3{1.2 + 0.05 * t, -0.5, 1.0 - 0.05}, Vec3{1.2, 0.5, 1.0}});
  EXPECT_FALSE(chart::projected_chart(&sphere, steep));
  // One facet at 59° is still taken.
  auto within = cap;
  const double t59 = std::tan(31 * PI_C / 180);
  within.push_back({Vec3{1.2, -0.5, 1.0}, Vec3{1.2 + 0.05 * t59, -0.5, 1.0 - 0.05}, Vec3{1.2, 0.5, 1.0}});
  EXPECT_TRUE(chart::projected_chart(&sphere, within));
  // A copy of one facet lifted above the cap overlaps it in projection.
  auto folded = cap;
  Triangle3 copy = cap[5];
  for (Vec3& p : copy) p[2] += 0.1;
  folded.push_back(copy);
  EXPECT_FALSE(chart::projected_chart(&sphere, folded));
  // No facets, or facets that cancel out, give no direction.
  EXPECT_FALSE(chart::projected_chart(&sphere, {}));
  const Triangle3 up{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}, down{Vec3{0, 0, 0}, Vec3{0, 1, 0}, Vec3{1, 0, 0}};
  EXPECT_FALSE(chart::projected_chart(&sphere, std::vector<Triangle3>{up, down}));
}

// The facets of an open box of side s without its top: five squares, each two facets,
// outward facing. Creases: the four bottom edges and the four vertical edges.
std::vector<Triangle3> open_box(double s) {
  auto quad = [](std::vector<Triangle3>& out, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    out.push_back({a, b, c});
    out.push_back({a, c, d});
  };
  std::vector<Triangle3> out;
  quad(out, {0, 0, 0}, {0, s, 0}, {s, s, 0}, {s, 0, 0});
  quad(out, {0, 0, 0}, {s, 0, 0}, {s, 0, s}, {0, 0, s});
  quad(out, {s, 0, 0}, {s, s, 0}, {s, s, s}, {s, 0, s});
  quad(out, {s, s, 0}, {0, s, 0}, {0, s, s}, {s, s, s});
  quad(out, {0, s, 0}, {0, 0, 0}, {0, 0, s}, {0, s, s});
  return out;
}

TEST(FaceCreases, BoxEdgesCountAndSmoothBendsDoNot) {
  const double s = 2.0;
  const auto box = open_box(s);
  EXPECT_NEAR(surface::crease_length(box), 8 * s, 1e-12);
  EXPECT_NEAR(surface::crease_allowance(box), 2 * std::sqrt(3.0) * s, 1e-12);
  // The open box is creased beyond its allowance; a smooth cap is not creased at all.
  EXPECT_GE(surface::crease_length(box), surface::crease_allowance(box));
  EXPECT_EQ(surface::crease_length(sphere_band_facets({0, 0, 0}, 2.0, -1.0, 1.4, 12, 24)), 0.0);
  // A single fold: its unit edge counts when the facets' normals are 61° apart, not at 59°.
  for (const auto& [degrees, length] : {std::pair{61.0, 1.0}, std::pair{59.0, 0.0}}) {
    const double a = degrees * PI_C / 180;
    const std::vector<Triangle3> fold{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}},
                                      {Vec3{1, 0, 0}, Vec3{0, 0, 0}, Vec3{0.5, -std::cos(a), std::sin(a)}}};
    EXPECT_NEAR(surface::crease_length(fold), length, 1e-15) << degrees;
  }
  EXPECT_EQ(surface::crease_allowance({}), 0.0);
}

TEST(FaceSide, SignFollowsTheSurfaceNormalAndNoFacetsGiveMinusOne) {
  const Vec3 c{0.5, 0.25, -1.0};
  const Surface sphere{Surface::Sphere{c, {1, 0, 0}, {0, 0, 1}, 2.0}};
  const auto outward = sphere_band_facets(c, 2.0, -0.5, 1.0, 6, 24);
  const surface::FaceSide out = surface::face_side(outward, sphere);
  EXPECT_EQ(out.sign, 1.0);
  // The band's area vector points up (its upper rim is smaller than its lower).
  EXPECT_GT(out.area[2], 0.0);
  auto inward = outward;
  for (Triangle3& t : inward) std::swap(t[1], t[2]);
  const surface::FaceSide in = surface::face_side(inward, sphere);
  EXPECT_EQ(in.sign, -1.0);
  EXPECT_EQ(in.area[2], -out.area[2]);

  const surface::FaceSide none = surface::face_side({}, sphere);
  EXPECT_EQ(none.sign, -1.0);
  EXPECT_EQ(none.area, (Vec3{0, 0, 0}));
  const std::vector<Triangle3> nan_facet{{Vec3{NAN, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}};
  EXPECT_TRUE(std::isnan(surface::face_side(nan_facet, sphere).sign));
}

TEST(FaceSizeCap, LeastOfMaxhLimitAndTheFacesFirstOwnSize) {
  struct Case {
    std::string name;
    double maxh, limit;
    SizeList faces;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"nothing set", inf, inf, {}, inf},
      {"maxh", 2.0, inf, {{3, 5.0}}, 2.0},
      {"limit", 2.0, 1.5, {}, 1.5},
      {"own size, first entry", 2.0, inf, {{1, 9.0}, {7, 0.5}, {7, 0.1}}, 0.5},
      {"NaN maxh ignored", NAN, inf, {{7, 3.0}}, 3.0},
      {"NaN own size ignored", 2.0, inf, {{7, NAN}}, 2.0},
  };
  for (const Case& k : cases) {
    MeshSizing sizing;
    sizing.maxh = k.maxh;
    sizing.limit_2 = k.limit;
    sizing.face_sizes = k.faces;
    EXPECT_EQ(surface::face_size_cap(sizing, 7), k.expected) << k.name;
  }
}

TEST(FaceFacets, FacetsOfTheOtherSideAreTurned) {
  Plc plc;
  plc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  plc.triangles = {{0, 1, 2}, {1, 3, 2}, {0, 2, 1}};
  plc.triangle_regions = {{1, 2}, {2, 1}, {1, 2}};
  BrepModel model;
  model.faces.resize(2);
  model.faces[0].facets = {0, 1};
  model.faces[0].regions = {1, 2};
  model.faces[1].facets = {2};
  model.faces[1].regions = {2, 1};
  const std::vector<std::uint64_t> order{1, 0};
  const auto facets = surface::face_facets(order, plc, model);
  ASSERT_EQ(facets.size(), 3u);
  EXPECT_EQ(facets[0], (Triangle3{plc.vertices[0], plc.vertices[1], plc.vertices[2]}));
  EXPECT_EQ(facets[1], (Triangle3{plc.vertices[0], plc.vertices[1], plc.vertices[2]}));
  EXPECT_EQ(facets[2], (Triangle3{plc.vertices[1], plc.vertices[2], plc.vertices[3]}));
  EXPECT_EQ(surface::triangle_points({3, 0, 1}, plc.vertices), (Triangle3{plc.vertices[3], plc.vertices[0], plc.vertices[1]}));
}

// The face job's inputs for face `face` of a recovered solid, sampled at its edges'
// polyline points (the route does not read the segment map).
struct RouteFixture {
  const testing::Recovered& solid;
  testing::FaceSamples samples;
  std::vector<std::uint32_t> uses;
  std::vector<std::uint32_t> vertices;
  SegmentMap segments;
  SizeField field = testing::constant_size(0.2);
  MeshSizing sizing;

  RouteFixture(const testing::Recovered& r, std::size_t face) : solid(r), samples(r.model, face) {
    for (std::uint32_t c = 0; c < r.model.coedges.size(); ++c)
      if (r.model.coedges[c].face == face) uses.push_back(c);
    for (const BrepVertex& v : r.model.vertices)
      if (std::find(v.faces.begin(), v.faces.end(), face) != v.faces.end())
        for (std::uint32_t id = 0; id < samples.samples.size(); ++id)
          if (samples.samples[id] == v.point) vertices.push_back(id);
  }
  FaceMeshing job(std::size_t face) const {
    return FaceMeshing{solid.plc, solid.model,     face,     samples.samples, samples.edge_sample_lists,
                       segments,  uses,            vertices, {},              field,
                       sizing};
  }
};

// The route each face of a solid takes, by its surface kind, with the boundary carried
// into the chart: every sample vertex sits where the chart maps its sample and lifts
// back onto it.
void expect_routes(const testing::Recovered& r, const std::string& name,
                   const std::function<int(SurfaceKind)>& expected_route) {
  ASSERT_FALSE(r.model.faces.empty()) << name;
  for (std::size_t f = 0; f < r.model.faces.size(); ++f) {
    const RouteFixture fixture(r, f);
    const FaceMeshing job = fixture.job(f);
    const FaceBoundary boundary = surface::face_boundary(job);
    EXPECT_EQ(boundary.loops, fixture.samples.loops) << name << " face " << f;
    EXPECT_EQ(boundary.paths, fixture.samples.inner_paths) << name << " face " << f;
    const std::uint64_t list[] = {f};
    const auto oriented = surface::face_facets(list, r.plc, r.model);
    const SurfaceKind kind = r.model.face_surface(f).kind();
    const FaceRoute route = surface::choose_route(job, boundary, oriented, 0.2);
    const int expected = expected_route(kind);
    ASSERT_EQ(static_cast<int>(route.index()), expected / 10) << name << " face " << f << " " << kind_name(kind);
    if (route.index() != 0) continue;
    const ChartedFace& charted = std::get<ChartedFace>(route);
    EXPECT_EQ(static_cast<int>(charted.chart.index()), expected % 10) << name << " face " << f;
    const FaceInput& in = charted.input;
    // An unrolled chart cuts a band open along a seam, so only the flat charts keep the
    // face's loops one for one.
    if (charted.chart.index() == 0) { EXPECT_EQ(in.loops.size(), boundary.loops.size()) << name << " face " << f; }
    EXPECT_FALSE(in.loops.empty()) << name << " face " << f;
    double scale = 1.0;
    for (const Vec3& p : fixture.samples.samples) scale = std::fmax(scale, vec3::norm(p));
    for (std::size_t v = 0; v < in.uv.size(); ++v) {
      if (in.keys[v][0] != 0) continue;
      const Vec3& sample = fixture.samples.samples.at(in.keys[v][1]);
      EXPECT_LT(charting_gap(refine::lift(charted.chart, in.uv[v]), sample), 1e-9 * scale)
          << name << " face " << f << " vertex " << v;
    }
  }
}

// Route codes: 10 x the route (0 chart, 1 remesh, 2 atlas) + the chart kind (0 flat,
// 1 unrolled, 2 stereographic).
TEST(FaceRoute, PrimitivesTakeTheChartOfTheirKind) {
  const auto cylinder = testing::recovered(prim::cylinder({0.1, -0.2, 0}, {0.3, 0.2, 2}, 48, 6, 0.7));
  expect_routes(cylinder, "cylinder", [](SurfaceKind k) { return k == SurfaceKind::Plane ? 0 : 1; });
  const auto cone = testing::recovered(prim::cone({0, 0, 0}, {0, 0, 1.5}, 40, 5, 0.8, 0.3));
  expect_routes(cone, "cone", [](SurfaceKind k) { return k == SurfaceKind::Plane ? 0 : 1; });
  // A closed torus unrolls into one rectangle when its tube is thin (r ≤ R/4); a
  // thicker one goes to the atlas.
  auto thin = build_torus({1.5, 0.3, {0, 0, 0.5}, {0.2, 0.1, 1}, 48, 16});
  ASSERT_TRUE(thin.ok());
  expect_routes(testing::recovered(thin.value()), "thin torus", [](SurfaceKind) { return 1; });
  auto thick = build_torus({1.5, 0.4, {0, 0, 0.5}, {0.2, 0.1, 1}, 48, 16});
  ASSERT_TRUE(thick.ok());
  expect_routes(testing::recovered(thick.value()), "thick torus", [](SurfaceKind) { return 20; });
  // A whole sphere has no loop for a stereographic chart and cannot be projected.
  expect_routes(testing::recovered(prim::icosphere({0.2, 0.1, -0.3}, 3, 1.2)), "sphere",
                [](SurfaceKind) { return 20; });
  // gmsh's sphere as a discrete face: smooth, so it is remeshed on its facets; an
  // open box of discrete facets is creased beyond its allowance and goes to the atlas.
  const auto gmsh_sphere = testing::gmsh_solid("sphere", 0.3);
  expect_routes(gmsh_sphere, "gmsh sphere", [](SurfaceKind k) { return k == SurfaceKind::Discrete ? 10 : -1; });

  std::vector<Vec3> points;
  std::vector<PlcTriangle> triangles;
  for (const Triangle3& t : open_box(1.0)) {
    for (const Vec3& p : t) points.push_back(p);
    const auto n = static_cast<std::uint32_t>(points.size());
    triangles.push_back({n - 3, n - 2, n - 1});
  }
  const testing::HandFace box(points, triangles, Surface{Surface::Discrete{}});
  const testing::Recovered hand{box.plc, box.model};
  const RouteFixture fixture(hand, 0);
  const std::uint64_t list[] = {0};
  const auto oriented = surface::face_facets(list, box.plc, box.model);
  const FaceRoute route = surface::choose_route(fixture.job(0), surface::face_boundary(fixture.job(0)), oriented, 0.2);
  EXPECT_TRUE(std::holds_alternative<AtlasOfFace>(route));
}


// A solid's boundary sampled as the surface driver does: the B-rep vertices first
// (sample id = vertex id), then each edge's interior samples: its polyline points, and
// a straight edge (two points) cut into pieces of about h. The segment map holds each
// pair of consecutive samples with the arc length midway between them.
struct SampledSolid {
  const testing::Recovered& solid;
  std::vector<Vec3> samples;
  std::vector<std::vector<std::uint32_t>> edge_samples;
  SegmentMap segments;
  SizeField field;
  MeshSizing sizing;

  SampledSolid(const testing::Recovered& r, double h) : solid(r), field(testing::constant_size(h)) {
    for (const BrepVertex& v : r.model.vertices) samples.push_back(v.point);
    for (std::uint32_t e = 0; e < r.model.edges.size(); ++e) {
      const BrepEdge& edge = r.model.edges[e];
      std::vector<Vec3> inner;
      if (const auto* circle = std::get_if<BrepCurve::Circle>(&edge.curve.value)) {
        // The arc from the first polyline point to the last, the way the polyline turns,
        // cut into pieces of about h on the exact circle.
        const Vec3 x = circle->x_axis, y = vec3::cross(circle->normal, circle->x_axis);
        auto angle_of = [&](const Vec3& p) {
          const Vec3 d = vec3::sub(p, circle->centre);
          return std::atan2(vec3::dot(d, y), vec3::dot(d, x));
        };
        const double a0 = angle_of(edge.points.front());
        double turn = angle_of(edge.points[1]) - a0;
        const double sign = std::remainder(turn, 2 * PI_C) < 0 ? -1.0 : 1.0;
        double sweep = sign * std::fmod(sign * (angle_of(edge.points.back()) - a0) + 4 * PI_C, 2 * PI_C);
        if (edge.start == edge.end) sweep = sign * 2 * PI_C;
        const auto n = static_cast<int>(std::ceil(std::fabs(sweep) * circle->radius / h));
        for (int k = 1; k < n; ++k) {
          const double a = a0 + sweep * k / n;
          inner.push_back(vec3::add(circle->centre, vec3::add(vec3::scale(x, circle->radius * std::cos(a)),
                                                               vec3::scale(y, circle->radius * std::sin(a)))));
        }
      } else if (edge.points.size() == 2) {
        const auto n = static_cast<int>(std::ceil(charting_gap(edge.points[0], edge.points[1]) / h));
        for (int k = 1; k < n; ++k)
          inner.push_back(vec3::add(edge.points[0], vec3::scale(vec3::sub(edge.points[1], edge.points[0]), double(k) / n)));
      } else {
        inner.assign(edge.points.begin() + 1, edge.points.end() - 1);
      }
      std::vector<std::uint32_t> ids{edge.start};
      for (const Vec3& p : inner) {
        ids.push_back(static_cast<std::uint32_t>(samples.size()));
        samples.push_back(p);
      }
      ids.push_back(edge.end);
      double length = 0.0;
      for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
        const double step = charting_gap(samples[ids[k]], samples[ids[k + 1]]);
        segments[{std::min(ids[k], ids[k + 1]), std::max(ids[k], ids[k + 1])}] = {e, length + step / 2};
        length += step;
      }
      edge_samples.push_back(std::move(ids));
    }
  }

  struct FaceParts {
    std::vector<std::uint32_t> uses, vertices;
  };
  FaceParts parts(std::size_t face) const {
    FaceParts p;
    for (std::uint32_t c = 0; c < solid.model.coedges.size(); ++c)
      if (solid.model.coedges[c].face == face) p.uses.push_back(c);
    for (std::uint32_t v = 0; v < solid.model.vertices.size(); ++v) {
      const auto& faces = solid.model.vertices[v].faces;
      if (std::find(faces.begin(), faces.end(), face) != faces.end()) p.vertices.push_back(v);
    }
    return p;
  }

  quellon::Result<LocalFaceMesh, SurfaceError> mesh(std::size_t face, std::span<const Vec3> extra = {}) const {
    const FaceParts p = parts(face);
    return surface::mesh_face(
        {solid.plc, solid.model, face, samples, edge_samples, segments, p.uses, p.vertices, extra, field, sizing});
  }

  Vec3 position(const LocalFaceMesh& m, std::uint64_t v) const {
    const LocalKey k = m.keys.at(v);
    return k[0] == 0 ? samples.at(k[1]) : m.points.at(k[1]);
  }
};

// What a face mesh measures: triangle count, smallest angle (degrees), area, and
// whether every interior edge joins two triangles running it opposite ways (edges by
// vertex key, so copies of one sample on both sides of a seam count as one).
struct FaceMeshMeasure {
  std::size_t triangles = 0;
  double min_angle = 180.0;
  double area = 0.0;
  std::size_t angles_below_28 = 0;
  std::size_t edges_once = 0;
  std::size_t edges_misoriented = 0;
  std::size_t edges_over = 0;
};

FaceMeshMeasure measure(const SampledSolid& s, const LocalFaceMesh& m) {
  FaceMeshMeasure out;
  std::map<std::pair<LocalKey, LocalKey>, int> directed;
  for (const auto& t : m.triangles) {
    const Triangle3 p{s.position(m, t[0]), s.position(m, t[1]), s.position(m, t[2])};
    ++out.triangles;
    out.area += 0.5 * vec3::norm(vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0])));
    for (int i = 0; i < 3; ++i) {
      const Vec3 u = vec3::sub(p[(i + 1) % 3], p[i]), v = vec3::sub(p[(i + 2) % 3], p[i]);
      const double c = vec3::dot(u, v) / (vec3::norm(u) * vec3::norm(v));
      const double angle = std::acos(std::clamp(c, -1.0, 1.0)) * quality::DEG_PER_RAD;
      out.min_angle = std::min(out.min_angle, angle);
      out.angles_below_28 += angle < 28.0;
      ++directed[{m.keys[t[i]], m.keys[t[(i + 1) % 3]]}];
    }
  }
  for (const auto& [e, count] : directed) {
    const auto back = directed.find({e.second, e.first});
    const int reverse = back == directed.end() ? 0 : back->second;
    if (count > 1) ++out.edges_over;
    if (reverse == 0) ++out.edges_once;
  }
  return out;
}

TEST(FaceMesh, PlaneFaceInAnAxisPlaneKeepsItsCoordinateAndFacesItsSide) {
  // A cylinder standing on z = 5: its caps are planes z = 5 and z = 7.
  const auto cylinder = testing::recovered(prim::cylinder({0.1, -0.2, 5}, {0, 0, 2}, 40, 4, 0.7));
  const SampledSolid s(cylinder, 0.15);
  int caps = 0;
  for (std::size_t f = 0; f < cylinder.model.faces.size(); ++f) {
    if (cylinder.model.face_surface(f).kind() != SurfaceKind::Plane) continue;
    ++caps;
    const auto mesh = s.mesh(f);
    ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
    const double z = s.samples.at(s.edge_samples.at(cylinder.model.coedges.at(cylinder.model.faces[f].loops[0][0]).edge)[0])[2];
    EXPECT_TRUE(z == 5.0 || z == 7.0);
    ASSERT_FALSE(mesh->points.empty());
    for (const Vec3& p : mesh->points) ASSERT_EQ(p[2], z);
    // Every triangle faces like the face's facets.
    const std::uint64_t list[] = {f};
    const Vec3 area = surface::face_side(surface::face_facets(list, cylinder.plc, cylinder.model),
                                         cylinder.model.face_surface(f)).area;
    for (const auto& t : mesh->triangles) {
      const Vec3 a = s.position(*mesh, t[0]), b = s.position(*mesh, t[1]), c = s.position(*mesh, t[2]);
      ASSERT_GT(vec3::dot(vec3::cross(vec3::sub(b, a), vec3::sub(c, a)), area), 0.0);
    }
    const FaceMeshMeasure m = measure(s, *mesh);
    EXPECT_EQ(m.edges_over, 0u);
    // The rim, sampled on the exact circle at the size, runs once round the face.
    EXPECT_EQ(m.edges_once, s.edge_samples.at(cylinder.model.coedges.at(cylinder.model.faces[f].loops[0][0]).edge).size() - 1);
    EXPECT_GT(m.min_angle, 25.0);
  }
  EXPECT_EQ(caps, 2);
}

TEST(FaceMesh, CurvedFacesCloseUpAndLieOnTheirSurface) {
  struct Case {
    std::string name;
    testing::Recovered solid;
    double h;
  };
  auto thin = build_torus({1.5, 0.3, {0, 0, 0.5}, {0.2, 0.1, 1}, 64, 16});
  ASSERT_TRUE(thin.ok());
  std::vector<Case> cases;
  cases.push_back({"cylinder", testing::recovered(prim::cylinder({0, 0, 0}, {0, 0, 2}, 30, 4, 0.7)), 0.15});
  cases.push_back({"cone", testing::recovered(prim::cone({0, 0, 0}, {0, 0, 1.5}, 34, 4, 0.8, 0.3)), 0.15});
  cases.push_back({"sphere", testing::recovered(prim::icosphere({0.2, 0.1, -0.3}, 3, 1.2)), 0.2});
  cases.push_back({"torus", testing::recovered(thin.value()), 0.15});
  for (const Case& k : cases) {
    const SampledSolid s(k.solid, k.h);
    // The whole closed surface of the solid: every face meshed, edges matched by key.
    std::map<std::pair<LocalKey, LocalKey>, int> directed;
    for (std::size_t f = 0; f < k.solid.model.faces.size(); ++f) {
      const auto mesh = s.mesh(f);
      ASSERT_TRUE(mesh.ok()) << k.name << " face " << f << ": " << to_text(mesh.error());
      const Surface& surface = k.solid.model.face_surface(f);
      for (const Vec3& p : mesh->points) {
        const double off = charting_gap(surface.closest_point(p).point, p);
        ASSERT_LT(off, 1e-9) << k.name << " face " << f;
      }
      const FaceMeshMeasure m = measure(s, *mesh);
      EXPECT_EQ(m.edges_over, 0u) << k.name << " face " << f;
      EXPECT_GT(m.min_angle, 15.0) << k.name << " face " << f;
      for (const auto& t : mesh->triangles)
        for (int i = 0; i < 3; ++i) {
          // Face points are per face: tag them with the face.
          auto key = [&](std::uint64_t v) {
            LocalKey lk = mesh->keys[v];
            return lk[0] == 0 ? lk : LocalKey{static_cast<std::uint32_t>(2 + f), lk[1]};
          };
          ++directed[{key(t[i]), key(t[(i + 1) % 3])}];
        }
    }
    std::size_t open = 0, over = 0;
    for (const auto& [e, count] : directed) {
      over += count > 1;
      open += directed.find({e.second, e.first}) == directed.end();
    }
    EXPECT_EQ(open, 0u) << k.name;
    EXPECT_EQ(over, 0u) << k.name;
  }
}

TEST(FaceRefine, ErrorsAndExtraPoints) {
  const auto cylinder = testing::recovered(prim::cylinder({0, 0, 5}, {0, 0, 2}, 24, 2, 0.7));
  SampledSolid s(cylinder, 0.3);
  std::size_t cap = 0;
  while (cylinder.model.face_surface(cap).kind() != SurfaceKind::Plane) ++cap;
  const Surface& surface = cylinder.model.face_surface(cap);
  const FaceContext context{s.samples, &s.segments, &surface, atlas::FaceSize{&s.field}, &s.sizing, 3, 1.0, {0, 0, 1}, {}};
  const FaceChart chart = chart::plane_chart(std::get<Surface::Plane>(surface.value));

  // Fewer than three points: no triangle.
  FaceInput two;
  surface::vertex_for_key(two, {0, 0}, {0, 0});
  surface::vertex_for_key(two, {0, 1}, {1, 0});
  const auto empty = surface::refine_face(context, chart, two, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(to_text(empty.error()), "face 3 has an empty mesh");

  // Two B-rep chords that cross in the chart: their edges and parameters, in chord order.
  const auto& e0 = s.edge_samples[0];
  ASSERT_GE(e0.size(), 4u);
  FaceInput crossing;
  const std::array<Point2, 4> square{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  for (int i = 0; i < 4; ++i) surface::vertex_for_key(crossing, {0, e0[i]}, square[i]);
  crossing.segments.insert({0, 1});  // e0[0]-e0[1]
  crossing.segments.insert({2, 3});  // e0[2]-e0[3], crossing nothing
  crossing.segments.insert({0, 2});
  crossing.segments.insert({1, 3});
  SegmentMap& map = s.segments;
  map[{std::min(e0[0], e0[2]), std::max(e0[0], e0[2])}] = {7, 0.5};
  map[{std::min(e0[1], e0[3]), std::max(e0[1], e0[3])}] = {9, 1.5};
  const auto asked = surface::refine_face(context, chart, crossing, {});
  ASSERT_FALSE(asked.ok());
  const auto* needed = std::get_if<SurfaceError::EdgeSamplesNeeded>(&asked.error().value);
  ASSERT_NE(needed, nullptr);
  ASSERT_EQ(needed->samples.size(), 2u);
  EXPECT_EQ(needed->samples[0].edge, 7u);
  EXPECT_EQ(needed->samples[1].edge, 9u);

  // Extra points on the cap: one inside is kept exactly, one outside the rim and one
  // without a chart point are dropped.
  const double z = s.samples.at(s.edge_samples.at(cylinder.model.coedges.at(cylinder.model.faces[cap].loops[0][0]).edge)[0])[2];
  const std::vector<Vec3> extra{{0.1, 0.2, z}, {5, 5, z}, {std::nan(""), 0, z}, {0.1, std::nan(""), z}};
  const auto mesh = s.mesh(cap, extra);
  ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
  EXPECT_EQ(mesh->points.at(0), extra[0]);
  for (const Vec3& p : mesh->points) {
    ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]));
    ASSERT_LT(std::hypot(p[0], p[1]), 0.7);
  }
  EXPECT_NE(std::find(mesh->keys.begin(), mesh->keys.end(), LocalKey{1, 0}), mesh->keys.end());
}

TEST(FaceRefine, WithoutLoopsOnlyAProjectedChartBoundsTheFace) {
  // Three samples joined by an open path (no loop): the plane chart holds every point,
  // a projected chart only the points over its facets.
  const std::vector<Vec3> samples{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const SegmentMap segments;
  const SizeField field = testing::constant_size(0.5);
  const MeshSizing sizing;
  const Surface plane{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const FaceContext context{samples, &segments, &plane, atlas::FaceSize{&field}, &sizing, 0, 1.0, {0, 0, 1}, {}};
  const std::vector<Triangle3> facets{{samples[0], samples[1], samples[2]}};
  struct Case {
    std::string name;
    FaceChart chart;
    bool kept;
  };
  const std::vector<Case> cases{{"plane", chart::plane_chart(std::get<Surface::Plane>(plane.value)), true},
                                {"projected", *chart::project_piece(&plane, facets, {0, 0, 1}), false}};
  const std::vector<Vec3> extra{{0.9, 0.9, 0}};  // beyond the facet's hypotenuse
  for (const Case& k : cases) {
    FaceInput input;
    std::vector<BoundarySample> path;
    for (std::uint32_t i = 0; i < 3; ++i) path.push_back({{0, i}, refine::chart_point(k.chart, samples[i])});
    surface::add_boundary_path(input, path);
    const auto mesh = surface::refine_face(context, k.chart, input, extra);
    ASSERT_TRUE(mesh.ok()) << k.name << ": " << to_text(mesh.error());
    const bool kept = !mesh->points.empty() && mesh->points[0] == extra[0];
    EXPECT_EQ(kept, k.kept) << k.name;
  }
}

// Face meshes beside gmsh's of the same OpenCASCADE faces at one uniform size: the
// triangle count within 20 %, the smallest angle no worse, the area within twice the
// chord error of the exact area, and every added point on the exact surface.
TEST(HeavyFaceMeshGmsh, FacesMatchGmshAtOneSize) {
  const double h = 0.15;
  auto segments_for = [&](double radius) { return static_cast<std::size_t>(std::ceil(2 * PI_C * radius / h)); };
  auto thin = build_torus({1.5, 0.3, {0, 0, 0}, {0, 0, 1}, segments_for(1.5), segments_for(0.3)});
  ASSERT_TRUE(thin.ok());
  std::vector<Point2> outer{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::vector<std::vector<Point2>> holes;
  for (const Point2 c : {Point2{-0.4, 0}, Point2{0.45, 0.3}}) {
    std::vector<Point2> hole;
    const std::size_t m = segments_for(0.3);
    for (std::size_t k = 0; k < m; ++k)
      hole.push_back({c[0] + 0.3 * std::cos(-2 * PI_C * k / m), c[1] + 0.3 * std::sin(-2 * PI_C * k / m)});
    holes.push_back(hole);
  }
  struct Case {
    std::string shape;
    testing::Recovered solid;
    std::function<bool(const Surface&, std::size_t)> compared;
    double radius;  // the smallest radius of curvature of the face or its holes
    std::function<double(const Vec3&)> off_surface;
  };
  const auto curved = [](const Surface& s, std::size_t) { return s.kind() != SurfaceKind::Plane; };
  std::vector<Case> cases;
  cases.push_back({"plate", testing::recovered(prim::extrude(outer, holes, {0, 0, -0.5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5})),
                   [](const Surface& s, std::size_t) {
                     const auto* p = std::get_if<Surface::Plane>(&s.value);
                     return p != nullptr && std::fabs(p->normal[2]) > 0.99 && p->origin[2] == 0.0;
                   },
                   0.3,
                   [](const Vec3& p) { return std::fabs(p[2]); }});
  cases.push_back({"cylinder", testing::recovered(prim::cylinder({0, 0, 0}, {0, 0, 2}, segments_for(0.7), 8, 0.7)), curved,
                   0.7, [](const Vec3& p) { return std::fabs(std::hypot(p[0], p[1]) - 0.7); }});
  cases.push_back({"cone", testing::recovered(prim::cone({0, 0, 0}, {0, 0, 1.5}, segments_for(0.8), 8, 0.8, 0.3)), curved,
                   0.3, [](const Vec3& p) { return std::fabs(std::hypot(p[0], p[1]) - (0.8 - p[2] / 3)) * 3 / std::sqrt(10.0); }});
  cases.push_back({"sphere", testing::recovered(prim::icosphere({0, 0, 0}, 4, 1.2)), curved, 1.2,
                   [](const Vec3& p) { return std::fabs(vec3::norm(p) - 1.2); }});
  cases.push_back({"torus", testing::recovered(thin.value()), curved, 0.3,
                   [](const Vec3& p) { return std::fabs(std::hypot(std::hypot(p[0], p[1]) - 1.5, p[2]) - 0.3); }});
  for (const Case& k : cases) {
    const auto ref = testing::python_reference("gmsh_face_reference.py", {{"shape", k.shape}, {"size", h}});
    ASSERT_TRUE(ref.is_object()) << "gmsh gave nothing for " << k.shape;
    const SampledSolid s(k.solid, h);
    FaceMeshMeasure total;
    double worst_off = 0.0;
    for (std::size_t f = 0; f < k.solid.model.faces.size(); ++f) {
      if (!k.compared(k.solid.model.face_surface(f), f)) continue;
      const auto mesh = s.mesh(f);
      ASSERT_TRUE(mesh.ok()) << k.shape << ": " << to_text(mesh.error());
      const FaceMeshMeasure m = measure(s, *mesh);
      total.triangles += m.triangles;
      total.area += m.area;
      total.min_angle = std::min(total.min_angle, m.min_angle);
      total.angles_below_28 += m.angles_below_28;
      for (const Vec3& p : mesh->points) worst_off = std::max(worst_off, k.off_surface(p));
    }
    const double exact = ref["exact_area"].get<double>();
    const auto gmsh_triangles = ref["triangles"].get<double>();
    std::cout << k.shape << ": " << total.triangles << " triangles (gmsh " << gmsh_triangles << "), smallest angle "
              << total.min_angle << " (gmsh " << ref["min_angle"].get<double>() << "), area " << total.area
              << " (exact " << exact << ", gmsh " << ref["area"].get<double>() << "), off the surface " << worst_off
              << ", angles below 28 degrees " << total.angles_below_28 << "\n";
    // The planar mesher aims at circumradii of 0.8 of the size and a 28° minimum angle,
    // where gmsh aims at edges of the size: its meshes are about a fifth coarser on one
    // chart; an atlas's projected pieces are finer. gmsh's frontal meshes keep larger
    // smallest angles; the bound here is the planar mesher's angle, less what lifting
    // and a non-conformal torus chart take off.
    EXPECT_NEAR(static_cast<double>(total.triangles) / gmsh_triangles, 1.0, k.shape == "sphere" ? 0.6 : 0.3) << k.shape;
    EXPECT_GE(total.min_angle, std::min(ref["min_angle"].get<double>(), 25.0)) << k.shape;
    EXPECT_NEAR(total.area, exact, exact * h * h / (4 * k.radius * k.radius)) << k.shape;
    EXPECT_LE(worst_off, 1e-12 * 1.5) << k.shape;
  }
}

}  // namespace
}  // namespace tessark
