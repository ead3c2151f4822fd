#pragma once
// The triangles of a periodic pair matched across the period: the shift T between the
// area-weighted centroids of the two sides carries every side-A triangle's centroid
// onto the centroid of its side-B partner. The operator's build joins the matched
// faces; the model's translation checks the pair beforehand, so that a mesh whose sides
// do not match is refused as bad input rather than found out inside the build.
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "common/index.hpp"
#include "common/result.hpp"
#include "core/mesh.hpp"
#include "td/port_mode.hpp"

namespace quellon::td {

struct PeriodicTriangles {
  std::vector<std::size_t> partner;  // per side-A triangle, its partner's position on side B
  Vec3 period{};                     // centroid(B) - centroid(A)
  double period_length = 0.0;
  double tol = 0.0;  // max(1e-9 |T|, 1e-12)
};

// Why two sides do not match; triangles are mesh triangle numbers.
struct PeriodicMismatch {
  struct Counts {
    std::size_t a = 0, b = 0;
  };
  struct ZeroArea {
    bool side_b = false;  // the side with no area: A unless set
  };
  struct NoPartner {
    Index triangle = 0;  // on side A
    double best = 0.0;   // the distance to the nearest side-B centroid
  };
  struct Twice {
    Index triangle_b = 0;
    Index first_a = 0, second_a = 0;
  };
  std::variant<Counts, ZeroArea, NoPartner, Twice> value;
  Vec3 period{};  // for NoPartner: the period and the tolerance it was held to
  double period_length = 0.0;
  double tol = 0.0;
};

// Matches side A to side B: equal counts, positive area on both sides, every side-A
// centroid moved by T within tol of a side-B centroid (the nearest, the first on ties),
// no side-B triangle taken twice. A triangle number past the mesh is an internal error.
Result<PeriodicTriangles, PeriodicMismatch> match_periodic_triangles(const TetMesh& mesh,
                                                                     std::span<const Index> side_a,
                                                                     std::span<const Index> side_b);

}  // namespace quellon::td
