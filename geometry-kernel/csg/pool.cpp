/*
 * Numbers exact points by hashing their nearest doubles to a short list of indices, then testing
 * each listed point for equality before a new one is stored.
 */
#include "geometry-kernel/csg/pool.hpp"

#include "common/internal_error.hpp"

namespace tessark {

std::size_t PointPool::insert(ExactPoint p) {
  std::optional<Vec3> x = p.to_f64();
  QUELLON_ASSERT(x.has_value(), "valid point");
  auto& list = index_[point_key(*x)];
  for (std::size_t k : list)
    if (ExactPoint::structural_eq(points_[k], p) || ExactPoint::exact_eq(points_[k], p)) return k;
  std::size_t k = points_.size();
  list.push_back(k);
  points_.push_back(std::move(p));
  rounded_.push_back(*x);
  return k;
}

}  // namespace tessark
