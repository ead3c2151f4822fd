/*
 * Computes a quality summary of a tetrahedral mesh by cutting the tetrahedra into fixed-size
 * chunks and measuring them in parallel. tet_stats fills one private Accumulator per chunk, and
 * report then folds these into the result on the calling thread. Only the index of the worst
 * tetrahedron is carried through the merge; its location and region are looked up at the end.
 */
#include "geometry-kernel/tet/mesh_quality.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <map>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark::quality {
namespace {

// Starting value of the running minima, so that any measured angle replaces it.
constexpr double BIG = std::numeric_limits<double>::max();

// A fresh record is neutral under merge, which lets report create missing regions on first access.
struct RegionAcc {
  double min_dihedral = BIG;
  std::uint64_t tets = 0;
  double volume = 0.0;

  void merge(const RegionAcc& o) {
    if (o.min_dihedral < min_dihedral) min_dihedral = o.min_dihedral;
    tets += o.tets;
    volume += o.volume;
  }
};

// Running figures of one chunk. Regions are keyed by their number, so the size
// follows the distinct regions present, never the largest region number.
struct Accumulator {
  // Ascending within a chunk, so appending the chunks in order gives an ascending list overall.
  std::vector<std::uint64_t> slivers;
  absl::flat_hash_map<std::uint32_t, RegionAcc> regions;
  double min_angle = BIG;
  std::uint64_t min_tet = NONE;
  double angle_sum = 0.0;
  std::array<std::uint64_t, 18> histogram{};
  double max_radius_edge = 0.0;
  // Kept squared so that one square root in report serves the whole mesh.
  double max_edge2 = 0.0;
};

// A NaN x compares false and leaves the maximum as it was.
void raise(double& m, double x) {
  if (x > m) m = x;
}

// The tetrahedron number t serves only the error message.
const Point3& point_of(const VolumeMesh& mesh, std::uint64_t p, std::uint64_t t) {
  if (p >= mesh.points.size())
    quellon::internal_error(fmt::format("quality report: tetrahedron {} names point {} of {}", t, p,
                                        mesh.points.size()));
  return mesh.points[p];
}

Accumulator tet_stats(const VolumeMesh& mesh, std::size_t chunk) {
  Accumulator acc;
  const std::size_t begin = chunk * REPORT_CHUNK;
  const std::size_t end = std::min(mesh.tets.size(), begin + REPORT_CHUNK);
  // Tetrahedra of a loaded mesh come in no spatial order: their points are fetched
  // ahead, so that the misses of several tetrahedra overlap.
  constexpr std::size_t AHEAD = 16;
  for (std::size_t t = begin; t < end; ++t) {
    // Bad point ids are passed over here; point_of reports them when their tetrahedron's turn
    // comes.
    if (t + AHEAD < end)
      for (std::uint64_t v : mesh.tets[t + AHEAD])
        if (v < mesh.points.size()) __builtin_prefetch(mesh.points.data() + v);
    const auto& q = mesh.tets[t];
    const Point3& p0 = point_of(mesh, q[0], t);
    const Point3& p1 = point_of(mesh, q[1], t);
    const Point3& p2 = point_of(mesh, q[2], t);
    const Point3& p3 = point_of(mesh, q[3], t);
    const auto l2 = squared_edge_lengths(p0, p1, p2, p3);
    for (double x : l2) raise(acc.max_edge2, x);
    if (auto ratio = radius_edge_ratio(p0, p1, p2, p3, l2)) raise(acc.max_radius_edge, *ratio);

    const double theta = tet_min_dihedral_deg(p0, p1, p2, p3);
    acc.angle_sum += theta;
    // Bins are 10 degrees wide: 37.2 goes to bin 3, and everything from 170 up to the last bin,
    // 17.
    const auto bin = quellon::saturating_cast<std::uint64_t>(std::floor(theta / 10.0));
    ++acc.histogram[std::min<std::uint64_t>(bin, 17)];
    if (theta < 10.0) acc.slivers.push_back(t);
    // The strict comparison keeps the lowest index among equal angles; the merge in report does
    // the same across chunks.
    if (theta < acc.min_angle) {
      acc.min_angle = theta;
      acc.min_tet = t;
    }

    // The reference is used only within this iteration, because a later insertion may move the
    // map's entries.
    RegionAcc& r = acc.regions[mesh.tet_regions[t]];
    if (theta < r.min_dihedral) r.min_dihedral = theta;
    ++r.tets;
    const Point3 a{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const Point3 b{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const Point3 c{p3[0] - p0[0], p3[1] - p0[1], p3[2] - p0[2]};
    // The determinant is six times the signed volume, and the absolute value below makes
    // orientation irrelevant. Unit edges along the three axes give 1, hence a volume of 1/6.
    const double det = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0]);
    r.volume += std::abs(det) / 6.0;
  }
  return acc;
}

}  // namespace

MeshQuality report(const VolumeMesh& mesh) {
  const std::size_t n = mesh.tets.size();
  if (mesh.tet_regions.size() < n)
    quellon::internal_error(fmt::format("quality report: {} region numbers for {} tetrahedra",
                                        mesh.tet_regions.size(), n));
  // Rounds up, so 2 * REPORT_CHUNK + 1 tetrahedra make three chunks, the last holding one; an
  // empty mesh makes none and skips the parallel part.
  const std::size_t chunks = (n + REPORT_CHUNK - 1) / REPORT_CHUNK;
  std::vector<Accumulator> parts(chunks);
  if (chunks > 0) {
    quellon::pool::ensure_started();
    // Each task writes only its own element of parts, so no locking is needed.
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) { parts[k] = tet_stats(mesh, k); });
    quellon::cancel::check_loop();
  }

  // Merge in chunk order, so sums and ties come out the same for any schedule.
  MeshQuality out;
  double angle_sum = 0.0, max_edge2 = 0.0;
  // The ordered map lists regions by ascending number. The hash maps' iteration order has no
  // effect, since a region occurs once per chunk and merges into its own entry.
  std::map<std::uint32_t, RegionAcc> regions;
  for (Accumulator& part : parts) {
    if (part.min_angle < out.min_dihedral_deg) {
      out.min_dihedral_deg = part.min_angle;
      out.worst_tet = part.min_tet;
    }
    angle_sum += part.angle_sum;
    for (int k = 0; k < 18; ++k) out.histogram[k] += part.histogram[k];
    out.slivers.insert(out.slivers.end(), part.slivers.begin(), part.slivers.end());
    raise(out.max_radius_edge, part.max_radius_edge);
    raise(max_edge2, part.max_edge2);
    for (const auto& [region, acc] : part.regions) regions[region].merge(acc);
    // Frees the chunk's lists as soon as they are merged, which limits peak memory.
    part = {};
  }
  out.tets = n;
  out.mean_min_dihedral_deg = n > 0 ? angle_sum / static_cast<double>(n) : 0.0;
  out.longest_edge = std::sqrt(max_edge2);
  if (out.worst_tet != NONE) {
    // These corners are indexed directly because tet_stats has already passed them through
    // point_of.
    const auto& q = mesh.tets[out.worst_tet];
    const Point3 &p0 = mesh.points[q[0]], &p1 = mesh.points[q[1]], &p2 = mesh.points[q[2]],
                 &p3 = mesh.points[q[3]];
    for (int i = 0; i < 3; ++i) out.worst_location[i] = ((p0[i] + p1[i]) + p2[i] + p3[i]) * 0.25;
    out.worst_region = mesh.tet_regions[out.worst_tet];
  }
  out.regions.reserve(regions.size());
  for (const auto& [region, acc] : regions)
    out.regions.push_back({region, acc.min_dihedral, acc.tets, acc.volume});
  return out;
}

}  // namespace tessark::quality
