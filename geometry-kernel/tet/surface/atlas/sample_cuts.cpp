/*
 * Turns traced cuts into chains in one pass, after counting how many cuts join each unordered pair
 * of ends. A cut's segment count comes from its length, the local size and its division count; the
 * chain then takes either the path's own vertices or evenly spaced points moved onto the surface.
 * Interior points go into the shared `points` list, and chain entries refer to them by index. Each
 * call first cuts that list back to n0, so chains of an earlier call must not be used with it
 * afterwards.
 */
#include "geometry-kernel/tet/surface/atlas/sample_cuts.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::atlas {

namespace {

using EndPair = std::array<std::uint32_t, 4>;

// The unordered pair of a cut's end keys.
EndPair end_pair(const CutPath& cut) {
  auto a = cut.start.key(), b = cut.end.key();
  // Ordering the keys lets a cut from P to Q and one from Q to P count as the same pair.
  if (b < a) std::swap(a, b);
  return {a.first, a.second, b.first, b.second};
}

}  // namespace

std::vector<CutChain> sample_cuts(std::span<const CutPath> cuts, std::span<const std::uint64_t> divisions,
                                  std::vector<Vec3>& points, std::size_t n0, const Surface& surface,
                                  const FaceSize& face_size) {
  QUELLON_ASSERT(divisions.size() == cuts.size(), "atlas: one division count per cut");
  QUELLON_ASSERT(n0 <= points.size(), "atlas: the pinned ends beyond the point list");
  points.resize(n0);
  absl::flat_hash_map<EndPair, std::uint32_t> joining;
  for (const CutPath& cut : cuts) ++joining[end_pair(cut)];

  std::vector<CutChain> chains;
  chains.reserve(cuts.size());
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const CutPath& cut = cuts[k];
    const std::size_t m = cut.points.size();
    QUELLON_ASSERT(m >= 2 && cut.lengths.size() == m, "atlas: a cut of fewer than two points");
    const double length = cut.lengths.back();
    const double h = std::fmax(face_size(cut.points[m / 2]), 1e-300);
    std::uint64_t least = 1;
    // A closed cut in two segments would run out and back along one chord; three is the fewest
    // that can enclose an area.
    if (cut.start.key() == cut.end.key())
      least = 3;
    else if (joining[end_pair(cut)] >= 2 || (cut.start.tag == 0 && cut.end.tag == 0))
      least = 2;
    // Saturated: a count past the path's vertex count keeps the path as it is, so a
    // wrapped product would only make a short chain out of a refined one.
    std::uint64_t segs = 0;
    // With length 10, size 3, least 2 and 2 divisions, ceil(10 / 3) = 4 and 4 * 2 = 8 segments.
    if (__builtin_mul_overflow(std::max(least, quellon::saturating_cast<std::uint64_t>(std::ceil(length / h))),
                               divisions[k], &segs))
      segs = std::numeric_limits<std::uint64_t>::max();

    CutChain chain{cut.piece_a, cut.piece_b, {cut.start}};
    auto add_interior = [&](const Vec3& p) {
      // The index is read before the push, so it is the slot p is about to take.
      chain.points.push_back({1, static_cast<std::uint32_t>(points.size()), p});
      points.push_back(p);
    };
    // The path has m - 1 segments of its own, and m > least means that these already meet the
    // minimum.
    if (divisions[k] >= 2 && segs >= m - 1 && m > least) {
      for (std::size_t i = 1; i + 1 < m; ++i) add_interior(cut.points[i]);
    } else {
      for (std::uint64_t j = 1; j < segs; ++j) {
        const double t = length * static_cast<double>(j) / static_cast<double>(segs);
        // For lengths {0, 2, 5} and t = 2.5 this finds i = 2 and f = 0.5 / 3. Repeated lengths are
        // stepped over, and the clamp keeps i - 1 and i valid when t rounds up to the full length.
        const auto above = std::upper_bound(cut.lengths.begin(), cut.lengths.end(), t);
        const std::size_t i = std::clamp<std::size_t>(static_cast<std::size_t>(above - cut.lengths.begin()), 1, m - 1);
        const double span = std::fmax(cut.lengths[i] - cut.lengths[i - 1], 1e-300);
        const double f = std::clamp((t - cut.lengths[i - 1]) / span, 0.0, 1.0);
        const Vec3& a = cut.points[i - 1];
        const Vec3 along = vec3::add(a, vec3::scale(vec3::sub(cut.points[i], a), f));
        add_interior(surface.closest_point(along).point);
      }
    }
    chain.points.push_back(cut.end);
    chains.push_back(std::move(chain));
  }
  return chains;
}

}  // namespace tessark::atlas
