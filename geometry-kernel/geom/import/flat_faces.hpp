#pragma once
// Which patches of a welded soup are flat, and their planes. A patch is flat when its
// corners lie within 1e-9 × max(box diagonal, 1) of its first triangle's plane, or,
// failing that, within the round-off of the file's coordinates (binary STL keeps float32,
// text files a number of digits) of their fitted plane. The corners of a patch flat only
// to round-off are moved onto its plane (onto the meeting line or point of all the flat
// planes they lie on), so that the faces of the solid are exactly flat, like those of a
// built primitive; a patch whose corners cannot be moved so (planes that do not meet at a
// corner, a triangle that would fold or collapse) stays curved.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::import {

struct FlatFaces {
  std::vector<std::optional<Carrier::Plane>> planes;  // per patch: its plane, none when curved
  std::vector<Vec3> vertices;                         // the soup's vertices, moved onto the planes
  bool moved = false;                                 // whether any vertex moved
};

// `patches` lists each patch's triangles (ascending), `normals` each triangle's unit
// normal; `tol` is the tolerance of exact flatness.
FlatFaces flat_faces(std::vector<Vec3> vertices, const std::vector<std::array<std::uint32_t, 3>>& corners,
                     const std::vector<std::vector<std::uint32_t>>& patches, const std::vector<Vec3>& normals,
                     double tol);

// How far the coordinates of `points` may lie from the values their writer had: half a
// unit of the finest last digit they show, and relatively half a unit of the last of as
// many significant digits as the longest shows (at least 2^-52), or 2^-24 when every
// value may be a float32 written out; 0 when all are zero.
double coordinates_roundoff(std::span<const Vec3> points);

}  // namespace tessark::import
