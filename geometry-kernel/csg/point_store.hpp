#pragma once
// The points of one constrained re-triangulation, seen in one coordinate projection:
// each distinct exact point once (its index is its identity), its projected form
// prepared for repeated predicates, and the cut sources (numbered by the caller) whose
// cuts it lies on. The orientation question is answered by shortcuts that use this
// knowledge (repeated indices, a common source, a common construction line) before the
// staged filters and exact arithmetic.
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "geometry-kernel/csg/point_key.hpp"
#include "geometry-kernel/exact/point.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark {

class PointStore {
 public:
  using SourceList = absl::InlinedVector<std::uint32_t, 2>;

  // The seed corners at indices 0, 1, ... in their order, without any equality test.
  PointStore(std::vector<ExactPoint> seeds, int axis);

  // The index of p: the first stored point exactly equal to it, else p's new index.
  std::size_t insert(ExactPoint p);
  // Appends `id` to point i's sources unless it is there.
  void add_source(std::size_t i, std::uint32_t id);
  bool has_source(std::size_t i, std::uint32_t id) const;
  // The orientation of (a, b, c) in the store's projection, with orient2d_projected's
  // convention; never Undefined (an undefined point reaching the exact stage is an
  // internal error, "all triangulation points are valid").
  Sign orient(std::size_t a, std::size_t b, std::size_t c);

  std::size_t size() const { return points_.size(); }
  int axis() const { return axis_; }
  const ExactPoint& point(std::size_t i) const { return points_[i]; }
  ProjectedPoint& projected(std::size_t i) { return projected_[i]; }
  const SourceList& sources(std::size_t i) const { return sources_[i]; }
  // Intervals of point i's Cartesian coordinates (computed once), or none when its W
  // interval holds zero.
  const std::optional<std::array<Interval, 3>>& cartesian(std::size_t i);
  // Internal error "valid" unless every point has coordinates (W not zero).
  void check_valid() const;
  // Hands the point list over; the store is left empty.
  std::vector<ExactPoint> take_points();

 private:
  // Whether stored point i is p (p's projected form pp): structural equality, the cheap
  // exclusion, then the exact test.
  bool same(std::size_t i, const ExactPoint& p, const ProjectedPoint& pp) const;
  void append(ExactPoint p, ProjectedPoint pp, std::optional<Vec3> xyz);
  void build_index();
  const std::optional<Vec3>& doubles(std::size_t i);
  std::optional<Sign> on_construction_line(std::size_t a, std::size_t b, std::size_t c) const;

  int axis_;
  std::vector<ExactPoint> points_;
  std::vector<ProjectedPoint> projected_;
  std::vector<SourceList> sources_;
  // Nearest doubles, filled on demand (none: not yet computed or undefined).
  std::vector<std::optional<Vec3>> xyz_;
  std::vector<char> xyz_known_;
  std::vector<std::optional<std::array<Interval, 3>>> cartesian_;
  std::vector<char> cartesian_known_;
  // From a few dozen points on, insertion looks candidates up by their nearest doubles
  // instead of scanning: only points with the same doubles can be equal. Points without
  // doubles are always candidates.
  bool indexed_ = false;
  absl::flat_hash_map<PointKey, absl::InlinedVector<std::size_t, 1>, PointKeyHash> index_;
  std::vector<std::size_t> unindexed_;
};

}  // namespace tessark
