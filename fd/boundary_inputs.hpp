#pragma once
// What building one boundary model reads besides its face record, and the
// operation sets that several kinds share by choice (a kind lists the ones it takes).
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "core/core.hpp"
#include "fd/port.hpp"

namespace quellon::fd {

struct BoundaryInputs {
  const TetMesh& mesh;                    // coordinates already divided by l0
  std::span<const std::uint64_t> faces;   // the face tag's triangles, in group order
  double l0 = 1.0;                        // normalisation length, m
  double f_min = 0.0;                     // lowest frequency of the sweep, Hz (+inf: none)
  std::uint64_t port_number = 0;          // 1 + the number of driven ports built before
  std::span<const double> tet_er = {};    // scalar relative permittivity per tetrahedron
  std::span<const Tag> pmc_tags = {};     // the tags of every magnetic-wall face
  const SparseFactorMaker* mode_solver = nullptr;  // for the port-mode eigen-solves
  std::span<const double> tet_ur = {};              // scalar relative permeability per tetrahedron
  std::span<const double> frequencies = {};         // the sweep's frequencies, Hz, as given
  std::span<const std::uint8_t> face_order = {};    // element order per mesh face (empty: 2)
};

// A negative or non-finite incident power would put NaN into every field and source
// of the port; zero is allowed (the port then drives and reads nothing). `what` starts
// the message.
Status check_power(double power, std::string_view what);

// The element order on the model's face: the highest of its triangles (2 without an
// order table).
std::uint8_t face_element_order(const BoundaryInputs& in);

// A model whose whole surface term is its gamma times the plain surface matrix (or,
// for a kind that names a voltage axis, the mean field's matrix along it).
struct PlainSurfaceTerm {
  std::optional<MaterialTensor> element_term(const FreqContext&, std::size_t) const { return std::nullopt; }
  bool separable() const { return true; }
  std::optional<Vec3> voltage_axis() const { return std::nullopt; }
};

// A model that drives nothing and is not read back: no number, field or source.
struct PassiveModel {
  std::uint64_t port_number() const { return 0; }
  std::optional<Vec3> mode_field(const FreqContext&, const Vec3&) const { return std::nullopt; }
  std::optional<CVec3> source_term(const FreqContext&, const Vec3&) const { return std::nullopt; }
  double impedance(const FreqContext&) const { return 0.0; }
  std::optional<LumpedExcitation> lumped_excitation() const { return std::nullopt; }
  std::optional<Vec3> reading_field(const FreqContext&, const Vec3&) const { return std::nullopt; }
  double incident_power() const { return 0.0; }
};

// A driven port read back by modal projection, not by a voltage; by default the
// projection pairs the mode field with itself.
struct ModalReadout {
  std::optional<LumpedExcitation> lumped_excitation() const { return std::nullopt; }
  std::optional<Vec3> reading_field(const FreqContext&, const Vec3&) const { return std::nullopt; }
};

}  // namespace quellon::fd
