/*
 * Takes one face from its facets to sampled cuts, each stage reading what the earlier ones stored
 * in the result. Both merges need the piece members, so they run before the renumbering that drops
 * them, and the cut graph reads the final piece numbers. One pinning object is shared by the cuts,
 * so ends that meet on the same sample are noticed once the loop over the paths is done.
 */
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark::atlas {

namespace {

// Path positions and cumulative chord lengths.
void lay_out(CutPath& cut, std::span<const std::uint32_t> path, std::span<const Vec3> positions) {
  cut.points.reserve(path.size());
  cut.lengths.reserve(path.size());
  double along = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Vec3& p = positions[path[i]];
    // The previous point is still the last one stored here, so lengths[0] is 0 and chords of 3 and
    // 4 give lengths 0, 3, 7.
    if (i > 0) along += vec3::norm(vec3::sub(p, cut.points.back()));
    cut.points.push_back(p);
    cut.lengths.push_back(along);
  }
}

}  // namespace

quellon::Result<AtlasCuts, AtlasError> pieces_and_cuts(const AtlasInput& input) {
  AtlasCuts out;
  out.facets = read_facets(input.plc, input.model, input.face);
  if (out.facets.vertices.empty()) return quellon::fail(AtlasError{std::string("no facets")});
  out.edge_facets = edge_facets_of(out.facets);
  out.pieces = grow_pieces(out.facets, out.edge_facets);
  merge_small_pieces(out.pieces, out.facets, out.edge_facets, input.face_size);
  merge_short_loops(out.pieces, out.facets, out.edge_facets, input.samples, input.loops, input.face_size);
  renumber(out.pieces);
  out.sets = edge_sets(out.facets, out.edge_facets, input.model, input.face);

  const CutGraph graph = cut_graph(out.edge_facets, out.pieces.piece_of, out.sets);
  const auto paths = trace_cuts(graph);
  out.vertex_on_edge = vertices_on_edges(input.model, input.face, out.sets);
  const Surface& surface = input.model.face_surface(input.face);
  const std::span<const Vec3> positions = input.plc.vertices;
  Pinning pinning(input.samples, input.loops, input.inner_paths, input.edge_sample_lists, positions, graph,
                  out.vertex_on_edge, surface);
  for (const auto& path : paths) {
    const auto facets = out.edge_facets.find(vertex_pair(path[0], path[1]));
    QUELLON_ASSERT(facets && facets->size() >= 2, "atlas: a cut that starts on no cut edge");
    CutPath cut;
    cut.piece_a = out.pieces.piece_of[(*facets)[0]];
    cut.piece_b = out.pieces.piece_of[(*facets)[1]];
    cut.first_vertex = path.front();
    cut.last_vertex = path.back();
    lay_out(cut, path, positions);
    // The negated test also drops a NaN length, and leaving before the snapping means a dropped
    // cut pins no ends.
    if (!(cut.lengths.back() > 0.0)) continue;
    cut.start = snap_cut_end(pinning, cut.first_vertex);
    cut.end = snap_cut_end(pinning, cut.last_vertex);
    out.cuts.push_back(std::move(cut));
  }

  std::vector<BoundaryRefinement> off;
  for (std::size_t i = 0; i < pinning.snapped_to.size(); ++i) {
    const auto& ends = pinning.snapped_to.value(i);
    // A sample that took a single cut end has no conflict to resolve.
    if (ends.size() < 2) continue;
    for (std::uint32_t v : ends)
      if (const auto entry = off_sample_entry(pinning, v, pinning.snapped_to.key(i), input.face_size))
        off.push_back(*entry);
  }
  if (!off.empty()) {
    log::record(log::Level::Debug, "surface.refine",
                fmt::format("face {}: {} cut ends snapped together", input.face, off.size()));
    return quellon::fail(AtlasError{std::move(off)});
  }

  out.points = std::move(pinning.points);
  // The count is taken before the chains are sampled, so it separates the pinned ends from the
  // interior points that follow them.
  out.n0 = out.points.size();
  out.divisions.assign(out.cuts.size(), 1);
  out.chains = sample_cuts(out.cuts, out.divisions, out.points, out.n0, surface, input.face_size);
  return out;
}

}  // namespace tessark::atlas
