#pragma once
// Curved faces for the atlas tests: faceted solids of the kernel's primitives and gmsh
// surface meshes, each recovered into a B-rep by build_brep.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brep_test_support.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "python_reference.hpp"
#include "scene_test_support.hpp"

namespace tessark::testing {

// A solid's complex and the B-rep recovered from it.
struct Recovered {
  Plc plc;
  BrepModel model;
};

inline Recovered recovered(const FacetedSolid& solid) {
  OwnedScene scene;
  scene.solid(solid, 1);
  Recovered r{assembled(scene), {}};
  r.model = build_brep(r.plc);
  return r;
}

// A gmsh surface mesh as a complex, one complex face per gmsh surface.
inline Recovered gmsh_solid(const std::string& solid, double size) {
  const nlohmann::json mesh = python_reference("gmsh_surface_mesh.py", {{"solid", solid}, {"size", size}});
  Recovered r;
  if (!mesh.is_object()) {
    ADD_FAILURE() << "gmsh gave no mesh of " << solid;
    return r;
  }
  PlcBuilder b;
  for (const auto& p : mesh["points"]) b.point(p.get<Vec3>());
  const auto faces = mesh["faces"].get<std::vector<std::uint32_t>>();
  for (std::uint32_t f = 0; f <= *std::max_element(faces.begin(), faces.end()); ++f)
    b.add_face(Carrier{Carrier::Facets{}});
  for (std::size_t t = 0; t < faces.size(); ++t) b.triangle(mesh["triangles"][t].get<PlcTriangle>(), faces[t]);
  r.plc = std::move(b.plc);
  r.model = build_brep(r.plc);
  return r;
}

}  // namespace tessark::testing
