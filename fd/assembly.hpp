#pragma once
// The complex symmetric system of one frequency, as triplets in the free-DOF
// numbering, and the right-hand sides of the driven ports:
//   K = S - k0^2 sum_g d_g(f) M_g + j k0^2 / (omega eps0) M_sigma + the boundary terms.
// An AssemblyCache, built once per sweep, holds the element values of the free DOFs in
// their output order and the face slots of the boundary models; a frequency is then one
// linear pass plus the boundary triangles.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/core.hpp"
#include "fd/basis.hpp"
#include "fd/boundary_model.hpp"
#include "fd/dofmap.hpp"
#include "fd/tet_assembly.hpp"

namespace quellon::fd {

// A global face with its vertices (in the face's vertex order) and its DOF layout.
struct FaceTriangle {
  std::array<Vec3, 3> points{};
  DofLayout layout;
};

// One entry of a sparse matrix in the free numbering.
struct Triplet {
  std::size_t row = 0;
  std::size_t col = 0;
  std::complex<double> value;
};

// What the cache is built from. The mesh, basis and models must outlive the cache.
struct AssemblyInputs {
  const TetMesh& mesh;
  const Basis& basis;
  const ElementTriplets& elements;  // curl-curl and mass values of every element block
  const FreeDofs& free;
  std::span<const Port> ports;
  std::span<const std::vector<Index>> port_faces;  // per model, its global faces
  // Dispersive groups 1, 2, ...: the material of each (group 0 is the rest).
  std::span<const MaterialRegion* const> dispersive = {};
  // Group of every tetrahedron (empty: all in group 0).
  std::span<const std::uint16_t> tet_groups = {};
  // Conductivity mass values in element-triplet order, when any material conducts.
  std::optional<std::span<const std::complex<double>>> sigma_mass = {};
};

struct AssemblyCache {
  const TetMesh* mesh = nullptr;
  const Basis* basis = nullptr;
  std::span<const Port> ports;
  std::span<const std::vector<Index>> port_faces;
  std::vector<const MaterialRegion*> dispersive;
  // The kept volume triplets (both DOFs free), in element-triplet order: free row and
  // column, group, and the cached values.
  std::vector<std::size_t> kept_rows;
  std::vector<std::size_t> kept_cols;
  std::vector<std::uint16_t> groups;
  std::vector<std::complex<double>> curl_values;
  std::vector<std::complex<double>> mass_values;
  std::optional<std::vector<std::complex<double>>> sigma_values;
  // The face slots of the models whose row and column are free, in model, face and
  // slot order: the basis's slot, its free row and column, and its accumulator.
  std::vector<std::size_t> kept_slots;
  std::vector<std::size_t> kept_slot_rows;
  std::vector<std::size_t> kept_slot_cols;
  std::vector<std::size_t> kept_slot_values;
  // The faces of every model, sorted and once each, and where each face's accumulators
  // start in slot_values (faces + 1). Interior faces have none.
  std::vector<Index> model_faces;
  std::vector<std::size_t> model_face_slots;
  std::vector<std::size_t> free;      // free index -> DOF
  std::vector<std::int64_t> map;      // DOF -> free index, or -1
  std::vector<QuadPoint> quad;        // the degree-4 triangle rule
  std::vector<std::complex<double>> slot_values;  // scratch: one accumulator per model-face slot
  // Per model, the free triplets of its term with coefficient 1 when it acts on its
  // face's mean field (Port::voltage_axis); empty for the others, which use the slots.
  std::vector<std::vector<Triplet>> averaged;

  // A stop request seen between blocks (of 65536 element triplets, then of 1024
  // tetrahedra: the blocks of `progress`) leaves the cache incomplete: the caller that
  // asked for the stop drops it.
  static AssemblyCache create(const AssemblyInputs& in, const std::stop_token& stop = {},
                              const BlockProgress& progress = {});
  std::size_t n_free() const { return free.size(); }
};

namespace assembly {

FaceTriangle face_triangle(const TetMesh& mesh, const Basis& basis, Index face);

// Fills rows, cols and vals (cleared first, capacity kept) with the system at f_hz:
// the volume part, then the boundary part; both triangles of every block, repeated
// positions to be summed. Returns port_rhs at the same frequency. A stop request seen
// between blocks of triplets leaves the system incomplete: the caller that asked for
// the stop drops it.
std::vector<std::vector<std::complex<double>>> assemble_system(AssemblyCache& cache, double f_hz,
                                                               std::vector<std::size_t>& rows,
                                                               std::vector<std::size_t>& cols,
                                                               std::vector<std::complex<double>>& vals,
                                                               const std::stop_token& stop = {});

// The surface matrix of model i alone: gamma (or 1 with `unit`, element terms then
// ignored) times the plain surface term, or its element tensors.
std::vector<Triplet> assemble_port_matrix(const AssemblyCache& cache, std::size_t i, const FreqContext& ctx,
                                          bool unit);

// The same for any numbering: `map` takes a DOF to its row (or -1 to leave it out),
// `faces` are the model's faces in its order. A model with a voltage axis gives its
// term on the face's mean field (averaged_surface).
std::vector<Triplet> model_surface(const TetMesh& mesh, const Basis& basis, std::span<const std::int64_t> map,
                                   const Port& port, std::span<const Index> faces, const FreqContext& ctx, bool unit);

// The term coef b b^T / A of a face that acts on its mean field along `axis` (a unit
// vector): b_i the integral of N_i . axis over the faces, A their area (normalised
// units), in the numbering of `map`.
std::vector<Triplet> averaged_surface(const TetMesh& mesh, const Basis& basis, std::span<const std::int64_t> map,
                                      std::span<const Index> faces, const Vec3& axis, std::complex<double> coef);

}  // namespace assembly

// One right-hand side per driven model, in model order, over the free DOFs: the
// integral of N_i . source over the model's faces.
std::vector<std::vector<std::complex<double>>> port_rhs(const AssemblyCache& cache, const FreqContext& ctx);

}  // namespace quellon::fd
