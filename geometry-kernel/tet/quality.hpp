#pragma once
// Shape measures of mesh elements, pure functions of point coordinates. Degenerate
// input gives 0.0 (angles) or no result (circumcentre), never a failure.
#include <array>
#include <optional>

namespace tessark::quality {

using Point3 = std::array<double, 3>;

// 180 / pi, the factor from radians to degrees.
inline constexpr double DEG_PER_RAD = 57.29577951308232;

// Centre of the sphere through the four points; none for a degenerate tetrahedron.
std::optional<Point3> tet_circumcenter(const Point3& p0, const Point3& p1, const Point3& p2,
                                       const Point3& p3);

// Smallest interior angle of the triangle in degrees; 0.0 with an edge of zero length.
double triangle_min_angle_deg(const Point3& p0, const Point3& p1, const Point3& p2);

// Smallest of the six interior dihedral angles in degrees; 0.0 when degenerate.
double tet_min_dihedral_deg(const Point3& p0, const Point3& p1, const Point3& p2,
                            const Point3& p3);

// The cosine of that smallest angle, in [-1, 1] (1.0 when degenerate), before the one
// arc cosine: dihedral_deg(tet_min_dihedral_cos(...)) is tet_min_dihedral_deg(...) to
// the bit. Callers that only compare a quality with a bound can skip the arc cosine.
double tet_min_dihedral_cos(const Point3& p0, const Point3& p1, const Point3& p2,
                            const Point3& p3);
// The angle in degrees whose cosine this is.
double dihedral_deg(double cosine);

// Circumradius (measured to p0) over the shortest edge; none without a circumcentre or
// with a shortest edge that is not positive.
std::optional<double> radius_edge_ratio(const Point3& p0, const Point3& p1, const Point3& p2,
                                        const Point3& p3);

// The six squared edge lengths in the order (p0,p1) (p0,p2) (p0,p3) (p1,p2) (p1,p3) (p2,p3).
std::array<double, 6> squared_edge_lengths(const Point3& p0, const Point3& p1, const Point3& p2,
                                           const Point3& p3);

// radius_edge_ratio with the squared edge lengths already at hand.
std::optional<double> radius_edge_ratio(const Point3& p0, const Point3& p1, const Point3& p2,
                                        const Point3& p3, const std::array<double, 6>& l2);

}  // namespace tessark::quality
