/*
 * Refines a face's cuts until its pieces' chords stop crossing or no chain can get finer. The
 * cuts, outlines and the assignment to pieces are made once; each pass rebuilds the pieces from
 * the current chains, and examine_crossings leads crossing chords back to their chains through a
 * map of neighbouring points. That call changes only the division counters, which take effect when
 * build samples the chains again. Misplaced cut ends stop the loop instead, with an error carrying
 * their edge positions.
 */
#include "geometry-kernel/tet/surface/atlas/build.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/atlas/outlines.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/sample_cuts.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"

namespace tessark::atlas {

namespace {

using PointKey = std::pair<std::uint32_t, std::uint32_t>;
using PairingMap = absl::flat_hash_map<std::pair<PointKey, PointKey>, std::size_t>;

// Gives a segment the same key in both directions, so that it finds its chain whichever way it
// runs.
std::pair<PointKey, PointKey> ordered(const PointKey& a, const PointKey& b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

// Consecutive chain points -> the chain; a later chain overwrites an earlier one.
PairingMap pairing_map(std::span<const CutChain> chains) {
  PairingMap map;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    const auto& points = chains[k].points;
    // Comparing i + 1 with the size keeps an empty chain from wrapping size() - 1 around; n points
    // give n - 1 pairs.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) map[ordered(points[i].key(), points[i + 1].key())] = k;
  }
  return map;
}

}  // namespace

PassFindings examine_crossings(const AtlasInput& input, AtlasCuts& cuts, std::span<const AtlasPiece> pieces) {
  PassFindings found;
  const PairingMap pairs = pairing_map(cuts.chains);
  std::vector<Edge2> segments;
  for (const AtlasPiece& piece : pieces) {
    segments.clear();
    piece.input.segments.for_each([&](const Edge2& e) { segments.push_back(e); });
    for (std::size_t position : surface::crossing_chords(piece.input.uv, segments)) {
      ++found.crossings;
      const LocalKey& ka = piece.input.keys[segments[position].first];
      const LocalKey& kb = piece.input.keys[segments[position].second];
      const PointKey a{ka[0], ka[1]}, b{kb[0], kb[1]};
      const auto hit = pairs.find(ordered(a, b));
      // A crossing chord that joins no two neighbouring chain points is counted, but there is no
      // cut to refine for it.
      if (hit == pairs.end()) continue;
      const std::size_t k = hit->second;
      const CutChain& chain = cuts.chains[k];
      const CutPath& cut = cuts.cuts[k];
      // Tag 0 marks a boundary sample; an end that is an atlas point (tag 1) was not pinned to
      // one. If both chain ends touch the segment, the front one is taken.
      auto on_segment = [&](const SnapPoint& p) { return p.tag == 0 && (p.key() == a || p.key() == b); };
      const SnapPoint* end = nullptr;
      std::uint32_t vertex = 0;
      if (on_segment(chain.points.front())) {
        end = &chain.points.front();
        vertex = cut.first_vertex;
      } else if (on_segment(chain.points.back())) {
        end = &chain.points.back();
        vertex = cut.last_vertex;
      }
      if (end != nullptr) {
        const auto on_edge = cuts.vertex_on_edge.find(vertex);
        const Vec3& p = input.plc.vertices[vertex];
        // The tolerance scales with the local size: at size 2 an end may lie up to 2e-6 from its
        // sample. Beyond that the divisions stay as they are, since the sample's place is at fault
        // and not the chain's spacing.
        if (on_edge != cuts.vertex_on_edge.end() &&
            vec3::norm(vec3::sub(p, end->point)) > 1e-6 * input.face_size(p)) {
          found.off_samples.push_back(on_edge->second);
          continue;
        }
      }
      // Without this test a crossing that stays would make build resample forever. Each crossing
      // chord doubles again, so two on a chain of 4 divisions give 16.
      if (chain.points.size() < cut.points.size()) {
        cuts.divisions[k] = doubled(cuts.divisions[k]);
        found.resample = true;
      }
    }
  }
  return found;
}

std::uint64_t doubled(std::uint64_t divisions) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Halving MAX tests for overflow without causing it: 2^63 - 1 still doubles to 2^64 - 2, while
  // 2^63 gives MAX.
  return divisions > MAX / 2 ? MAX : 2 * divisions;
}

quellon::Result<FaceAtlas, AtlasError> build(const AtlasInput& input) {
  auto made = pieces_and_cuts(input);
  if (!made) return quellon::fail(std::move(made).error());
  AtlasCuts& cuts = *made;
  auto outlines = piece_outlines(input, cuts);
  if (!outlines) return quellon::fail(std::move(outlines).error());
  const PieceAssignment assignment = assign_to_pieces(cuts.facets, cuts.pieces, input, cuts.chains);
  const Surface& surface = input.model.face_surface(input.face);
  for (;;) {
    auto pieces = build_pieces(cuts.facets, cuts.pieces, input, assignment, *outlines, cuts.chains, cuts.points);
    if (!pieces) return quellon::fail(std::move(pieces).error());
    if (pieces->empty()) return FaceAtlas{std::move(cuts.points), {}};
    const PassFindings found = examine_crossings(input, cuts, *pieces);
    // Tested before resample: new boundary samples change what the cuts are pinned to, so
    // divisions doubled in this pass are dropped with the attempt.
    if (!found.off_samples.empty()) {
      log::record(log::Level::Debug, "surface.refine",
                  fmt::format("face {}: {} cut ends off their samples", input.face, found.off_samples.size()));
      return quellon::fail(AtlasError{found.off_samples});
    }
    if (!found.resample) {
      if (found.crossings > 0)
        log::record(log::Level::Warn, "surface.refine",
                    fmt::format("face {}: {} crossing chords left after refining the cuts", input.face,
                                found.crossings));
      return FaceAtlas{std::move(cuts.points), std::move(*pieces)};
    }
    // Chains, cuts and divisions must keep sharing one index, as examine_crossings reads all three
    // at k.
    cuts.chains = sample_cuts(cuts.cuts, cuts.divisions, cuts.points, cuts.n0, surface, input.face_size);
  }
}

}  // namespace tessark::atlas
