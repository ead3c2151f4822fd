#pragma once
// The finish stage's view of a block's discretised shape: projections onto its edge
// curves (kind 1) and model faces (kind 2). Every other kind has no target, so each
// projection answers none for it. The shape is only read, from many threads at once.
#include <cstdint>
#include <optional>
#include <utility>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// The operations of the snap interface, in this order. Ids beyond the shape's lists
// answer none (or false).
class EdgeSnap {
 public:
  virtual ~EdgeSnap() = default;

  // Kind 2: the closest point on the face's surface; kind 1: the foot on the edge curve.
  virtual std::optional<Vec3> project(std::uint32_t kind, std::uint32_t id, const Vec3& x) const = 0;
  // Kind 1: the nearest point of the curve's sample polyline; other kinds as project.
  virtual std::optional<Vec3> project_to_polyline(std::uint32_t kind, std::uint32_t id,
                                                  const Vec3& x) const = 0;
  // Kind 2 on a parametrised face: the surface parameters of the foot of x.
  virtual std::optional<Point2> face_parameter(std::uint32_t kind, std::uint32_t id,
                                               const Vec3& x) const = 0;
  // Kind 2: the closest point found from the hint, with its parameters; other kinds:
  // project, the hint passed back unchanged.
  virtual std::optional<std::pair<Vec3, Point2>> project_hinted(std::uint32_t kind, std::uint32_t id,
                                                                const Vec3& x,
                                                                const Point2& hint) const = 0;
  // Kind 2: a point on the face near the hint; other kinds as project_to_polyline.
  virtual std::optional<Vec3> project_face_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                                  const Point2& hint) const = 0;
  // Whether points on the entity may move along it.
  virtual bool movable(std::uint32_t kind, std::uint32_t id) const = 0;
};

}  // namespace tessark
