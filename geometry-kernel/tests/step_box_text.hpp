#pragma once
// Axis-aligned boxes written as the text of a STEP file by hand: eight vertices, twelve
// line edges and six planar faces each, every loop counter-clockwise about the face's
// outward normal, one MANIFOLD_SOLID_BREP per box.
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "common/text_format.hpp"

namespace tessark::step_test {

struct TextBox {
  std::array<double, 3> origin{};
  double side = 1.0;
};

// The file; `units` is the text of the length unit instance (none: no unit named).
inline std::string boxes_step_text(const std::vector<TextBox>& boxes, const std::string& unit = "") {
  using quellon::text::record;
  auto point_text = [](const std::array<double, 3>& p) {
    return fmt::format("({},{},{})", record(p[0]), record(p[1]), record(p[2]));
  };
  std::string data;
  int id = 0;
  auto add = [&](const std::string& body) {
    data += fmt::format("#{}={};\n", ++id, body);
    return id;
  };
  // Corner i + 2j + 4k sits at origin + side (i, j, k).
  static constexpr std::array<std::array<int, 4>, 6> kLoops = {{
      {0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}}};
  static constexpr std::array<std::array<double, 3>, 6> kNormals = {
      {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}}};
  std::vector<int> solids;
  for (const TextBox& box : boxes) {
    std::array<std::array<double, 3>, 8> corner{};
    std::array<int, 8> vertex{};
    for (int c = 0; c < 8; ++c) {
      for (int k = 0; k < 3; ++k) corner[c][k] = box.origin[k] + box.side * ((c >> k) & 1);
      const int point = add("CARTESIAN_POINT(''," + point_text(corner[c]) + ")");
      vertex[c] = add(fmt::format("VERTEX_POINT('',#{})", point));
    }
    // One EDGE_CURVE per corner pair, from the lower corner to the higher.
    std::array<std::array<int, 8>, 8> edge{};
    auto edge_of = [&](int a, int b) {
      if (a > b) std::swap(a, b);
      if (edge[a][b]) return edge[a][b];
      const int axis = b - a == 1 ? 0 : b - a == 2 ? 1 : 2;
      const int point = add("CARTESIAN_POINT(''," + point_text(corner[a]) + ")");
      const int dir = add("DIRECTION(''," + point_text({1.0 * (axis == 0), 1.0 * (axis == 1), 1.0 * (axis == 2)}) + ")");
      const int vec = add(fmt::format("VECTOR('',#{},{})", dir, record(box.side)));
      const int line = add(fmt::format("LINE('',#{},#{})", point, vec));
      return edge[a][b] = add(fmt::format("EDGE_CURVE('',#{},#{},#{},.T.)", vertex[a], vertex[b], line));
    };
    std::string faces;
    for (int f = 0; f < 6; ++f) {
      std::string oriented;
      for (int k = 0; k < 4; ++k) {
        const int a = kLoops[f][k], b = kLoops[f][(k + 1) % 4];
        const int e = edge_of(a, b);
        oriented += fmt::format("{}#{}", k ? "," : "", add(fmt::format("ORIENTED_EDGE('',*,*,#{},{})", e, a < b ? ".T." : ".F.")));
      }
      const int loop = add(fmt::format("EDGE_LOOP('',({}))", oriented));
      const int bound = add(fmt::format("FACE_OUTER_BOUND('',#{},.T.)", loop));
      const auto& o = corner[kLoops[f][0]];
      const int at = add("CARTESIAN_POINT(''," + point_text(o) + ")");
      const auto& n = kNormals[f];
      const int axis = add("DIRECTION(''," + point_text(n) + ")");
      const int placement = add(fmt::format("AXIS2_PLACEMENT_3D('',#{},#{},$)", at, axis));
      const int plane = add(fmt::format("PLANE('',#{})", placement));
      faces += fmt::format("{}#{}", f ? "," : "", add(fmt::format("ADVANCED_FACE('',(#{}),#{},.T.)", bound, plane)));
    }
    const int shell = add(fmt::format("CLOSED_SHELL('',({}))", faces));
    solids.push_back(add(fmt::format("MANIFOLD_SOLID_BREP('box{}',#{})", solids.size(), shell)));
  }
  if (!unit.empty()) add(unit);
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

}  // namespace tessark::step_test
