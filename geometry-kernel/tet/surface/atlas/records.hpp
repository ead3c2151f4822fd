#pragma once
// The records of the atlas of a curved face: what the face mesher hands in (the face
// of a block's B-rep with its boundary samples and the face's size), the vertex pairs
// of the facet mesh, the pinned cut ends, the traced cuts and their sampled chains, and
// the two ways the atlas can fail.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"

namespace tessark::atlas {

// An undirected facet-mesh edge by its vertex ids, the smaller first.
using VertexPair = std::array<std::uint32_t, 2>;

inline VertexPair vertex_pair(std::uint32_t a, std::uint32_t b) { return a < b ? VertexPair{a, b} : VertexPair{b, a}; }

// The face's size at a point: the block's size field lowered to the face's limit.
struct FaceSize {
  const SizeField* field = nullptr;
  double limit = std::numeric_limits<double>::infinity();
  double operator()(const Vec3& p) const { return std::fmin(field->size_at(p), limit); }
};

// The face an atlas is built for and what the face mesher knows of its boundary. The
// facets are the complex's triangles listed by the face; sample lists hold indices into
// `samples`.
struct AtlasInput {
  const Plc& plc;
  const BrepModel& model;
  std::size_t face = 0;
  // The block's boundary sample points.
  std::span<const Vec3> samples;
  // The face's closed boundary loops; the last sample joins back to the first.
  std::span<const std::vector<std::uint32_t>> loops;
  // The face's inner edges, each sampled as an open path, with its B-rep edge id.
  std::span<const std::vector<std::uint32_t>> inner_paths;
  std::span<const std::uint32_t> inner_path_edges;
  // Per B-rep edge id, the samples along that edge.
  std::span<const std::vector<std::uint32_t>> edge_sample_lists;
  // Samples that must become vertices of the piece holding them.
  std::span<const std::uint32_t> pinned;
  // Points handed to the piece holding them.
  std::span<const Vec3> extra_points;
  FaceSize face_size;
};

// A pinned point: tag 0 a boundary sample (index into the samples), tag 1 a point of
// the atlas's own (index into its point list). Keys order by tag, then index.
struct SnapPoint {
  std::uint32_t tag = 0;
  std::uint32_t index = 0;
  Vec3 point{};

  std::pair<std::uint32_t, std::uint32_t> key() const { return {tag, index}; }
  bool operator==(const SnapPoint&) const = default;
};

// A traced cut between two pieces: its facet-mesh vertices in path order with their
// positions and cumulative chord lengths (from 0), its pinned ends, and the pieces of
// the two facets of its first edge.
struct CutPath {
  std::vector<Vec3> points;
  std::vector<double> lengths;
  SnapPoint start;
  SnapPoint end;
  std::size_t piece_a = 0;
  std::size_t piece_b = 0;
  std::uint32_t first_vertex = 0;
  std::uint32_t last_vertex = 0;
};

// The current sampling of one cut (chain k samples cut k), from its start to its end;
// both pieces share it point for point.
struct CutChain {
  std::size_t piece_a = 0;
  std::size_t piece_b = 0;
  std::vector<SnapPoint> points;
};

// A boundary sample the atlas asks for: on B-rep edge `edge`, at chord length `at`
// along the edge's polyline from its first point.
struct BoundaryRefinement {
  std::uint32_t edge = 0;
  double at = 0.0;
  bool operator==(const BoundaryRefinement&) const = default;
};

// Why a face has no atlas: a fixed text, or a non-empty list of boundary samples to add
// before the face is tried again.
struct AtlasError {
  std::variant<std::string, std::vector<BoundaryRefinement>> value;

  bool is_refine() const { return value.index() == 1; }
  const std::string& message() const { return std::get<0>(value); }
  const std::vector<BoundaryRefinement>& refine() const { return std::get<1>(value); }
};

}  // namespace tessark::atlas
