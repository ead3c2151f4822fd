// Tangent seams of fused solids: a capsule (a cylinder and the spheres on its ends,
// one region) keeps its seams where they are drawn, on every faceting; solids that
// meet tangentially but are not fused, and fused solids that cross, keep the faces the
// assembly gave them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry-kernel/tests/surface_mesher_support.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

struct CapsuleFaces {
  std::uint32_t side = 0, top = 0, bottom = 0;
};

// A capsule of radius r about z from 0 to h: the cylinder first, then the spheres at
// its top and bottom (each one face), all `sections` around, fused when `fused`.
std::shared_ptr<const AssembledModel> capsule(double r, double h, std::uint64_t sections, bool fused,
                                              CapsuleFaces& faces) {
  constexpr double maxh = 0.1;
  auto kernel = std::make_shared<KernelModel>(maxh);
  PrimitiveSpec::Cylinder c;
  c.radius = r;
  c.height = h;
  c.axis = {0, 0, 1};
  c.segments = sections;
  const auto [cylinder, cr] = kernel->add_object(primitive_solid(PrimitiveSpec{c}, maxh), {}, std::nullopt);
  PrimitiveSpec top_sphere = sphere_spec({0, 0, h}, r), bottom_sphere = sphere_spec({0, 0, 0}, r);
  std::get<PrimitiveSpec::Sphere>(top_sphere.value).segments = sections;
  std::get<PrimitiveSpec::Sphere>(bottom_sphere.value).segments = sections;
  const auto [top, tr] = kernel->add_object(primitive_solid(top_sphere, maxh), {}, std::nullopt);
  const auto [bottom, br] = kernel->add_object(primitive_solid(bottom_sphere, maxh), {}, std::nullopt);
  if (fused) {
    const std::vector<std::uint32_t> ids{cylinder, top, bottom};
    EXPECT_TRUE(kernel->fuse(ids).ok());
  }
  // Global faces: the cylinder's side is its face 0; each sphere has one face.
  faces.side = 0;
  faces.top = static_cast<std::uint32_t>(kernel->objects[0].carriers.size());
  faces.bottom = faces.top + static_cast<std::uint32_t>(kernel->objects[1].carriers.size());
  auto brep = kernel->brep();
  EXPECT_TRUE(brep.ok());
  return *brep;
}

double centroid_z(const Plc& plc, std::size_t t) {
  double z = 0;
  for (const std::uint32_t v : plc.triangles[t]) z += plc.vertices[v][2] / 3;
  return z;
}

}  // namespace

TEST(SceneTangentSeams, AFusedCapsuleKeepsItsSeamsWhereDrawn) {
  // Coarse and finer cylinders, two radii: the triangles between the seams belong to
  // the side, those beyond them to the spheres; before, the spheres' pieces reached
  // some 4 cm below a seam of a capsule of radius 0.5.
  for (const double r : {0.5, 0.3}) {
    for (const std::uint64_t sections : {24, 64}) {
      SCOPED_TRACE(::testing::Message() << "r " << r << " sections " << sections);
      CapsuleFaces f;
      const auto model = capsule(r, 0.2, sections, true, f);
      const Plc& plc = model->plc;
      std::size_t side = 0, side_wrong = 0, cap_wrong = 0;
      double lowest_top = 1e300;
      for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
        const double z = centroid_z(plc, t);
        const std::uint32_t face = plc.triangle_faces[t];
        if (face == f.top) lowest_top = std::min(lowest_top, z);
        // Away from the seams by a little more than the facets' sag there.
        if (z > 0.01 && z < 0.19) {
          ++side;
          side_wrong += face != f.side ? 1 : 0;
        } else if (z > 0.21 || z < -0.01) {
          cap_wrong += face == f.side ? 1 : 0;
        }
      }
      EXPECT_GT(side, 0u);
      EXPECT_EQ(side_wrong, 0u);
      EXPECT_EQ(cap_wrong, 0u);
      EXPECT_GT(lowest_top, 0.19);
    }
  }
}
