#pragma once
// What the geometry layer reports around a finished solver mesh: the element count
// of every named tag group with the size and quality numbers (the payload of the
// Python MeshStats), and one tag per element for the viewer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/mesh.hpp"
#include "core/model.hpp"

namespace quellon {

struct MeshStats {
  std::vector<std::pair<std::string, std::size_t>> groups;  // (name, element count)
  std::size_t n_nodes = 0;
  std::size_t n_tets = 0;
  std::size_t n_tris = 0;  // every unique triangle, interior and boundary
  std::size_t n_edges = 0;
  std::size_t dofs_min = 0;  // uniform order 1: one per edge
  std::size_t dofs_max = 0;  // uniform order 2: two per edge and two per triangle
  double quality_min = 0.0;  // smallest dihedral angle, degrees
  std::size_t n_slivers = 0;
};

// "MeshStats(10 nodes, 12 tets, 30 edges, dofs 30..104, min dihedral 12.3 deg, 0 slivers)":
// the report as Python shows it (without the triangle count and the groups).
std::string to_text(const MeshStats& stats);

namespace fem_mesh {

// The report of `mesh`: volume groups in ascending tag order, then face groups, each
// under its name in `names` or "group_{tag}"; groups of equal names are merged into
// the first with their counts added.
MeshStats group_counts(const TetMesh& mesh, const std::map<Tag, std::string>& names,
                       double quality_min, std::size_t n_slivers);

// One tag per element (0 for none); an element under several tags takes the smallest.
std::vector<std::uint32_t> viewer_arrays(const TagMap& tags, std::size_t n_elements);

}  // namespace fem_mesh
}  // namespace quellon
