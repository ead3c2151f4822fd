#pragma once
// The primitive kinds whose solids come from triangle soups: a mesh given as points and
// index triples, and an STL or OBJ file read again at every rebuild and proved closed.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/primitive_spec.hpp"

namespace tessark {

// The mesh's solid with crease angle 40°, every triangle flipped when the signed volume
// is negative; no triangle, an index out of range or zero volume is refused.
quellon::Result<FacetedSolid, std::string> build_mesh_solid(const PrimitiveSpec::MeshSolid& mesh);

// The file's solid, turned from y-up to z-up unless `z_up`, refused unless its surface
// is closed and consistently oriented; an inside-out surface is rebuilt facing out.
// Messages start with the path and ": "; a file the system cannot read is an
// ErrorKind::Os error with its errno, every other refusal ErrorKind::Value.
quellon::Result<FacetedSolid, quellon::Error> import_solid(const PrimitiveSpec::Import& import);
// The same with the message alone.
quellon::Result<FacetedSolid, std::string> build_import(const PrimitiveSpec::Import& import);

// Why the triangles are not a closed, consistently oriented two-manifold surface once
// corners equal up to the sign of zero are welded: a collapsed or duplicate triangle,
// or an edge not used exactly twice in opposite directions (edges checked by ascending
// vertex pair). None when they are.
std::optional<std::string> closedness_error(std::span<const Tri> triangles);

}  // namespace tessark
