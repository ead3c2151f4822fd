#pragma once
// The boundary models of the frequency-domain solver: every port and surface
// condition kind, listed once in a variant, and `Port`, the one interface through
// which assembly, sweep and extraction reach them without naming a kind.
#include <complex>
#include <concepts>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "fd/abc_boundary.hpp"
#include "fd/boundary_inputs.hpp"
#include "fd/coax_port.hpp"
#include "fd/floquet_port.hpp"
#include "fd/lumped_element.hpp"
#include "fd/lumped_port.hpp"
#include "fd/rect_waveguide_port.hpp"
#include "fd/surface_impedance.hpp"
#include "fd/user_defined_port.hpp"
#include "fd/wave_port.hpp"

namespace quellon::fd {

// The operations every kind answers (is_port follows from port_number).
template <class K>
concept BoundaryKind = requires(const K& k, const FreqContext& ctx, const Vec3& x, std::size_t i) {
  { k.port_number() } -> std::same_as<std::uint64_t>;
  { k.beta(ctx) } -> std::same_as<double>;
  { k.gamma(ctx) } -> std::same_as<std::complex<double>>;
  { k.element_term(ctx, i) } -> std::same_as<std::optional<MaterialTensor>>;
  { k.separable() } -> std::same_as<bool>;
  { k.mode_field(ctx, x) } -> std::same_as<std::optional<Vec3>>;
  { k.source_term(ctx, x) } -> std::same_as<std::optional<CVec3>>;
  { k.impedance(ctx) } -> std::same_as<double>;
  { k.lumped_excitation() } -> std::same_as<std::optional<LumpedExcitation>>;
  { k.reading_field(ctx, x) } -> std::same_as<std::optional<Vec3>>;
  { k.incident_power() } -> std::same_as<double>;
  { k.voltage_axis() } -> std::same_as<std::optional<Vec3>>;
};

using BoundaryModel = std::variant<RectWaveguidePort, FloquetPort, UserDefinedPort, CoaxPort, LumpedPort,
                                   AbcBoundary, LumpedElement, WavePort, SurfaceImpedance>;

// One boundary model. Immutable once built; any thread may call any operation.
class Port {
 public:
  explicit Port(BoundaryModel model) : model_(std::move(model)) {}

  // The model's port number; 0 for a passive model.
  std::uint64_t port_number() const;
  // Whether the model is a driven port (its number is not 0).
  bool is_port() const { return port_number() != 0; }
  // Propagation constant along the port axis (per normalised length).
  double beta(const FreqContext& ctx) const;
  // Coefficient of the model's Robin term.
  std::complex<double> gamma(const FreqContext& ctx) const;
  // Tensor replacing gamma on the model's i-th triangle, when it has one.
  std::optional<MaterialTensor> element_term(const FreqContext& ctx, std::size_t i) const;
  // Whether the whole surface term is gamma times one frequency-free matrix.
  bool separable() const;
  // The real modal field at a point of the face.
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  // Source density of the incident field at a point of the face.
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const;
  // Reference impedance, ohm.
  double impedance(const FreqContext& ctx) const;
  // The voltage drive of a lumped port.
  std::optional<LumpedExcitation> lumped_excitation() const;
  // The field a modal reading pairs the solution with, where it is not the mode field
  // weighted by the material (the mode's own power partner on a face of several
  // materials, so that the reading is orthogonal to every other mode).
  std::optional<Vec3> reading_field(const FreqContext& ctx, const Vec3& x) const;
  // The power the port's drive sends in, W; 0 for a passive model and for a drive given
  // as a field rather than a power.
  double incident_power() const;
  // For a model whose surface term acts on its face's mean field along one axis alone
  // (a lumped port: a sheet of one voltage), that axis: the term is then gamma times
  // b b^T / A, b_i the integral of N_i . axis over the face and A its area, so that the
  // sheet takes exactly |V|^2 / z0 of the voltage it is read by.
  std::optional<Vec3> voltage_axis() const;

  const BoundaryModel& model() const { return model_; }

 private:
  BoundaryModel model_;
};

// What became of one face record.
enum class FaceOutcome : std::uint8_t {
  Built,    // it is the next model of the list
  Natural,  // a magnetic wall: the natural boundary needs no model
  Empty,    // its tag has no triangles: skipped
};

// One face record as it was handled: its position, outcome, the model it built (null
// unless Built; valid during the call only) and the milliseconds that building took.
struct FaceRecordReport {
  std::size_t record = 0;
  FaceOutcome outcome = FaceOutcome::Empty;
  const Port* port = nullptr;
  double build_ms = 0.0;
};

// What the models of a face list need besides the mesh.
struct BoundarySetup {
  double l0 = 1.0;     // normalisation length, m (the mesh is already divided by it)
  double f_min = 0.0;  // lowest frequency of the sweep, Hz; +inf for none
  std::span<const double> tet_er = {};  // scalar relative permittivity per tetrahedron
  SparseFactorMaker mode_solver = {};   // the sparse solver of the port-mode solves
  // Called after each record, in record order (not for a refused record).
  std::function<void(const FaceRecordReport&)> on_record = {};
  std::span<const double> tet_ur = {};            // scalar relative permeability per tetrahedron
  std::span<const double> frequencies = {};       // the sweep's frequencies, Hz
  std::span<const std::uint8_t> face_order = {};  // element order per mesh face (empty: 2)
};

// The boundary models of a model's face records, in record order, with the triangles
// of each (in the order of the mesh's face-tag group).
struct BoundaryModels {
  std::vector<Port> ports;
  std::vector<std::vector<std::uint64_t>> port_faces;
  std::vector<FaceOutcome> outcomes;  // one per face record
};

// Builds one model per face record that needs one. A driven port's number is one more
// than the number of driven ports built before it, so that port n is row and column
// n - 1 of the S-matrix; passive models ignore the number. The first refused record is
// the error.
Result<BoundaryModels> build_boundary_models(const TetMesh& mesh, std::span<const FaceSpec> faces,
                                             const BoundarySetup& setup);

// The model of one face record, or none for a kind that needs no model (a magnetic
// wall is the natural boundary). Refusals carry the kind and tag.
Result<std::optional<Port>> make_port(const FaceSpec& spec, const BoundaryInputs& in);

}  // namespace quellon::fd
