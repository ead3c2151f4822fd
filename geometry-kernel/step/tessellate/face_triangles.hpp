#pragma once
// The second half of tessellating one STEP face: its parameter-plane domain
// triangulated with its loops' segments as constraints, interior grid points where the
// surface bends, the triangles outside the domain dropped, edge flips toward better
// angles, and the triangles in model space facing as the face's sense says. Bound
// segments that cross or that the triangulation loses ask for finer edge samples.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/step/tessellate/bound_crossings.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/edge_flips.hpp"
#include "geometry-kernel/step/tessellate/face_domain.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"

namespace tessark::tessellate {

// The Split of the recorded segments (indices into `segments`) at least 0.95 of the
// longest recorded one in model space, in recorded order, by their model points.
FaceResult split_request(std::span<const Vec3> points, std::span<const SegmentIndices> segments,
                         std::span<const std::size_t> recorded);

// The triangles in model space, skipping those with two equal model points: (a, b, c)
// when the parameter points run counter-clockwise and `sense` is set, or run otherwise
// and it is clear; (a, c, b) else.
std::vector<std::array<Vec3, 3>> emit_triangles(std::span<const TriangleIndices> triangles,
                                                std::span<const Vec3> points, std::span<const Point2> params,
                                                bool sense);

// The segments, in order, of two distinct model points that are no edge of the
// triangles.
// The triangles (no enclosing vertex, in slot order) that lie inside an odd number of
// the bounds, found by walking the triangulation from the enclosing triangle across
// its edges and turning at every bound segment: linear in the triangles, where a
// point-in-bounds test of each triangle costs the edges across its line. None when a
// segment is missing, split, repeated or of zero length, or the walk meets a triangle
// from both sides; the callers then test the triangles' centroids.
std::optional<std::vector<TriangleIndices>> triangles_inside_bounds(const cdt2::Triangulation& cdt,
                                                                   std::span<const SegmentIndices> segments);

std::vector<std::size_t> missing_segments(std::span<const TriangleIndices> triangles, std::span<const Vec3> points,
                                          std::span<const SegmentIndices> segments);

// The face's result from its domain. With `diagnose`, crossing or lost bound segments
// give a Split; without, they are recorded as a warning naming the face.
FaceResult triangulate_domain(const TessContext& context, const FaceDomain& domain, bool diagnose);

// The whole face: its domain (face_domain), then triangulate_domain.
FaceResult tessellate_face(const TessContext& context, const StepFace& face, bool diagnose);

}  // namespace tessark::tessellate
