#pragma once
// Tagged box meshes and small helpers for the tests of the model-driven session, the
// port modes and the runs.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "td/mesh_gen.hpp"
#include "td/operator.hpp"
#include "td/waveform.hpp"

namespace quellon::td::testing {

// Face tags of the six sides of a tagged box.
enum BoxSide : std::int32_t { XMIN = 1, XMAX = 2, YMIN = 3, YMAX = 4, ZMIN = 5, ZMAX = 6 };

// The box [0,lx] x [0,ly] x [0,lz] of n cells with every boundary triangle under the
// face tag of its side and every tetrahedron under volume tag 1; with `split_z`, the
// tetrahedra whose centroid lies above z = split_z go to volume tag 2 instead.
inline TetMesh tagged_box(std::array<std::uint64_t, 3> n, Vec3 l, double split_z = INFINITY) {
  BoxMesh b = box_mesh(n[0], n[1], n[2], l[0], l[1], l[2]);
  TetMesh mesh = TetMesh::build(std::move(b.nodes), std::move(b.tets));
  for (Index t = 0; t < mesh.tris.size(); ++t) {
    if (mesh.tri_tets[t][0] != NONE && mesh.tri_tets[t][1] != NONE) continue;
    Vec3 centroid{0.0, 0.0, 0.0};
    for (const Index v : mesh.tris[t])
      for (int k = 0; k < 3; ++k) centroid[k] += mesh.nodes[v][k] / 3.0;
    for (int axis = 0; axis < 3; ++axis) {
      const double tol = 1e-9 * std::fabs(l[axis]);
      if (std::fabs(centroid[axis]) < tol) mesh.face_tags[1 + 2 * axis].push_back(t);
      if (std::fabs(centroid[axis] - l[axis]) < tol) mesh.face_tags[2 + 2 * axis].push_back(t);
    }
  }
  for (Index e = 0; e < mesh.tets.size(); ++e) {
    double z = 0.0;
    for (const Index v : mesh.tets[e]) z += 0.25 * mesh.nodes[v][2];
    mesh.volume_tags[z > split_z ? 2 : 1].push_back(e);
  }
  return mesh;
}

inline MaterialSpec vacuum_spec(Tag tag) {
  MaterialSpec m;
  m.volume_tag = tag;
  m.er = 1.0;
  m.ur = 1.0;
  return m;
}

inline FaceSpec rectangular(Tag tag, std::size_t m, std::size_t n) {
  return FaceSpec{FaceSpec::Rectangular{tag, 0.0, 0.0, {m, n}, 1.0, 1.0}};  // sizes from the face
}

// A waveform that records its sample times and fails (with "boom") at sample `fail_at`.
class RecordingWaveform final : public Waveform {
 public:
  explicit RecordingWaveform(double value = 1.0, std::size_t fail_at = SIZE_MAX)
      : value_(value), fail_at_(fail_at) {}
  Result<double, std::string> sample(double t) override {
    times.push_back(t);
    if (times.size() > fail_at_) return fail(std::string("boom"));
    return value_;
  }
  std::vector<double> times;

 private:
  double value_;
  std::size_t fail_at_;
};

}  // namespace quellon::td::testing
