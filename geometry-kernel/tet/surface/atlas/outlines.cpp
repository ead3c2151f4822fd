/*
 * Splits a face's inner paths and boundary loops into runs and hands each run's sample pairs to
 * atlas pieces. One CutEnds map decides where loops split: piece_outlines fills it from the
 * chains' end samples, then inner_edge_runs adds path ends and repeated_samples adds samples
 * visited more than once. Only then are the loops cut. A run goes to the piece listed at both of
 * its ends, and when that leaves a choice its pairs vote by their nearest facet edges.
 */
#include "geometry-kernel/tet/surface/atlas/outlines.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"

namespace tessark::atlas {

namespace {

// The squared distance from p to segment [a, b], the projection clamped to the
// segment, its denominator floored at 1e-300.
double segment_distance2(const Vec3& p, const Vec3& a, const Vec3& b) {
  // When a equals b the numerator is 0 and the floor turns 0/0 into 0, so the result is the
  // distance to a.
  const Vec3 ab = vec3::sub(b, a);
  const double t = std::clamp(vec3::dot(vec3::sub(p, a), ab) / std::fmax(vec3::dot(ab, ab), 1e-300), 0.0, 1.0);
  const Vec3 e = vec3::sub(p, vec3::add(a, vec3::scale(ab, t)));
  return vec3::dot(e, e);
}

// Smaller in IEEE total order (NaNs last for positive NaN).
bool total_less(double a, double b) {
  // For a negative x the mask covers all bits but the sign, and flipping them makes larger
  // magnitudes sort lower, so -2.0 comes before -1.0 and -0.0 just before +0.0. For other x the
  // mask is 0.
  auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

Vec3 midpoint(const Vec3& a, const Vec3& b) { return vec3::scale(vec3::add(a, b), 0.5); }

}  // namespace

std::vector<SamplePair> path_edges(std::span<const std::uint32_t> path, std::size_t from, std::size_t to) {
  std::vector<SamplePair> out;
  for (std::size_t i = from; i < to && i + 1 < path.size(); ++i)
    if (path[i] != path[i + 1]) out.push_back({path[i], path[i + 1]});
  return out;
}

std::vector<SamplePair> loop_edges(std::span<const std::uint32_t> loop, std::size_t start, std::size_t count) {
  std::vector<SamplePair> out;
  if (loop.empty()) return out;
  // Loop {5, 6, 7} with start 2 and count 2 gives (7, 5) and (5, 6); a count equal to the loop's
  // length includes the closing pair.
  for (std::size_t step = 0; step < count; ++step) {
    const std::uint32_t a = loop[(start + step) % loop.size()], b = loop[(start + step + 1) % loop.size()];
    if (a != b) out.push_back({a, b});
  }
  return out;
}

std::vector<std::size_t> keep_mapped(std::span<const std::uint32_t> path, std::size_t from, std::size_t to,
                                     const CutEnds& cut_ends) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to && i < path.size(); ++i)
    if (cut_ends.contains(path[i])) out.push_back(i);
  return out;
}

std::vector<std::size_t> keep_mapped_b(std::span<const std::uint32_t> loop, const CutEnds& cut_ends) {
  return keep_mapped(loop, 0, loop.size(), cut_ends);
}

std::vector<LoopRun> runs_of_loop(std::span<const std::size_t> cuts, std::size_t length) {
  std::vector<LoopRun> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t a = cuts[i], b = cuts[(i + 1) % cuts.size()];
    // Cuts {2, 5} with length 8 give the runs {2, 3} and {5, 5}. A single cut is its own
    // successor, and the <= makes that one run of the full length instead of an empty one.
    out.push_back({a, b <= a ? b + length - a : b - a});
  }
  return out;
}

std::vector<std::size_t> keep_listed(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  std::vector<std::size_t> out;
  for (std::size_t x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  return out;
}

std::vector<std::size_t> gather_by_index(std::span<const std::size_t> table, std::span<const std::size_t> indices) {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(table[i]);
  return out;
}

std::size_t last_max_index(std::span<const std::size_t> indices, std::span<const std::size_t> values, std::size_t a,
                           std::size_t b) {
  std::size_t best_value = a, best = b;
  // Indices {1, 4, 6} with values {2, 3, 3} give 6. When all values equal a the last index wins
  // too, so b comes back only when there are no indices or every value is below a.
  for (std::size_t k = 0; k < indices.size(); ++k)
    if (values[k] >= best_value) {
      best_value = values[k];
      best = indices[k];
    }
  return best;
}

std::optional<VertexPair> nearest_edge(const Vec3& point, std::span<const VertexPair> pairs,
                                       std::span<const Vec3> positions) {
  std::optional<VertexPair> best;
  double best_d2 = 0.0;
  for (const VertexPair& e : pairs) {
    const double d2 = segment_distance2(point, positions[e[0]], positions[e[1]]);
    // The total order puts a positive NaN distance behind every finite one, so a NaN from the
    // first pair cannot block a later pair.
    if (!best || total_less(d2, best_d2)) {
      best = e;
      best_d2 = d2;
    }
  }
  return best;
}

std::optional<PiecePair> max_count_entry(const absl::flat_hash_map<PiecePair, std::size_t>& counts) {
  std::optional<PiecePair> best;
  std::size_t best_count = 0;
  // The map's iteration order is not fixed; comparing keys on equal counts makes the winner
  // independent of it.
  for (const auto& [key, count] : counts)
    if (!best || count > best_count || (count == best_count && key < *best)) {
      best = key;
      best_count = count;
    }
  return best;
}

namespace {

void append_pairs(std::vector<SamplePair>& to, const std::vector<SamplePair>& pairs) {
  to.insert(to.end(), pairs.begin(), pairs.end());
}

// Inner edges: runs between the samples where cuts end, each given to the piece pair
// its pairs' nearest facet edges vote for. The end samples of runs between two pieces
// become cut ends after all paths.
void inner_edge_runs(const AtlasInput& input, const AtlasCuts& cuts, CutEnds& cut_ends, PieceOutlines& out) {
  const std::span<const Vec3> positions = input.plc.vertices;
  // Kept apart until the last path is done: added to cut_ends at once, they would split later
  // paths, and the result would depend on path order.
  CutEnds end_lists;
  const std::size_t paths = std::min(input.inner_paths.size(), input.inner_path_edges.size());
  for (std::size_t j = 0; j < paths; ++j) {
    const std::vector<std::uint32_t>& path = input.inner_paths[j];
    if (path.size() < 2) continue;
    const auto by_edge = cuts.sets.facet_edges_by_edge.find(input.inner_path_edges[j]);
    // Both path ends are splits whether mapped or not. A path of 6 samples with a mapped one at
    // position 2 gives {0, 2, 5}, hence the runs 0 to 2 and 2 to 5.
    std::vector<std::size_t> splits{0};
    for (std::size_t i : keep_mapped(path, 1, path.size() - 1, cut_ends)) splits.push_back(i);
    splits.push_back(path.size() - 1);
    for (std::size_t r = 0; r + 1 < splits.size(); ++r) {
      const std::vector<SamplePair> pairs = path_edges(path, splits[r], splits[r + 1]);
      absl::flat_hash_map<PiecePair, std::size_t> votes;
      if (by_edge != cuts.sets.facet_edges_by_edge.end())
        for (const SamplePair& pair : pairs) {
          const Vec3 mid = midpoint(input.samples[pair[0]], input.samples[pair[1]]);
          const std::optional<VertexPair> near = nearest_edge(mid, by_edge->second, positions);
          if (!near) continue;
          const auto facets = cuts.edge_facets.find(*near);
          QUELLON_ASSERT(facets && !facets->empty(), "atlas: an inner facet edge without facets");
          // An edge with two facets names the pieces on its two sides, an edge with one facet the
          // same piece twice. Ordering the pair lets (3, 1) and (1, 3) count as one entry.
          const std::size_t a = cuts.pieces.piece_of[facets->front()], b = cuts.pieces.piece_of[facets->back()];
          ++votes[{std::min(a, b), std::max(a, b)}];
        }
      const std::optional<PiecePair> won = max_count_entry(votes);
      // Without a vote, as when the model edge has no recorded facet edges or the run's samples
      // are all equal, the run goes to no piece.
      if (!won) continue;
      const auto [p, q] = *won;
      if (p == q) {
        append_pairs(out.inner_edges[p], pairs);
        continue;
      }
      append_pairs(out.shared_inner_edges[p], pairs);
      append_pairs(out.shared_inner_edges[q], pairs);
      // Interior splits are keys of cut_ends already, so only the path's own ends are recorded.
      for (const std::size_t end : {splits[r], splits[r + 1]})
        if (end == 0 || end == path.size() - 1) {
          auto& list = end_lists[path[end]];
          list.push_back(p);
          list.push_back(q);
        }
    }
  }
  for (auto& [sample, pieces] : end_lists) {
    auto& list = cut_ends[sample];
    list.insert(list.end(), pieces.begin(), pieces.end());
  }
}

// A sample a loop visits twice, at a facet-mesh vertex, splits the loops there among
// the pieces around that vertex.
void repeated_samples(const AtlasInput& input, const AtlasCuts& cuts, CutEnds& cut_ends) {
  // Counted over all loops together, so a sample used once by each of two loops also reaches 2.
  absl::flat_hash_map<std::uint32_t, std::size_t> visits;
  for (const auto& loop : input.loops)
    for (std::uint32_t s : loop) ++visits[s];
  // Ascending, so that the pieces are appended the same way every run.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> repeated;  // (vertex, sample)
  for (const auto& [s, n] : visits) {
    if (n < 2) continue;
    const auto at = cuts.sets.vertex_at.find(position_bits(input.samples[s]));
    if (at != cuts.sets.vertex_at.end()) repeated.push_back({at->second, s});
  }
  std::sort(repeated.begin(), repeated.end());
  for (const auto& [v, s] : repeated) {
    auto& list = cut_ends[s];
    for (std::size_t f = 0; f < cuts.facets.vertices.size(); ++f) {
      const auto& t = cuts.facets.vertices[f];
      if (t[0] == v || t[1] == v || t[2] == v) list.push_back(cuts.pieces.piece_of[f]);
    }
  }
}

}  // namespace

quellon::Result<PieceOutlines, AtlasError> piece_outlines(const AtlasInput& input, const AtlasCuts& cuts) {
  const std::size_t piece_count = cuts.pieces.directions.size();
  PieceOutlines out(piece_count);
  CutEnds cut_ends;
  for (const CutChain& chain : cuts.chains)
    for (const SnapPoint* end : {&chain.points.front(), &chain.points.back()})
      if (end->tag == 0) {
        auto& list = cut_ends[end->index];
        list.push_back(chain.piece_a);
        list.push_back(chain.piece_b);
      }
  // Called while cut_ends holds only chain ends, so inner paths split at those alone; what
  // repeated_samples adds affects just the loops.
  inner_edge_runs(input, cuts, cut_ends, out);
  repeated_samples(input, cuts, cut_ends);

  const std::span<const Vec3> positions = input.plc.vertices;
  const auto& open = cuts.sets.open_facet_edges;
  std::vector<Vec3> mids;
  mids.reserve(open.size());
  for (const OpenFacetEdge& e : open) mids.push_back(midpoint(positions[e.edge[0]], positions[e.edge[1]]));
  const PointGrid3<std::uint32_t> grid = PointGrid3<std::uint32_t>::from_points(mids);

  std::vector<std::size_t> all_pieces(piece_count);
  for (std::size_t i = 0; i < piece_count; ++i) all_pieces[i] = i;
  std::vector<std::size_t> votes;
  for (const auto& loop : input.loops) {
    if (loop.empty()) continue;
    const std::vector<std::size_t> cut_positions = keep_mapped_b(loop, cut_ends);
    const std::vector<LoopRun> runs =
        cut_positions.empty() ? std::vector<LoopRun>{{0, loop.size()}} : runs_of_loop(cut_positions, loop.size());
    for (const LoopRun& run : runs) {
      const std::vector<SamplePair> pairs = loop_edges(loop, run.start, run.count);
      std::vector<std::size_t> candidates;
      // End lists {0, 1} and {1, 2} leave only piece 1, and no vote is held. A loop without cut
      // positions finds neither end and considers all pieces.
      const auto first = cut_ends.find(loop[run.start]);
      const auto last = cut_ends.find(loop[(run.start + run.count) % loop.size()]);
      if (first != cut_ends.end() && last != cut_ends.end()) candidates = keep_listed(first->second, last->second);
      // last_max_index gives ties to the later entry, so after this sort the highest piece number
      // wins them, also when no vote lands on a candidate.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      if (candidates.empty()) candidates = all_pieces;
      std::size_t winner = candidates.front();
      if (candidates.size() > 1) {
        votes.assign(candidates.size(), 0);
        for (const SamplePair& pair : pairs) {
          const Vec3 mid = midpoint(input.samples[pair[0]], input.samples[pair[1]]);
          // The grid holds only edge midpoints, while the callback measures to the whole segment.
          // The index it gets is that of the edge in `open`, since mids was filled in the same
          // order.
          const auto found = nearest_in_shells(grid, mid, 1, [&](std::uint32_t i) {
            return segment_distance2(mid, positions[open[i].edge[0]], positions[open[i].edge[1]]);
          });
          if (!found) return quellon::fail(AtlasError{std::string("an outline without facets")});
          const std::size_t piece = cuts.pieces.piece_of[open[*found].facet];
          const auto at = std::find(candidates.begin(), candidates.end(), piece);
          if (at != candidates.end()) ++votes[static_cast<std::size_t>(at - candidates.begin())];
        }
        winner = last_max_index(candidates, votes, 0, candidates.front());
      }
      append_pairs(out.boundary_edges.at(winner), pairs);
    }
  }
  return out;
}

}  // namespace tessark::atlas
