#pragma once
// The tetrahedral mesher's result, also produced by the MSH reader for a loaded file,
// with its lazily built topology.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/topo/convention.hpp"
#include "geometry-kernel/topo/tet.hpp"

namespace tessark {

// One boundary or interface triangle; (c1 - c0) x (c2 - c0) points toward `front`.
struct BoundaryTri {
  std::array<std::uint64_t, 3> corners{};
  std::uint32_t front = 0;  // region on the normal's side, 0 for none
  std::uint32_t back = 0;   // region on the other side, 0 for none
  std::uint32_t face_tag = 0;         // mesh tag of the triangle's face group, 0 for none
  std::uint32_t surface = NONE;   // 0-based model surface index
  std::uint32_t reserved = 0;         // the mesher: the face's complex face; 0 from a file
};

// Where a mesh point came from on the model (kinds 0..3 in this order): a B-rep
// vertex, a point on a B-rep edge (curve) or face (surface), or an interior point.
enum class PointTagKind : std::uint32_t { Vertex = 0, Curve = 1, Surface = 2, Interior = 3 };

struct PointTag {
  PointTagKind kind = PointTagKind::Interior;
  std::uint32_t id = NONE;  // 0-based vertex, edge or face id; unused for Interior
};

// One mesh segment on a model curve.
struct FeatureSeg {
  std::array<std::uint64_t, 2> points{};
  std::uint32_t curve = NONE;  // 0-based curve index
};

struct VolumeRegion {
  std::vector<std::uint32_t> members;
  std::optional<std::string> name;
  std::uint32_t tag = 0;
};

struct MeshGroup {
  std::string name;
  std::vector<std::uint32_t> members;  // 0-based entity indices
};

// The topology of all tetrahedra of a volume mesh with the surface id of every face
// (NONE where no boundary record names the face).
struct VolumeTopology {
  TetTopology topology;
  std::vector<std::uint32_t> surface_ids;
};

// Once-only cell for the cached topology. A copied volume mesh starts with an empty
// cell; a moved one takes the cell along.
class VolumeTopologyCell {
 public:
  VolumeTopologyCell();
  VolumeTopologyCell(const VolumeTopologyCell&);
  VolumeTopologyCell(VolumeTopologyCell&&) noexcept;
  VolumeTopologyCell& operator=(const VolumeTopologyCell&);
  VolumeTopologyCell& operator=(VolumeTopologyCell&&) noexcept;
  ~VolumeTopologyCell();

  bool built() const;

 private:
  friend struct VolumeMesh;
  struct State;
  std::unique_ptr<State> state_;
};

struct VolumeMesh {
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<std::uint64_t, 4>> tets;
  std::vector<std::uint32_t> tet_regions;  // model region per tetrahedron
  std::vector<BoundaryTri> boundary;
  std::vector<Carrier> carriers;         // one per model surface
  std::vector<std::uint32_t> face_list;  // follows the carriers in the model
  std::vector<PointTag> point_tags;    // one per point
  std::vector<FeatureSeg> features;
  std::vector<std::array<std::uint64_t, 2>> periodic_pairs;  // (master point, slave point)
  std::uint64_t vertex_count = 0;                            // model vertex count
  MeshQuality quality;
  std::vector<VolumeRegion> volume_regions;
  std::vector<MeshGroup> face_groups;
  std::vector<MeshGroup> edge_groups;
  std::map<std::uint32_t, std::string> face_names;
  VolumeTopologyCell topology_cell;

  // The cached topology, built on first use (thread-safe) and kept with the mesh.
  const VolumeTopology& topology() const;
};

}  // namespace tessark
