#pragma once
// Fixtures of the import tests: a scratch folder, STL and OBJ texts of triangle lists,
// and a unit cube of 12 outward triangles.
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark::testing {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/quellon_import_XXXXXX";
    path = mkdtemp(name) ? name : "/tmp";
  }
  ~ScratchDir() {
    if (path != "/tmp") std::system(("rm -rf " + path).c_str());
  }
  // Writes `bytes` to the file `name` in the folder; its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
};

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// A binary STL of the triangles (coordinates rounded to f32), header text and normals
// as given.
inline std::string binary_stl(const std::vector<Tri>& triangles, const std::string& header = "binary",
                              float normal = 0.0f) {
  std::string out = header;
  out.resize(80, ' ');
  put_u32(out, static_cast<std::uint32_t>(triangles.size()));
  for (const Tri& t : triangles) {
    for (int k = 0; k < 3; ++k) put_f32(out, normal);
    for (const Vec3& p : t.v)
      for (double x : p) put_f32(out, static_cast<float>(x));
    out += "\x07\x09";  // attribute bytes, ignored
  }
  return out;
}

// An ASCII STL of the triangles with line ends `eol`, all 17 significant digits kept.
inline std::string ascii_stl(const std::vector<Tri>& triangles, const std::string& eol = "\n") {
  std::string out = "solid test" + eol;
  for (const Tri& t : triangles) {
    out += "  facet normal 0 0 0" + eol + "    outer loop" + eol;
    for (const Vec3& p : t.v) out += fmt::format("      vertex {:.17g} {:.17g} {:.17g}", p[0], p[1], p[2]) + eol;
    out += "    endloop" + eol + "  endfacet" + eol;
  }
  return out + "endsolid test" + eol;
}

// The unit cube [0, 1]³ as 12 triangles facing out, two per side.
inline std::vector<Tri> unit_cube() {
  const std::array<Vec3, 8> p{Vec3{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 4, 7, 3}, {1, 2, 6, 5}};
  std::vector<Tri> out;
  for (const auto& q : quads) {
    out.push_back(Tri{{p[q[0]], p[q[1]], p[q[2]]}});
    out.push_back(Tri{{p[q[0]], p[q[2]], p[q[3]]}});
  }
  return out;
}

inline std::vector<Tri> reversed_triangles(std::vector<Tri> triangles) {
  for (Tri& t : triangles) std::swap(t.v[1], t.v[2]);
  return triangles;
}

}  // namespace tessark::testing
