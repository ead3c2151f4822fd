/*
 * Turns recorded states into a small animation record: it picks the frames to keep, merges element
 * corners that coincide, averages field magnitudes at the merged nodes and scales them to
 * integers. viewer_trajectory drives the steps in that order, because the averages need the
 * corner-to-node map and the quantisation needs the largest average over the kept frames. The
 * helpers share no state; the Merge result links corners, nodes and averages.
 */
#include "td/viewer_trajectory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace quellon::td {
namespace {

using Key = std::array<std::int64_t, 3>;

// The merged node of every corner: corners whose coordinates fall into the same bin of
// width `tol` (the pooled coordinate range times 1e-7) are one node; nodes are numbered
// by their bins in lexicographic order and placed at their first corner.
struct Merge {
  // Indexed by position in the corner list, not by DG node number.
  std::vector<std::uint64_t> node_of_corner;
  std::vector<Vec3> nodes;
  std::vector<std::uint32_t> count;  // corners per node
};

Merge merge_corners(const std::vector<Vec3>& positions, const std::vector<std::size_t>& corners) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const std::size_t n : corners)
    for (const double x : positions[n]) {
      // A NaN coordinate must not take part in the range, which sets the bin width for all
      // corners.
      if (std::isnan(x)) continue;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  // Coordinates from 0 to 2 give bins 2e-7 wide, so 1.0 and 1.00000001 both round to bin 5000000
  // and merge. The fixed width covers an empty list or a range of zero, where the product would be
  // 0 and the division below meaningless.
  const double tol = hi > lo ? (hi - lo) * 1e-7 : 1e-7;
  std::vector<Key> keys(corners.size());
  for (std::size_t i = 0; i < corners.size(); ++i)
    for (int a = 0; a < 3; ++a)
      keys[i][a] = saturating_cast<std::int64_t>(std::nearbyint(positions[corners[i]][a] / tol));

  // Corner indices sorted by key, the first corner first among equal keys.
  std::vector<std::uint64_t> order(corners.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint64_t a, std::uint64_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
  Merge m;
  m.node_of_corner.resize(corners.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A key unlike its predecessor opens a new node. Ties were sorted by corner index, so the
    // position stored is that of the lowest-numbered corner in the bin.
    if (i == 0 || keys[order[i]] != keys[order[i - 1]]) {
      m.nodes.push_back(positions[corners[order[i]]]);
      m.count.push_back(0);
    }
    m.node_of_corner[order[i]] = m.nodes.size() - 1;
    ++m.count.back();
  }
  return m;
}

double norm3(double x, double y, double z) { return std::sqrt((x * x + y * y) + z * z); }

// The largest value (NaN ignored), at least 1e-30.
double field_max(const std::vector<std::vector<double>>& frames) {
  double m = 0.0;
  for (const auto& f : frames)
    for (const double v : f)
      if (v > m) m = v;
  // The floor keeps quantise_frames from dividing by zero when the field vanishes everywhere; such
  // frames become all 0.
  return std::max(m, 1e-30);
}

}  // namespace

std::vector<std::uint64_t> kept_frames(std::size_t n_frames, std::size_t max_frames) {
  std::vector<std::uint64_t> kept;
  if (n_frames <= max_frames) {
    kept.resize(n_frames);
    std::iota(kept.begin(), kept.end(), std::uint64_t{0});
  } else if (max_frames <= 1) {
    kept.push_back(0);
  } else {
    // Above 1 here, as n_frames exceeds max_frames, so the rounded indices strictly increase. With
    // 11 frames and 5 kept the step is 2.5 and the result 0, 2, 5, 8, 10.
    const double step = static_cast<double>(n_frames - 1) / static_cast<double>(max_frames - 1);
    for (std::size_t i = 0; i + 1 < max_frames; ++i)
      kept.push_back(static_cast<std::uint64_t>(std::nearbyint(step * static_cast<double>(i))));
    // Pushed as an integer, so rounding in step cannot miss the last frame.
    kept.push_back(n_frames - 1);
  }
  return kept;
}

std::vector<std::vector<std::int16_t>> quantise_frames(const std::vector<std::vector<double>>& magnitudes,
                                                       double field_max) {
  std::vector<std::vector<std::int16_t>> out(magnitudes.size());
  for (std::size_t k = 0; k < magnitudes.size(); ++k) {
    out[k].reserve(magnitudes[k].size());
    for (const double v : magnitudes[k]) {
      // With field_max = 2, a value of 0.5 becomes 250.
      const double q = std::nearbyint(v / field_max * 1000.0);
      // NaN fails both comparisons and the clamp below leaves it: it reads as 0.
      out[k].push_back(q >= 0.0 ? static_cast<std::int16_t>(std::min(q, 1000.0)) : std::int16_t{0});
    }
  }
  return out;
}

Result<ViewerTrajectory> viewer_trajectory(const DgOperator& op, std::span<const double> states,
                                           std::size_t max_frames) {
  const std::size_t n_dof = op.n_dof();
  // n_dof is tested before the remainder is taken, as a remainder by zero is undefined.
  if (states.empty() || n_dof == 0 || states.size() % n_dof != 0)
    return fail(Error::value(
        fmt::format("states carry {} values, not a positive multiple of n_dof = {}", states.size(), n_dof)));
  QUELLON_ASSERT(op.n_elem > 0, "an operator without elements");
  const std::size_t n_frames = states.size() / n_dof;

  ViewerTrajectory v;
  v.frames = kept_frames(n_frames, max_frames);
  const std::vector<Vec3> positions = op.node_positions();
  const std::vector<std::size_t> corners = op.corner_node_list();
  Merge m = merge_corners(positions, corners);
  v.tets.resize(static_cast<std::size_t>(op.n_elem));
  // The list holds four corners per element in a row: entry 9 is corner 1 of element 2.
  for (std::size_t i = 0; i < corners.size(); ++i) v.tets[i / 4][i % 4] = m.node_of_corner[i];

  const std::size_t n_node = m.nodes.size();
  std::vector<std::vector<double>> mean_e(v.frames.size(), std::vector<double>(n_node, 0.0));
  std::vector<std::vector<double>> mean_h = mean_e;
  for (std::size_t k = 0; k < v.frames.size(); ++k) {
    const double* frame = states.data() + v.frames[k] * n_dof;
    std::vector<double>& e_sum = mean_e[k];
    std::vector<double>& h_sum = mean_h[k];
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const double* f = frame + 6 * corners[i];
      // Magnitudes are averaged, not vectors, so opposite values on two sides of a face do not
      // cancel: (1,0,0) and (-1,0,0) give 1, not 0.
      e_sum[m.node_of_corner[i]] += norm3(f[0], f[1], f[2]);
      h_sum[m.node_of_corner[i]] += norm3(f[3], f[4], f[5]);
    }
    for (std::size_t n = 0; n < n_node; ++n) {
      // count is at least 1, since a node exists only because a corner opened it.
      e_sum[n] /= m.count[n];
      h_sum[n] /= m.count[n];
    }
  }
  // One maximum for all kept frames, so equal integers in different frames mean equal strength.
  v.field_max_e = field_max(mean_e);
  v.field_max_h = field_max(mean_h);
  v.frames_e = quantise_frames(mean_e, v.field_max_e);
  v.frames_h = quantise_frames(mean_h, v.field_max_h);

  const double inf = std::numeric_limits<double>::infinity();
  v.bbox_min = {inf, inf, inf};
  v.bbox_max = {-inf, -inf, -inf};
  for (const Vec3& x : m.nodes)
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(x[a])) continue;
      v.bbox_min[a] = std::min(v.bbox_min[a], x[a]);
      v.bbox_max[a] = std::max(v.bbox_max[a], x[a]);
    }
  // Moved only now, because the box loop above still reads the nodes.
  v.nodes = std::move(m.nodes);
  return v;
}

}  // namespace quellon::td
