#pragma once
// Placing materials and physics on a geometry: keys resolved into targets, physics
// records appended, materials put on objects and volume groups. Every change of what
// is placed adds one to the store's physics version; a refused call changes nothing.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/key.hpp"
#include "geom/loaded_mesh.hpp"
#include "geom/physics_store.hpp"

namespace quellon::geometry {

// A key as a target. Edge keys are refused (ValueError); a group key needs a loaded
// mesh ("no loaded mesh for group '{}'") holding a group of that name ("no group '{}'
// in the loaded mesh"), both KeyError. Object ids are not checked.
Result<Target> resolve_target(const Key& key, const LoadedMesh* loaded);

// Every key in order; the first refusal is the result.
Result<std::vector<Target>> resolve_targets(std::span<const Key> keys, const LoadedMesh* loaded);

// Appends the record and returns its index.
std::size_t push_physics(PhysicsStore& store, PhysicsRecord record);

// A record of `kind` on the resolved keys; its values are checked first
// (check_values), and a port or boundary on a target that is never a face (a solid's
// id, a volume group of a loaded mesh) is refused here (refuse_never_a_face).
Result<std::size_t> add_physics(PhysicsStore& store, const Geometry& geometry, const LoadedMesh* loaded,
                                PhysicsKind kind, std::span<const Key> keys);

// A periodic pair: side a resolved first, then side b.
Result<std::size_t> add_periodic(PhysicsStore& store, const LoadedMesh* loaded, std::span<const Key> a,
                                 std::span<const Key> b);

// The solve a wave port's `mode_kind` asks for: "auto" (vector at f0, else TE), "te",
// "tm"; anything else is a ValueError.
Result<WaveModeKind> wave_mode_kind(std::string_view mode_kind, bool has_f0);

// A numerical wave port; `pec` lists the physics indices of its internal conductors.
Result<std::size_t> add_wave_port(PhysicsStore& store, const Geometry& geometry, const LoadedMesh* loaded,
                                  FaceSpec::WaveNumerical spec, std::span<const Key> keys,
                                  std::vector<std::size_t> pec);

// The face selections bounding an object, or why they cannot be had.
using FacesOf = std::function<Result<std::vector<Target::Face>>(ObjectId)>;

// The first live solid, no void, whose every face selection `faces` holds while one of
// them at least has a meshed solid on its far side (a solid of outer walls only, as
// an air cavity's, is no conductor core); a solid whose selections cannot be had is
// passed over.
std::optional<ObjectId> covered_meshed_solid(const Geometry& geometry, std::span<const Target::Face> faces,
                                             const FacesOf& faces_of);

// A surface impedance: refused when it is both sheet and two-sided (before the keys
// are looked at) and when its faces, with those of the surface impedances placed
// before, cover the whole shell of a meshed solid inside other meshed solids.
Result<std::size_t> add_surface_impedance(PhysicsStore& store, const Geometry& geometry,
                                          const LoadedMesh* loaded, FaceSpec::SurfaceImpedance spec,
                                          std::span<const Key> keys, const FacesOf& faces_of);

// The material slot on the place a key names; none for an edge key, a face, or a place
// without a material.
Result<std::optional<std::size_t>> material_slot(const PhysicsStore& store, const LoadedMesh* loaded,
                                                 const Key& key);

// The targets of a material placement, in key order: edge keys are skipped, every
// other key is resolved, and an object id past the object list is a KeyError (naming
// the groups of a loaded mesh, which has no objects).
Result<std::vector<Target>> material_targets(const Geometry& geometry, const LoadedMesh* loaded,
                                             std::span<const Key> keys);

// Puts the material of `slot` (none: no material) on every object and volume group of
// `targets`; faces and face groups take nothing. An object's material size becomes
// `size` (dropping the cached kernel model when it changes). Each placement or removal
// counts as a change, even of an absent entry.
void place_material(Geometry& geometry, PhysicsStore& store, std::span<const Target> targets,
                    std::optional<std::size_t> slot, std::optional<double> size);

// The two steps above: every key is checked before anything changes.
Status place_material(Geometry& geometry, PhysicsStore& store, const LoadedMesh* loaded,
                      std::span<const Key> keys, std::optional<std::size_t> slot,
                      std::optional<double> size);

}  // namespace quellon::geometry
