#pragma once
// A tetrahedron's quality against a bound without its arc cosine. The quality falls as
// the cosine of the smallest dihedral angle rises, so a cosine clearly above the
// bound's cosine means a quality at or below the bound and one clearly below means a
// quality above it; only cosines within 1e-9 of the bound's (far wider than the
// rounding of either side) take the exact angle. The answer is always that of
// comparing the exact quality.
#include <cmath>

#include "geometry-kernel/tet/quality.hpp"

namespace tessark::improve {

class QualityBound {
 public:
  explicit QualityBound(double bound_deg)
      : bound_(bound_deg), cosine_(std::cos(bound_deg / quality::DEG_PER_RAD)),
        usable_(bound_deg > 0.0 && bound_deg < 180.0) {}

  // Whether dihedral_deg(cosine) <= the bound.
  bool at_most(double cosine) const {
    if (usable_) {
      if (cosine >= cosine_ + MARGIN) return true;
      if (cosine <= cosine_ - MARGIN) return false;
    }
    return quality::dihedral_deg(cosine) <= bound_;
  }

 private:
  static constexpr double MARGIN = 1e-9;
  double bound_;
  double cosine_;
  bool usable_;
};

}  // namespace tessark::improve
