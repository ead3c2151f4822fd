#pragma once
// Degenerate port modes: modes of one cut-off whose field patterns differ (the two
// polarisations of TE11 in a round guide, TE10 / TE01 of a square one). A solve returns
// any orthonormal pair of such a set, and which one depends on the mesh of the face, so
// two ports of one guide would each pick their own. The set is oriented instead by a
// global axis: its first member is the pattern closest to the axis's reference field,
// the next the one closest to the field turned a quarter period about the face, so that
// faces of one shape give the same members whatever their mesh.
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/port_mode.hpp"

namespace quellon::port_eigen {

// The axis a face's degenerate sets are oriented by when the port names none: global
// x, or global y for a face across x (its normal within 26 degrees of x).
std::array<double, 3> default_polarisation(const PortFaceMesh& face);

// Whether `axis` has a part in the face's plane to orient by.
bool orients_face(const PortFaceMesh& face, const std::array<double, 3>& axis);

// The relative spread of transverse wavenumbers squared (kc^2 of a TE or TM mode)
// within which modes of the face count as one degenerate set that the mesh split: for a
// mode of transverse wavenumber k (k2 = k^2, in the face's units) on a face whose
// longest edge is h, c (k h)^2, with c = 0.01 for second-order fields (0.05 for the
// first-order potential). A faceted round outline splits TE11 by 1e-5 to 3e-4 (up to
// 0.0015 (k h)^2 at h = R / 5); the result lies between 1e-7 and 2e-2 (5e-2 at first
// order), so that modes a few percent apart (TE10 and TE01 of a 20 x 19.5 guide) stay
// two at any mesh that carries them.
double degenerate_tolerance(const PortFaceMesh& face, double k2, int order);

// A spread from degenerate_tolerance up to this many times it is one the face cannot
// tell from a split made by the mesh: the modes are taken as distinct, and the port
// says so.
inline constexpr double kAmbiguousFactor = 3.0;

// Two distinct single modes whose kc^2 lie within this share of each other (cut-offs
// within about 5 %: TE10 and TE01 of a nearly square guide) are a polarised pair: with
// an axis the user gave, the one nearer the axis comes first.
inline constexpr double kPolarisedPairSpread = 0.1;

// Whether two neighbouring single modes of relative kc^2 spread `spread` are ordered by
// a given axis, `tolerance` the face's degenerate_tolerance.
inline bool ordered_by_axis(double spread, double tolerance) {
  return spread <= std::max(kAmbiguousFactor * tolerance, kPolarisedPairSpread);
}

// A transverse field on the face: (e1, e2) components at barycentric point l of
// triangle t.
using TransverseAt = std::function<std::array<double, 2>(std::size_t, const std::array<double, 3>&)>;

// The field at the seven points of the degree-5 rule on every triangle, in order.
std::vector<std::array<double, 2>> sample_transverse(const PortFaceMesh& face, const TransverseAt& field);

// One oriented member: its coefficients over the candidates, and whether its sign is
// set by the reference (else the caller's sign convention sets it).
struct OrientedMember {
  std::vector<double> coefficients;
  bool sign_fixed = false;
};

// The members of a degenerate set from its candidates' samples (sample_transverse),
// orthonormal in the integral of Et . Et. For the smallest angular order m (1 to 8)
// whose reference fields grad Re z^m and grad Im z^m (z measured from the face's
// centroid along the axis's part in the face and across it, the across direction the
// same for parallel faces) the set takes up at least half as much as the order it
// takes up most, the members are the set's parts along them, then the next order for
// what remains; candidates the references do not reach follow as found. Fewer members
// than candidates when some depend on others.
std::vector<OrientedMember> orient_degenerate(const PortFaceMesh& face, const std::array<double, 3>& axis,
                                              std::span<const std::vector<std::array<double, 2>>> candidates);

}  // namespace quellon::port_eigen
