#pragma once
// Ports of the time-domain operator: the face a face tag stands for, the axis-aligned
// frame of a port face, the record a builder hands over (the port's mesh triangles and
// its mode) and the mode's field at a point, which the operator build samples once at
// every port face node.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/index.hpp"
#include "core/port_mode.hpp"

namespace quellon {
struct TetMesh;
}

namespace quellon::td {

using Vec3 = std::array<double, 3>;

// n x v in components.
inline Vec3 cross(const Vec3& n, const Vec3& v) {
  return {n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2], n[0] * v[1] - n[1] * v[0]};
}

// The triangles of one face tag, their distinct vertices (first-seen order) and the unit
// normal of the first triangle, pointing into the meshed domain.
struct PortFace {
  std::vector<Index> triangles;
  std::vector<Vec3> nodes;
  Vec3 normal{};
};

// The axis-aligned frame of a planar port face: ex along the longer transverse extent
// a, ey along the other (extent b), both the positive coordinate axes, and ez the
// coordinate axis nearest the normal with its sign (into the domain); origin at the
// corner of the face's bounding rectangle with the lowest transverse coordinates. The
// frequency-domain ports lay their patterns out the same way, so the two ends of a
// straight guide carry the same pattern and a through line reads S21 = exp(-j beta L)
// in both solvers; (ex, ey, ez) is left-handed on a face whose normal points down an
// axis.
struct PortFrame {
  Vec3 origin{};
  Vec3 ex{};
  Vec3 ey{};
  Vec3 ez{};
  double a = 0.0;
  double b = 0.0;
};

// TE(m, n) of a rectangular guide; the larger of m/a and n/b scales the field to 1.
struct RectangularTe {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  PortFrame frame;
};

// The TEM mode of a coaxial face: radial, magnitude 1 on the inner conductor.
struct CoaxTem {
  Vec3 origin{};
  Vec3 axis{};
  double r_inner = 0.0;
  double r_outer = 0.0;  // carried, not used by the field
};

// The two plane-wave polarisations of a Floquet face, uniform over the face.
struct FloquetTe {
  PortFrame frame;
  double theta = 0.0;
  double phi = 0.0;
};
struct FloquetTm {
  PortFrame frame;
  double theta = 0.0;
  double phi = 0.0;
};

// A mode of the cross-section eigen-solve (with the port normal), owned.
struct SolvedWave {
  quellon::PortMode mode;
};

// A port face without a mode: it absorbs (upwind flux against a zero exterior).
struct Absorbing {};

using PortMode = std::variant<RectangularTe, CoaxTem, FloquetTe, FloquetTm, SolvedWave, Absorbing>;

// The mode's transverse electric field e and its companion h = d x e (d the unit normal
// into the domain) at one point: the H of a wave entering the domain with unit
// admittance.
struct ModeField {
  Vec3 e{};
  Vec3 h{};
};

// How a mode's transverse H relates to its transverse E over frequency, in the
// operator's units (free-space impedance 1, wavenumbers k = omega / c per mesh unit):
// TE and TM modes with the waveguide dispersion of their cut-off kc in a medium of
// relative eps and mu, every other mode with a fixed admittance.
struct ModeDispersion {
  enum class Kind : std::uint8_t { Fixed, Te, Tm };
  Kind kind = Kind::Fixed;
  double kc = 0.0;
  double eps = 1.0;
  double mu = 1.0;
  double admittance = 1.0;  // Fixed: |H_t| / |E_t| of the mode
};

// The dispersion of a mode in a port medium of relative eps and mu: TE(m, n) of a
// rectangular port and the scalar TE or TM wave-port modes by their cut-off; the
// coaxial TEM and the Floquet polarisations (uniform, so normal incidence) with the
// medium's admittance sqrt(eps / mu); a vector wave-port mode with n_eff / mu at its
// solve frequency.
ModeDispersion mode_dispersion(const PortMode& mode, double eps, double mu);

// Z = E_t / H_t of a wave travelling along the port axis at wavenumber k >= 0 (time
// factor exp(j omega t)): real above the cut-off, inductive (TE) or capacitive (TM)
// below it; its magnitude is capped at 1e3 times the medium's impedance, where a
// cut-off (or k = 0 for TM) would make it infinite.
std::complex<double> wave_impedance(const ModeDispersion& d, double k);

// The wavenumber a port is matched at when a run names none: 1.5 times the cut-off of
// a TE or TM mode (the middle of a standard waveguide band), 0 for a fixed admittance.
double default_match_wavenumber(const ModeDispersion& d);

// The real admittance H_t / E_t of the mode at wavenumber k, the value a port is matched
// to; a k within 5 % of a TE or TM cut-off (or below it) gives the admittance at the
// default wavenumber instead.
double matched_admittance(const ModeDispersion& d, double k);

// A port as a builder hands it to the operator; its position in the list is its index.
struct PortRecord {
  std::vector<Index> triangles;
  PortMode mode;
};

// The face of `tag`: none when the tag has no triangles or its first triangle has no
// normal (degenerate, or no tetrahedron behind it).
std::optional<PortFace> gather_port_face(const TetMesh& mesh, std::int32_t tag);

// The frame of a face's nodes and normal; a NaN in the normal is an internal error.
PortFrame port_frame(std::span<const Vec3> nodes, const Vec3& normal);

// True when the mode carries a field (every kind but Absorbing).
bool has_mode_field(const PortMode& mode);

// The mode's (e, h) at the physical point x; none for an absorbing port.
std::optional<ModeField> mode_field(const PortMode& mode, const Vec3& x);

}  // namespace quellon::td
