#pragma once
// The view of a point that the staged predicates take: its bounds and exact coordinates
// on first need. A plain ExactPoint computes them per predicate call (OnDemand); a
// PreparedPoint keeps them across calls. Included by the predicates' .cpp files only.
#include <optional>

#include "geometry-kernel/exact/point.hpp"

namespace tessark::detail {

class OnDemand {
 public:
  explicit OnDemand(const ExactPoint& p) : p_(p) {}
  bool is_explicit() const { return p_.is_explicit(); }
  const PointBounds& bounds() {
    if (!bounds_) bounds_ = p_.bounds();
    return *bounds_;
  }
  const Homogeneous& homogeneous() {
    if (!exact_) exact_ = p_.homogeneous();
    return *exact_;
  }
  const ExactPoint& point() const { return p_; }

 private:
  const ExactPoint& p_;
  std::optional<PointBounds> bounds_;
  std::optional<Homogeneous> exact_;
};

inline Vec3 explicit_xyz(const OnDemand& p) { return p.point().xyz(); }
inline Vec3 explicit_xyz(const PreparedPoint& p) { return p.xyz(); }

}  // namespace tessark::detail
