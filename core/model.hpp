#pragma once
// The model records: by mesh tag, everything a solver needs besides the mesh (the
// material of each volume group, ports and surface conditions on face groups,
// perfect conductors, perfectly matched layers, the far-field surface and the
// periodic pairs). Plain values; copies are deep.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quellon {

// A mesh tag: the number of a face or volume group. Signed, as every map keyed by
// tags orders them as signed integers.
using Tag = std::int32_t;

// Three reals along x, y, z.
using Triple = std::array<double, 3>;

// Debye relaxation of the permittivity.
struct Debye {
  double er_inf{};
  double er_static{};
  double tau_s{};
};

// Drude (free-electron) dispersion of the permittivity.
struct Drude {
  double er_inf{};
  double plasma_freq_hz{};
  double damping_freq_hz{};
};

// The material that fills one volume group. A diagonal, when present, replaces the
// matching scalar.
struct MaterialSpec {
  Tag volume_tag{};
  double er{};
  double ur{};
  double tand{};
  double conductivity{};  // S/m
  std::optional<Triple> cond_diag{};
  std::optional<Triple> er_diag{};
  std::optional<Triple> ur_diag{};
  std::optional<Debye> debye{};
  std::optional<Drude> drude{};
};

// One perfectly matched layer on a volume group. The largest component of
// `direction` picks the axis and the side on which the layer grows.
struct PmlSpec {
  Tag volume_tag{};
  Triple direction{};
  double inner_face{};  // coordinate of the inner face on that axis, m
  double thickness{};   // m
  double er_base{};
  double ur_base{};
  double exponent{};   // polynomial grading of the loss
  double delta_max{};  // loss at the outer face
};

// The modes a numerical wave port solves for ("auto", "te", "tm").
enum class WaveModeKind : std::uint8_t { Vector, Te, Tm };

// One port or surface condition on one face tag. The variants carry the
// parameters of the Python calls that create them, under the same names. Every
// field starts at zero or empty; the creators set them all.
struct FaceSpec {
  struct Rectangular {
    Tag tag{};
    double width{};
    double height{};
    std::array<std::size_t, 2> mode{};
    double er{};
    double power{};
  };
  struct Floquet {
    Tag tag{};
    double scan_theta_deg{};
    double scan_phi_deg{};
    std::uint32_t mode_nr{};
    double power{};
  };
  struct UserDefined {
    Tag tag{};
    Triple e_field{};
    double power{};
  };
  struct Coax {
    Tag tag{};
    double ri{};
    double ro{};
    std::optional<Triple> origin;
    std::optional<Triple> z_axis;
    double er{};
    double power{};
  };
  struct Lumped {
    Tag tag{};
    double z0{};
    double l{};
    std::optional<double> c;
    Triple direction{};
    double width{};
    double height{};
    double power{};
  };
  struct Abc {
    Tag tag{};
  };
  struct Pmc {
    Tag tag{};
  };
  struct LumpedElement {
    Tag tag{};
    double r{};
    double l{};
    std::optional<double> c;
    double width{};
    double height{};
    Triple direction{};
  };
  struct WaveNumerical {
    Tag tag{};
    std::optional<double> f0;  // Hz
    std::size_t mode_index{};
    WaveModeKind kind{};
    std::vector<Tag> pec_tags;  // internal conductors of the cross-section
    double power{};
    // The global axis that orients a degenerate set of modes; none: x (y for a face
    // across x).
    std::optional<Triple> polarisation{};
  };
  struct SurfaceImpedance {
    Tag tag{};
    double conductivity{};
    double mur{};
    double er{};
    std::optional<double> thickness;
    bool two_sided = false;
    bool sheet = false;
    std::optional<std::array<double, 2>> zs;  // real and imaginary part, ohm
  };

  using Variant = std::variant<Rectangular, Floquet, UserDefined, Coax, Lumped, Abc, Pmc,
                               LumpedElement, WaveNumerical, SurfaceImpedance>;
  Variant value;

  // The face tag the record sits on, whatever its kind.
  Tag tag() const {
    return std::visit([](const auto& f) { return f.tag; }, value);
  }
};

// Everything the solvers read besides the mesh.
struct Model {
  std::vector<MaterialSpec> materials;
  std::vector<FaceSpec> faces;
  std::vector<Tag> pec_tags;
  std::vector<PmlSpec> pml;
  std::optional<Tag> far_field_tag;
  std::vector<std::pair<Tag, Tag>> periodic;  // (side a, side b)
};

}  // namespace quellon
