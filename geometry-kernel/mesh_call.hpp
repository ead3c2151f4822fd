#pragma once
// The kernel model's mesh call: periodic requests matched to face pairs, the sizing
// with the call's overrides, the volume-mesh driver under a guard that turns an
// internal failure into a text, the min-angle rounds, the quality report with its
// metrics and records, and the group table. Every failure is one error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/group_table.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"
#include "geometry-kernel/volume_mesh_driver.hpp"

namespace tessark {

// The options of one mesh call, in their fixed order. Lengths are multiplied by the
// geometry's size scale; absent values keep the model's defaults.
struct MeshOptions {
  std::optional<double> maxh;
  std::optional<double> grading;
  std::optional<double> cells_across;
  std::optional<double> edge_curvature_default;
  std::optional<double> face_curvature_default;
  std::optional<double> thickness_coefficient;  // absent: 0, off
  std::optional<double> limit_1;
  std::optional<double> limit_2;
  std::optional<double> limit_3;
  std::optional<std::uint64_t> target_elements;
  std::optional<double> min_angle_deg;
  std::uint64_t volume_limit = 500000;
  double fixed_length = 0.0;
  std::optional<std::uint8_t> sizing_mode;  // absent: 1
  // The user's name of each region (entry r for region r), for the error texts.
  std::vector<std::string> region_labels;
  // The regions the solver mesh leaves out (holes): the warning about flat tetrahedra
  // counts and places only those it keeps.
  std::vector<std::uint32_t> left_out_regions;
};

// What a mesh call hands back.
struct MeshOutput {
  VolumeMesh mesh;
  MeshQuality quality;
  GroupTable groups;
  log::Session session;
  std::shared_ptr<const AssembledModel> model;
};

namespace mesh_call {

// The stage of the warnings about thin regions and parts (meshed finer than their size
// for their thinness, or left flat).
inline constexpr const char* THIN_STAGE = "mesher.thin";
// The stage of the warning about slivers the mesh keeps.
inline constexpr const char* SLIVER_STAGE = "mesher.slivers";
// The stage of the warning about a count target the mesh misses.
inline constexpr const char* COUNT_STAGE = "mesher.count";
// The smallest dihedral angle below which the records count a tetrahedron a sliver.
inline constexpr double SLIVER_DEG = 10.0;
// The most min-angle rounds after the first mesh.
inline constexpr int MAX_MIN_ANGLE_ROUNDS = 6;

// The user's text of a mesher error on `model` (MeshError::message with the model's
// complex and B-rep), regions named by `region_labels` (entry r for region r).
std::string error_message(const MeshError& error, const AssembledModel& model,
                          std::span<const std::string> region_labels = {});

// The pairs of one periodic request: per face of `side_a` in order, the face of
// `side_b` nearest to its image under `offset` (the earlier one on a tie), accepted
// within 1e-6 of L in centroid and 1e-6 L² in area, L the extent of the box of all face
// centroids (at least 1e-300); every face of `side_b` must be an image.
quellon::Result<std::vector<PeriodicPair>> match_faces(std::span<const TopoFace> faces,
                                                       std::span<const std::uint32_t> side_a,
                                                       std::span<const std::uint32_t> side_b, const Vec3& offset);

// The pairs of every periodic request of `model`, requests in list order, then those
// of the resolved pairs `resolved`, in their order. A side without faces is refused, and
// so is a face that the pairs make a copy of itself ("face {} is its own periodic
// image"), directly or through a chain of pairs.
quellon::Result<std::vector<PeriodicPair>> periodic_face_pairs(const KernelModel& model,
                                                               std::span<const PeriodicFaces> resolved = {});

// The size points one min-angle round appends: per sliver point p, h becomes the smaller
// of h_p and half the smallest h of the existing points q with |p - q| <= 2 max(h_q, h_p).
std::vector<SizePoint> round_size_points(std::span<const SizePoint> existing, std::span<const SizePoint> slivers);

// The whole call with `mesher` meshing each sizing; `periodic` as in KernelModel::mesh.
quellon::Result<MeshOutput> run(const KernelModel& model, double size_scale, const MeshOptions& options,
                                const VolumeMesher& mesher, std::span<const PeriodicFaces> periodic = {});

// Meshes one sizing of a model given its scene (mesher::mesh_blocks in KernelModel::mesh).
using SceneMesher =
    std::function<quellon::Result<VolumeMesh, MeshError>(const Scene&, const AssembledModel&, const MeshSizing&)>;

// KernelModel::mesh with `mesher` in place of the block driver (checks of its routes).
quellon::Result<MeshOutput> mesh_with(const KernelModel& model, double size_scale, const MeshOptions& options,
                                      const SceneMesher& mesher, std::span<const PeriodicFaces> periodic = {});

}  // namespace mesh_call
}  // namespace tessark
