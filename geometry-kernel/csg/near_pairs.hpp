#pragma once
// The candidate pairs of the self-check: a superset of the pairs of triangles that meet
// improperly, found without looking at pairs that are certainly apart. Boxes along the
// axes do not tell long thin triangles apart (the fan of a face that meets a curve, the
// rungs across a curved trace): their boxes overlap in pairs that grow with the square
// of the outline. So the pairs are found in three ways, each in about linear work:
//   - triangles that share an edge, from the edges' incidence;
//   - triangles that share one vertex: the pairs of each vertex's triangles, where many
//     lie in one plane (a fan) only those whose corner angles there overlap, found by a
//     sweep around the vertex (two triangles that share only a vertex meet improperly
//     exactly when they overlap next to it: their intersection is convex);
//   - triangles that share no vertex, from a tree of oriented boxes (each box aligned to
//     the principal directions of its triangles, so that a run of thin parallel
//     triangles gets a thin box), pairs of boxes that are certainly apart (beyond a
//     margin that covers rounding) left out, and subtrees whose triangles all share a
//     vertex with the other side skipped.
#include <span>
#include <vector>

#include "geometry-kernel/csg/selfcheck.hpp"

namespace tessark::selfcheck {

// Pairs (i, j), i < j, sorted and without repeats, that include every pair for which
// meets_improperly holds. Triangles without area take part in none. Every coordinate must
// be finite and every index valid (the caller checks both). Runs on the shared pool; the
// result does not depend on the number of workers.
std::vector<IndexPair> near_pairs(std::span<const Vec3> points, std::span<const TriangleIndices> triangles);

}  // namespace tessark::selfcheck
