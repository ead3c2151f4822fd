#pragma once
// A gmsh mesh of a box with the face groups of a two-port waveguide section, made
// through the Python package (fd/tests/gmsh_box_groups.py): face tags 1 (z = 0),
// 2 (z = len) and 3 (the side walls). No test framework here: the benchmarks use it too.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd::test_meshes {

// The box [0, a] x [0, b] x [0, len] with mesh size h; none when gmsh fails or the
// file does not read back.
inline std::optional<TetMesh> gmsh_box(const std::string& python, const std::string& source_dir, double a, double b,
                                       double len, double h) {
  const std::string path = "/tmp/quellon_fd_box_" + std::to_string(::getpid()) + ".txt";
  const std::string cmd = python + " " + source_dir + "/fd/tests/gmsh_box_groups.py " + std::to_string(a) + " " +
                          std::to_string(b) + " " + std::to_string(len) + " " + std::to_string(h) + " " + path;
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(path);
  std::size_t n_nodes = 0, n_tets = 0, n_tris = 0;
  in >> n_nodes;
  std::vector<std::array<double, 3>> nodes(n_nodes);
  for (auto& p : nodes) in >> p[0] >> p[1] >> p[2];
  in >> n_tets;
  std::vector<std::array<std::uint64_t, 4>> tets(n_tets);
  for (auto& t : tets) in >> t[0] >> t[1] >> t[2] >> t[3];
  TetMesh m = TetMesh::build(std::move(nodes), std::move(tets));
  in >> n_tris;
  for (std::size_t i = 0; i < n_tris; ++i) {
    std::int32_t tag = 0;
    std::array<std::uint64_t, 3> t{};
    in >> tag >> t[0] >> t[1] >> t[2];
    std::sort(t.begin(), t.end());
    const auto f = m.tri_index.find(t);
    if (!f) return std::nullopt;
    m.face_tags[tag].push_back(*f);
  }
  const bool ok = static_cast<bool>(in);
  std::remove(path.c_str());
  if (!ok) return std::nullopt;
  return m;
}

}  // namespace quellon::fd::test_meshes
