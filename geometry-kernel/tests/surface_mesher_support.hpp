#pragma once
// Blocks for the surface driver's tests and benchmark: kernel models of primitive solids
// (and their booleans) assembled into a B-rep, with their sizing and size field at one
// global size, and the measures the comparisons read of a surface mesh.
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark::testing {

inline FacetedSolid primitive_solid(const PrimitiveSpec& spec, double maxh) {
  PrimitiveResult r = build_primitive(spec, maxh);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

inline PrimitiveSpec box_spec(const Vec3& position, const Vec3& size) {
  return PrimitiveSpec{PrimitiveSpec::Box{size, position}};
}

inline PrimitiveSpec cylinder_spec(const Vec3& base, const Vec3& axis, double radius, double height) {
  PrimitiveSpec::Cylinder c;
  c.radius = radius;
  c.height = height;
  c.position = base;
  c.axis = axis;
  c.segments = 96;
  return PrimitiveSpec{c};
}

inline PrimitiveSpec sphere_spec(const Vec3& centre, double radius) {
  PrimitiveSpec::Sphere s;
  s.radius = radius;
  s.position = centre;
  return PrimitiveSpec{s};
}

inline PrimitiveSpec torus_spec(const Vec3& centre, const Vec3& axis, double major, double minor) {
  PrimitiveSpec::Torus t;
  t.major_radius = major;
  t.minor_radius = minor;
  t.position = centre;
  t.axis = axis;
  t.segments = 96;
  t.ring_segments = 48;
  return PrimitiveSpec{t};
}

// A meshed block's inputs: the assembled model, its sizing at size h and its field,
// and the kernel model whose scene was assembled.
struct SurfaceBlock {
  std::shared_ptr<const AssembledModel> model;
  MeshSizing sizing;
  std::optional<SizeField> field;
  std::shared_ptr<const KernelModel> kernel;

  Scene scene() const { return Scene{kernel->objects, kernel->ids, kernel->sheets}; }
};

// The sheets are filed under numbers 1, 2, … in order.
inline SurfaceBlock surface_block(const std::vector<FacetedSolid>& solids, double h,
                                  const std::vector<Sheet>& sheets = {}) {
  auto owned = std::make_shared<KernelModel>(h);
  KernelModel& kernel = *owned;
  for (const FacetedSolid& s : solids) kernel.add_object(s, {}, std::nullopt);
  for (std::uint32_t i = 0; i < sheets.size(); ++i)
    if (auto added = kernel.add_sheet(sheets[i], i + 1, std::nullopt); !added.ok())
      throw std::runtime_error(added.error().message);
  auto brep = kernel.brep();
  if (!brep.ok()) throw std::runtime_error(brep.error().message);
  SurfaceBlock block;
  block.model = *brep;
  block.kernel = owned;
  auto sizing = MeshSizing::from_model(kernel);
  if (!sizing.ok()) throw std::runtime_error(sizing.error().message);
  block.sizing = *sizing;
  block.field.emplace(sizing::build(*block.model, block.sizing));
  return block;
}

// The three solids the driver is compared with gmsh on, at size h: a box with a
// cylindrical hole, a sphere inside a box, a torus. Names as the gmsh script knows them.
inline std::vector<FacetedSolid> reference_solids(const std::string& name, double h) {
  if (name == "box_with_hole") {
    const FacetedSolid box = primitive_solid(box_spec({-1, -1, -0.5}, {2, 2, 1}), h);
    const FacetedSolid hole = primitive_solid(cylinder_spec({0.2, 0.1, -1}, {0, 0, 1}, 0.45, 2), h);
    auto cut = boolean_faceted(box, hole, BooleanOp::Difference);
    if (!cut.ok()) throw std::runtime_error("box_with_hole: the boolean failed");
    return {std::move(cut).value()};
  }
  if (name == "sphere_in_box")
    return {primitive_solid(box_spec({-1, -1, -1}, {2, 2, 2}), h), primitive_solid(sphere_spec({0.1, -0.1, 0.05}, 0.6), h)};
  if (name == "torus") return {primitive_solid(torus_spec({0.2, -0.1, 0.3}, {0, 0, 1}, 1.1, 0.35), h)};
  throw std::invalid_argument("unknown solid " + name);
}

// A 10 x 10 x 0.5 slab from the origin with n x n vias of radius 0.1 through it, each
// a solid of its own inside the slab (the gmsh script's "via_slab").
inline std::vector<FacetedSolid> via_slab(int n, double h) {
  std::vector<FacetedSolid> out{primitive_solid(box_spec({0, 0, 0}, {10, 10, 0.5}), h)};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      PrimitiveSpec via = cylinder_spec({(i + 0.5) * 10 / n, (j + 0.5) * 10 / n, 0}, {0, 0, 1}, 0.1, 0.5);
      std::get<PrimitiveSpec::Cylinder>(via.value).segments = 16;
      out.push_back(primitive_solid(via, h));
    }
  return out;
}

// Per B-rep face, the area of its triangles.
inline std::vector<double> face_areas(const SurfaceMesh& mesh) {
  std::vector<double> out;
  for (const auto& tris : mesh.face_triangles) {
    double a = 0.0;
    for (const auto& t : tris) {
      const Vec3 n = vec3::cross(vec3::sub(mesh.points[t[1]], mesh.points[t[0]]),
                                 vec3::sub(mesh.points[t[2]], mesh.points[t[0]]));
      a += 0.5 * vec3::norm(n);
    }
    out.push_back(a);
  }
  return out;
}

// The smallest triangle angle of the mesh in degrees.
inline double smallest_angle(const SurfaceMesh& mesh) {
  double smallest = 180.0;
  for (const auto& tris : mesh.face_triangles)
    for (const auto& t : tris)
      smallest = std::fmin(smallest, quality::triangle_min_angle_deg(mesh.points[t[0]], mesh.points[t[1]],
                                                                     mesh.points[t[2]]));
  return smallest;
}

inline std::size_t triangle_count(const SurfaceMesh& mesh) {
  std::size_t n = 0;
  for (const auto& tris : mesh.face_triangles) n += tris.size();
  return n;
}

}  // namespace tessark::testing
