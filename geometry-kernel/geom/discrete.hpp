#pragma once
// DiscreteSurface: a carrier surface given only as a triangle mesh (a curved patch of an
// imported STL or OBJ solid, a face without an analytic form, such a mesh after an
// affine map). Built once with unit triangle normals and a curvature-radius estimate per
// triangle; its Bvh over the triangles is built by the first query (an imported solid
// that is never meshed does not pay for it). Immutable afterwards and shared by
// reference count between carriers, surfaces and copies. Its one query is the nearest
// mesh point; queries may come from several threads at once.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct DiscreteSurface {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;  // vertex indices
  // (b − a) × (c − a) made unit per triangle (a, b, c); zero for a degenerate one.
  std::vector<Vec3> normals;
  // The local radius of curvature per triangle: over the edges it shares, the smallest
  // spacing of the two facets across the edge (of their circumcentres, or of their
  // centroids where larger) over the bend angle, at least that spacing; +∞ with no bent
  // neighbour.
  std::vector<double> radii;

  // The surface of this mesh; a vertex index out of range is an internal error.
  DiscreteSurface(std::vector<Vec3> vertices, std::vector<std::array<std::uint32_t, 3>> triangles);

  struct Foot {
    Vec3 point{};
    Vec3 normal{};  // the triangle's normal, whichever side the query point is on
    std::uint32_t triangle = 0;
  };
  // The mesh point nearest to p with its triangle; (p, (0, 0, 1), 0) for a mesh
  // without triangles or when no triangle is accepted (undefined distances).
  Foot closest_point(const Vec3& p) const;

  // The tree over the triangles (item t: triangle t's box, split by its centroid),
  // built on the first call.
  const Bvh& bvh() const;

 private:
  Vec3 centroid(std::uint32_t t) const;

  struct LazyBvh {
    std::once_flag once;
    Bvh tree;
  };
  // Shared by copies, which hold the same triangles.
  std::shared_ptr<LazyBvh> bvh_built_ = std::make_shared<LazyBvh>();
};

}  // namespace tessark
