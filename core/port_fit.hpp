#pragma once
// A port's declared size and filling against its face, checked alike by both solvers
// before they set a model up: a rectangular port's width and height against the face's
// extents, a coaxial port's radii against its rings, a lumped sheet's width and length
// against its extent across and along the current (sizes of 0 are taken from the face),
// and the er of a rectangular or coaxial port (free space for a Floquet port) against
// the material at its face. Each would otherwise run on the face's own values and read
// S-parameters of a guide the user did not describe.
#include <array>
#include <cstddef>
#include <numeric>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "core/mesh.hpp"
#include "core/model.hpp"

namespace quellon::port_fit {

// The distinct nodes of some faces, numbered locally, with union-find over them.
struct FaceNodes {
  std::vector<Index> nodes;
  std::unordered_map<Index, std::size_t> local;
  std::vector<std::size_t> parent;

  FaceNodes(const TetMesh& mesh, std::span<const Index> faces) {
    for (const Index f : faces)
      for (const Index v : mesh.tris.at(f))
        if (local.emplace(v, nodes.size()).second) nodes.push_back(v);
    parent.resize(nodes.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
  }
  std::size_t root(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(Index a, Index b) { parent[root(local.at(a))] = root(local.at(b)); }
};

// The unit vector along d, or (0, 0, 0) for a zero or non-finite d.
std::array<double, 3> unit(const std::array<double, 3>& d);

// Value errors for the first face record whose given size does not fit its face, each
// compared within 1e-6 of the model's size; records without a size to compare pass.
Status check_sizes(const TetMesh& mesh, const Model& model);

// A value error for the first rectangular or coaxial port whose declared er, or
// Floquet port (free space), differs from the er (or ur from 1) of a tetrahedron at
// its face; dispersive materials are not compared.
Status check_fillings(const TetMesh& mesh, const Model& model);

// Both, sizes first.
Status check(const TetMesh& mesh, const Model& model);

}  // namespace quellon::port_fit
