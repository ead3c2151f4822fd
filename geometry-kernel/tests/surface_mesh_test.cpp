// The surface stage's records: every surface error's text, vertex keys told apart by
// the bits of their parameters, and where a face mesh's local vertices lie.
#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

using namespace tessark;

TEST(SurfaceError, Texts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Near plane_spot{3, "plane", 5, {1, 0.5, 0}, 0.0125, 0.05};
  const Near tiny_spot{8, "torus", 1, {0.00001, 2.5e16, -0.0}, std::numeric_limits<double>::infinity(), nan};
  const struct {
    SurfaceError error;
    const char* text;
  } cases[] = {
      {{SurfaceError::CurvedBeyondChart{4, "composite", "its boundary folds over", std::nullopt, 0.0}},
       "face 4 is curved (composite) beyond its chart: its boundary folds over"},
      {{SurfaceError::EmptyMesh{2}}, "face 2 has an empty mesh"},
      {{SurfaceError::PeriodicMismatch{9}}, "periodic face 9 does not match its original"},
      {{SurfaceError::BrokenFace{7, "cylinder", 2, 0, 1}},
       "face 7 (cylinder) meshed with 2 open edges, 0 edges on more than two triangles and 1 segments left out"},
      {{SurfaceError::EdgeSamplesNeeded{{{0, 0.5}, {0, 0.75}, {3, 1.0}}}}, "3 edge samples still needed"},
      {{SurfaceError::EdgeSamplesNeeded{}}, "0 edge samples still needed"},
      {{SurfaceError::RegionsMissEdges{12, {plane_spot}}},
       "12 edges the regions miss, more each round; face 3 (plane) misses 5 at [1.0, 0.5, 0.0], shortest edge "
       "0.0125 m, size 0.05 m"},
      {{SurfaceError::RegionsMissEdges{4, {}}}, "4 edges the regions miss, more each round"},
      {{SurfaceError::RegionsMissEdges{6, {plane_spot, tiny_spot}}},
       "6 edges the regions miss, more each round; face 3 (plane) misses 5 at [1.0, 0.5, 0.0], shortest edge 0.0125 "
       "m, size 0.05 m; face 8 (torus) misses 1 at [1e-5, 2.5e16, -0.0], shortest edge inf m, size NaN m"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

TEST(VertexKey, ParametersComparedByBits) {
  const double zero = 0.0, one_ulp_up = std::nextafter(0.5, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VertexKey keys[] = {
      {VertexKey::Vertex{1}},
      {VertexKey::FacePoint{1}},          // the same number as a face point: another vertex
      {VertexKey::EdgeSample{1, zero}},
      {VertexKey::EdgeSample{1, -zero}},  // -0.0 == 0.0 as numbers, not as keys
      {VertexKey::EdgeSample{1, 0.5}},
      {VertexKey::EdgeSample{1, one_ulp_up}},
      {VertexKey::EdgeSample{2, 0.5}},
      {VertexKey::EdgeSample{2, nan}},
  };
  absl::flat_hash_set<VertexKey> set;
  for (const VertexKey& k : keys) EXPECT_TRUE(set.insert(k).second);
  for (std::size_t i = 0; i < std::size(keys); ++i)
    for (std::size_t j = 0; j < std::size(keys); ++j) EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
  // Equal bits find the entry again, NaN included.
  for (const VertexKey& k : keys) EXPECT_TRUE(set.contains(VertexKey{k}));
  EXPECT_EQ(set.size(), std::size(keys));
}

TEST(FaceMesh, VertexPositions) {
  const std::vector<Vec3> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  FaceMesh face;
  face.vertices = {{VertexKey::FacePoint{1}}, {VertexKey::Vertex{0}}, {VertexKey::EdgeSample{3, 0.5}},
                   {VertexKey::EdgeSample{3, 0.7}}, {VertexKey::EdgeSample{3, 0.9}}};
  face.points = {{9, 9, 9}, {0.5, 0.5, 0}};
  // Vertex 2 was put in by a boundary split before any numbering; vertex 0, a face
  // point, has an id, but its own point wins.
  face.point_ids = {3, 0, kUnnumbered, 2, kUnnumbered};
  face.moved[2] = {0.25, 0, 0};
  // A moved position wins over a point id (numbering empties `moved`).
  face.moved[1] = {7, 7, 7};
  EXPECT_EQ(surface::vertex_position(face, 0, points), (Vec3{0.5, 0.5, 0}));
  EXPECT_EQ(surface::vertex_position(face, 1, points), (Vec3{7, 7, 7}));
  EXPECT_EQ(surface::vertex_position(face, 2, points), (Vec3{0.25, 0, 0}));
  EXPECT_EQ(surface::vertex_position(face, 3, points), (Vec3{2, 0, 0}));
  // Unnumbered and not moved, or past the local vertices: a broken record.
  EXPECT_THROW((void)surface::vertex_position(face, 4, points), quellon::InternalError);
  EXPECT_THROW((void)surface::vertex_position(face, 5, points), quellon::InternalError);
  face.vertices[0] = {VertexKey::FacePoint{2}};
  EXPECT_THROW((void)surface::vertex_position(face, 0, points), quellon::InternalError);
}
