#pragma once
// The share of a face's boundary each atlas piece gets: the runs of the inner edges and
// of the boundary loops between the samples where pieces meet, each given to the piece
// (or the two pieces) its nearest facet edges vote for.
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/surface/atlas/piece_charts.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"

namespace tessark::atlas {

// Sample index -> the pieces that meet there (repeats allowed).
using CutEnds = absl::flat_hash_map<std::uint32_t, std::vector<std::size_t>>;

// A run of a closed loop: its first position and its number of steps.
struct LoopRun {
  std::size_t start = 0;
  std::size_t count = 0;
  bool operator==(const LoopRun&) const = default;
};

// The consecutive sample pairs of an open path from position `from` to `to` (both
// included), pairs of two equal samples left out.
std::vector<SamplePair> path_edges(std::span<const std::uint32_t> path, std::size_t from, std::size_t to);

// The consecutive pairs of a closed loop from position `start` over `count` steps,
// positions modulo its length; pairs of two equal samples left out.
std::vector<SamplePair> loop_edges(std::span<const std::uint32_t> loop, std::size_t start, std::size_t count);

// The positions from `from` (included) to `to` (excluded) whose sample is a key of
// `cut_ends`; keep_mapped_b: all positions of a closed loop.
std::vector<std::size_t> keep_mapped(std::span<const std::uint32_t> path, std::size_t from, std::size_t to,
                                     const CutEnds& cut_ends);
std::vector<std::size_t> keep_mapped_b(std::span<const std::uint32_t> loop, const CutEnds& cut_ends);

// The runs between consecutive cut positions (ascending), the last closing to the
// first across the loop's end.
std::vector<LoopRun> runs_of_loop(std::span<const std::size_t> cuts, std::size_t length);

// The values of a that occur in b, in a's order.
std::vector<std::size_t> keep_listed(std::span<const std::size_t> a, std::span<const std::size_t> b);

// table[i] for each index i.
std::vector<std::size_t> gather_by_index(std::span<const std::size_t> table, std::span<const std::size_t> indices);

// Starting from value a at index b, the index with the largest value; a later one wins
// ties.
std::size_t last_max_index(std::span<const std::size_t> indices, std::span<const std::size_t> values, std::size_t a,
                           std::size_t b);

// The pair whose segment (between the positions of its vertices) lies nearest the
// point; the earlier pair on ties. None for no pairs.
std::optional<VertexPair> nearest_edge(const Vec3& point, std::span<const VertexPair> pairs,
                                       std::span<const Vec3> positions);

// The (piece, piece) entry with the largest count; ties go to the smaller first piece,
// then the smaller second piece. None for no entries.
using PiecePair = std::pair<std::size_t, std::size_t>;
std::optional<PiecePair> max_count_entry(const absl::flat_hash_map<PiecePair, std::size_t>& counts);

// Every piece's runs of the inner edges and boundary loops. Fails with "an outline
// without facets" when a loop run must be voted for but no open facet edge is found.
quellon::Result<PieceOutlines, AtlasError> piece_outlines(const AtlasInput& input, const AtlasCuts& cuts);

}  // namespace tessark::atlas
