// The periodic records of a geometry on its built model: each side's faces as its face
// keys select them, the offset between the sides, and the mesh that pairs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geom/kernel_build.hpp"
#include "geom/mesh_objects.hpp"

using namespace quellon;

namespace {

// The face of role `role` ("-z", "+z", "-y", "+y", "-x", "+x") of object `id` towards
// the outside.
Target pf_face(std::size_t id, std::uint32_t role) {
  return Target{Target::Face{id, role, id, Target::Outside{}}};
}

PhysicsRecord pf_pair(std::vector<Target> a, std::vector<Target> b) {
  return PhysicsRecord{PhysicsKind{PhysicsKind::Periodic{}}, std::move(a), std::move(b), {}};
}

// The topology number of the face of `id` with role `role`.
std::uint32_t pf_face_number(const GeometryBuild& built, ObjectId id, std::uint32_t role) {
  for (const FaceRecord& r : built.faces)
    if (r.body == id && r.kind == FaceKey::kSolidFace && r.index == role) return r.face;
  ADD_FAILURE() << "no face " << role << " of object " << id;
  return 0;
}

TEST(PeriodicFaces, SidesAndOffsetFromTheFaceKeys) {
  // A 2 x 1 x 1 box and a unit box further along x: the pair of the long box's x
  // sides, and a pair of two y sides each, whose offset runs between the sides'
  // area-weighted centroids.
  Geometry g;
  const ObjectId a = g.push_box({2, 1, 1}, {0, 0, 0}, std::nullopt);
  const ObjectId b = g.push_box({1, 1, 1}, {3, 0, 0}, std::nullopt);
  auto built = built_model(g);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const std::vector<PhysicsRecord> physics = {
      PhysicsRecord{PhysicsKind{PhysicsKind::Pec{}}, {pf_face(a, 0)}, {}, {}},
      pf_pair({pf_face(a, 4)}, {pf_face(a, 5)}),
      pf_pair({pf_face(a, 2), pf_face(b, 2)}, {pf_face(b, 3), pf_face(a, 3)}),
  };
  auto got = geometry::periodic_faces(**built, physics);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].side_a, std::vector<std::uint32_t>{pf_face_number(**built, a, 4)});
  EXPECT_EQ((*got)[0].side_b, std::vector<std::uint32_t>{pf_face_number(**built, a, 5)});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*got)[0].offset[k], k == 0 ? 2.0 : 0.0, 1e-12);
  std::vector<std::uint32_t> ys = {pf_face_number(**built, a, 2), pf_face_number(**built, b, 2)};
  std::sort(ys.begin(), ys.end());
  EXPECT_EQ((*got)[1].side_a, ys);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*got)[1].offset[k], k == 1 ? 1.0 : 0.0, 1e-12);

  // A whole object is no face selection.
  auto refused = geometry::periodic_faces(**built, std::vector<PhysicsRecord>{
                                                      pf_pair({pf_face(a, 4)}, {Target{Target::Object{b}}})});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "periodic takes two face selections (surf scopes)");
}

TEST(PeriodicFaces, MeshedSidesMatchNodeForNode) {
  // The x sides of a box paired: every boundary point on x = 0 has a twin one unit on,
  // and the refusals of the pairing reach the caller as its texts.
  Geometry g(0.3);
  const ObjectId box = g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  PhysicsStore store;
  store.physics = {pf_pair({pf_face(box, 4)}, {pf_face(box, 5)})};
  auto made = geometry::mesh_objects(g, setup::collect_physics(store), store.physics, tessark::MeshOptions{});
  ASSERT_TRUE(made.ok()) << made.error().message;
  const tessark::VolumeMesh& m = made->last.volume;
  std::vector<tessark::Vec3> low, high;
  for (const auto& p : m.points) {
    if (p[0] == 0.0) low.push_back(p);
    if (p[0] == 1.0) high.push_back(p);
  }
  EXPECT_GE(low.size(), 9u);
  ASSERT_EQ(low.size(), high.size());
  for (const tessark::Vec3& p : low) {
    double nearest = 1.0;
    for (const tessark::Vec3& q : high)
      nearest = std::min(nearest, std::hypot(q[0] - p[0] - 1.0, q[1] - p[1], q[2] - p[2]));
    EXPECT_LE(nearest, 1e-12) << p[1] << " " << p[2];
  }
  EXPECT_EQ(m.periodic_pairs.size(), low.size());

  auto built = built_model(g);
  ASSERT_TRUE(built.ok());
  const std::string minus_x = std::to_string(pf_face_number(**built, box, 4));
  struct Case {
    const char* what;
    std::vector<Target> a, b;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"a side with nothing on it", {}, {pf_face(box, 5)}, "a periodic selection matches no face"},
      {"one face against two", {pf_face(box, 4)}, {pf_face(box, 5), pf_face(box, 3)},
       "face " + minus_x + " has no image among the slave faces"},
      {"a face paired with itself", {pf_face(box, 4)}, {pf_face(box, 4)},
       "face " + minus_x + " is its own periodic image"},
      {"a turned side", {pf_face(box, 4)}, {pf_face(box, 3)}, "cannot mesh face "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.physics = {pf_pair(c.a, c.b)};
    auto refused = geometry::mesh_objects(g, setup::collect_physics(store), store.physics, tessark::MeshOptions{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(refused.error().message.rfind(c.error, 0), 0u) << refused.error().message;
  }
}

}  // namespace
