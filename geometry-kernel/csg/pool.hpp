#pragma once
// Numbers the corners of a boolean's pieces: exactly equal points, whatever their
// construction, get one number; distinct points get distinct numbers, in order of first
// insertion. A point is looked up by its rounded coordinates (one hash lookup, usually one
// comparison of stored doubles); exact arithmetic runs only when different constructions
// round to the same doubles.
#include <array>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "geometry-kernel/csg/point_key.hpp"
#include "geometry-kernel/exact/point.hpp"

namespace tessark {

class PointPool {
 public:
  // The point's number; the point is stored when it is new. A point without coordinates
  // (W zero) is an internal error ("valid point").
  std::size_t insert(ExactPoint p);
  const std::vector<ExactPoint>& points() const { return points_; }
  // Each point's nearest doubles, found when it was inserted.
  const std::vector<Vec3>& rounded() const { return rounded_; }
  std::size_t size() const { return points_.size(); }

 private:
  std::vector<ExactPoint> points_;
  std::vector<Vec3> rounded_;
  absl::flat_hash_map<PointKey, absl::InlinedVector<std::size_t, 1>, PointKeyHash> index_;
};

}  // namespace tessark
