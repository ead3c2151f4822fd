// The remesher against gmsh: a sphere and a torus tessellated by gmsh are remeshed as
// discrete faces at size h and compared with the facets (area, distance) and with
// gmsh's own remesh of the same tessellation (smallest angle, share below 20°).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"

using namespace tessark;
using namespace tessark::remesh;

namespace {

double area_of(const std::array<Vec3, 3>& t) {
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0])));
}

void check_against_gmsh(const char* shape, double facet_size, double h) {
  const auto ref = tessark::testing::python_reference("gmsh_remesh_reference.py",
                                             {{"shape", shape}, {"facet_size", facet_size}, {"h", h}});
  ASSERT_TRUE(ref.is_object()) << "gmsh reference failed";
  std::vector<std::array<Vec3, 3>> facets;
  for (const auto& f : ref["facets"]) facets.push_back(f.get<std::array<Vec3, 3>>());
  RemeshInput in;
  in.facets = facets;
  const auto r = remesh_face(in, [h](const Vec3&) { return h; }, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  ASSERT_TRUE(r->keys.size() == r->points.size());  // no samples: every key is an own point

  double facet_area = 0, area = 0, smallest = 180;
  std::size_t below = 0;
  for (const auto& f : facets) facet_area += area_of(f);
  for (const auto& t : r->triangles) {
    const std::array<Vec3, 3> p{r->points[t[0]], r->points[t[1]], r->points[t[2]]};
    area += area_of(p);
    for (int i = 0; i < 3; ++i) {
      const Vec3 u = vec3::sub(p[(i + 1) % 3], p[i]), v = vec3::sub(p[(i + 2) % 3], p[i]);
      const double angle = std::acos(std::clamp(vec3::dot(u, v) / (vec3::norm(u) * vec3::norm(v)), -1.0, 1.0)) * quality::DEG_PER_RAD;
      smallest = std::min(smallest, angle);
      below += angle < 20.0;
    }
  }
  const double share = static_cast<double>(below) / (3.0 * static_cast<double>(r->triangles.size()));
  EXPECT_NEAR(area / facet_area, 1.0, 0.005) << shape;
  // Brute force distance of every vertex to the facets.
  double worst = 0;
  for (const Vec3& p : r->points) {
    double best = INFINITY;
    for (const auto& f : facets) best = std::min(best, vec3::norm(vec3::sub(p, geom::closest_point_on_triangle(p, f[0], f[1], f[2]))));
    worst = std::max(worst, best);
  }
  EXPECT_LE(worst, 0.1 * h) << shape;
  EXPECT_GE(smallest, ref["min_angle"].get<double>()) << shape << ": " << r->triangles.size() << " triangles";
  EXPECT_LE(share, ref["share_below_20"].get<double>()) << shape;
}

}  // namespace

TEST(HeavyRemeshGmsh, SphereAndTorusMatchGmshQuality) {
  check_against_gmsh("sphere", 0.05, 0.15);
  check_against_gmsh("torus", 0.05, 0.1);
}
