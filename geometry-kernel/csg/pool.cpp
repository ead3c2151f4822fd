#include "geometry-kernel/csg/pool.hpp"

#include <bit>

#include "common/internal_error.hpp"

namespace tessark {

std::size_t PointPool::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t w : k) {
    h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

std::size_t PointPool::insert(ExactPoint p) {
  std::optional<Vec3> x = p.to_f64();
  QUELLON_ASSERT(x.has_value(), "valid point");
  Key key{std::bit_cast<std::uint64_t>((*x)[0] + 0.0), std::bit_cast<std::uint64_t>((*x)[1] + 0.0),
          std::bit_cast<std::uint64_t>((*x)[2] + 0.0)};
  auto& list = index_[key];
  for (std::size_t k : list)
    if (ExactPoint::structural_eq(points_[k], p) || ExactPoint::exact_eq(points_[k], p)) return k;
  std::size_t k = points_.size();
  list.push_back(k);
  points_.push_back(std::move(p));
  return k;
}

}  // namespace tessark
