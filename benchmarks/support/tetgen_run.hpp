#pragma once
// Runs the tetgen program on a PLC file and reads its mesh back: the seconds it reports
// for its work (total less output), its points and tetrahedra. Its output files are
// removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark::testing {

struct TetgenMesh {
  bool ok = false;
  double seconds = 0.0;
  std::vector<Vec3> points;
  std::vector<TetCorners> tets;
};

// `flags` without the leading dash; "V" is added for the timings.
inline TetgenMesh run_tetgen_mesh(const std::string& poly, const std::string& flags) {
  const std::string base = poly.substr(0, poly.size() - 5);
  const std::string log = base + ".log";
  TetgenMesh t;
  t.ok = std::system(("tetgen -" + flags + "V " + poly + " > " + log + " 2>&1").c_str()) == 0;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto seconds_after = [&](const std::string& key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
  };
  t.seconds = seconds_after("Total running seconds:") - seconds_after("Output seconds:");
  std::ifstream node(base + ".1.node"), ele(base + ".1.ele");
  if (t.ok && node && ele) {
    std::size_t n = 0, dim = 0, attrs = 0, marks = 0;
    node >> n >> dim >> attrs >> marks;
    t.points.resize(n);
    double skip = 0;
    for (Vec3& p : t.points) {
      node >> skip >> p[0] >> p[1] >> p[2];
      for (std::size_t k = 0; k < attrs + marks; ++k) node >> skip;
    }
    std::size_t m = 0, corners = 0, eattrs = 0;
    ele >> m >> corners >> eattrs;
    t.tets.resize(m);
    for (TetCorners& c : t.tets) {
      ele >> skip >> c[0] >> c[1] >> c[2] >> c[3];
      for (std::size_t k = 0; k < eattrs; ++k) ele >> skip;
    }
    t.ok = static_cast<bool>(ele);
  }
  for (const char* ext : {".1.ele", ".1.node", ".1.face", ".1.edge", ".log"}) std::remove((base + ext).c_str());
  return t;
}

}  // namespace tessark::testing
