#include "geometry-kernel/geom/turned_frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace tessark {

namespace {

using FrameMatrix = std::array<double, 9>;

// Two placements turn alike when one taken back through the other maps the axes onto
// the axes up to this share of its largest entry.
constexpr double kAlikeTolerance = 1e-12;
// Boxes this share of the members' diagonal apart still meet: scene assembly merges
// faces as close.
constexpr double kContactTolerance = 1e-9;
// The largest condition |L| |L⁻¹| (Frobenius norms; 3 for a turn) of a frame's linear
// part: beyond it the round trip loses more than the merge below may take.
constexpr double kFrameConditionLimit = 3e3;
// Frame coordinates closer than this many units of rounding (2⁻⁵² of the coordinates'
// magnitude), times the condition, are one: the error of a point turned and turned back.
constexpr double kRoundTripRoundings = 64;

constexpr double kFrameHuge = std::numeric_limits<double>::max();

FrameMatrix frame_product(const FrameMatrix& a, const FrameMatrix& b) {
  FrameMatrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return m;
}

double frame_determinant(const FrameMatrix& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

std::optional<FrameMatrix> frame_inverse(const FrameMatrix& m) {
  const double det = frame_determinant(m);
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  const FrameMatrix adjugate{m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                             m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                             m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  FrameMatrix out{};
  for (int k = 0; k < 9; ++k) out[k] = adjugate[k] / det;
  return out;
}

double frobenius(const FrameMatrix& m) {
  double s = 0.0;
  for (double x : m) s += x * x;
  return std::sqrt(s);
}

// Whether m maps the axes onto the axes: one entry per row and per column above
// kAlikeTolerance of its largest.
bool maps_axes_onto_axes(const FrameMatrix& m) {
  double scale = 0.0;
  for (double x : m) scale = std::max(scale, std::fabs(x));
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  std::array<int, 3> used{};
  for (int i = 0; i < 3; ++i) {
    int large = 0, at = 0;
    for (int j = 0; j < 3; ++j)
      if (std::fabs(m[3 * i + j]) > kAlikeTolerance * scale) {
        ++large;
        at = j;
      }
    if (large != 1 || ++used[at] > 1) return false;
  }
  return true;
}

struct FrameBox {
  Vec3 lo{kFrameHuge, kFrameHuge, kFrameHuge};
  Vec3 hi{-kFrameHuge, -kFrameHuge, -kFrameHuge};
  void grow(const Vec3& p) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
};

// The objects whose placements turn alike: the first one's placement, its linear part
// inverted, and each object's box in that frame. Group 0 is the members' own axes.
struct FrameGroup {
  Transform placement;
  FrameMatrix back{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<FrameBox> boxes;

  Vec3 local(const Vec3& p) const {
    const Vec3 d = vec3::sub(p, placement.translation);
    return {back[0] * d[0] + back[1] * d[1] + back[2] * d[2], back[3] * d[0] + back[4] * d[1] + back[5] * d[2],
            back[6] * d[0] + back[7] * d[1] + back[8] * d[2]};
  }
};

// The pairs of boxes that overlap or lie within `tol` of each other on every axis,
// counted up to `enough`.
std::size_t touching_pairs(std::vector<FrameBox> boxes, double tol, std::size_t enough) {
  std::sort(boxes.begin(), boxes.end(), [](const FrameBox& a, const FrameBox& b) { return a.lo[0] < b.lo[0]; });
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < boxes.size() && pairs < enough; ++i)
    for (std::size_t j = i + 1; j < boxes.size() && boxes[j].lo[0] <= boxes[i].hi[0] + tol && pairs < enough; ++j) {
      bool meet = true;
      for (int k = 1; k < 3 && meet; ++k)
        meet = boxes[j].lo[k] <= boxes[i].hi[k] + tol && boxes[i].lo[k] <= boxes[j].hi[k] + tol;
      pairs += meet ? 1 : 0;
    }
  return pairs;
}

// The merge of frame coordinates that a round trip through `to_scene` scattered: per
// axis, values within the round trip's error of each other go to the one most points
// share.
CoordinateSnap round_trip_merge(std::span<const FacetedSolid* const> members, const Transform& to_scene,
                                double condition, double& tol) {
  absl::flat_hash_set<std::array<std::uint64_t, 3>> seen;
  std::array<std::vector<double>, 3> values;
  double magnitude = 0.0;
  for (double t : to_scene.translation) magnitude = std::max(magnitude, std::fabs(t));
  for (const FacetedSolid* object : members)
    for_each_position(*object, [&](const Vec3& p) {
      const Vec3 q = to_scene.apply_inverse(p);
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return;
      if (!seen.insert({std::bit_cast<std::uint64_t>(q[0]), std::bit_cast<std::uint64_t>(q[1]),
                        std::bit_cast<std::uint64_t>(q[2])})
               .second)
        return;
      for (int k = 0; k < 3; ++k) {
        values[k].push_back(q[k]);
        magnitude = std::max({magnitude, std::fabs(p[k]), std::fabs(q[k])});
      }
    });
  tol = kRoundTripRoundings * std::numeric_limits<double>::epsilon() * condition * magnitude;
  CoordinateSnap merge;
  for (int k = 0; k < 3; ++k) snap_axis(values[k], tol, 1, merge.axes[k]);
  return merge;
}

}  // namespace

Vec3 TurnedFrame::into(const Vec3& p) const { return merge.apply(to_scene.apply_inverse(p)); }

std::optional<TurnedFrame> turned_frame(std::span<const FacetedSolid* const> members) {
  // Each member's group first: a scene without a turned member needs no boxes.
  std::vector<FrameGroup> groups(1);
  std::vector<std::size_t> group_of(members.size(), 0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const FacetedSolid& object = *members[i];
    const FrameMatrix& linear = object.placement.linear;
    if (object.triangles.empty() || maps_axes_onto_axes(linear)) continue;
    std::size_t g = 1;
    while (g < groups.size() && !maps_axes_onto_axes(frame_product(groups[g].back, linear))) ++g;
    if (g == groups.size()) {
      const std::optional<FrameMatrix> back = frame_inverse(linear);
      // A singular placement has no frame; the object stays in the members' axes.
      if (!back) continue;
      groups.push_back({object.placement, *back, {}});
    }
    group_of[i] = g;
  }
  if (groups.size() == 1) return std::nullopt;

  FrameBox all;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i]->triangles.empty()) continue;
    FrameGroup& group = groups[group_of[i]];
    FrameBox box;
    for (const Tri& t : members[i]->triangles)
      for (const Vec3& p : t.v) {
        all.grow(p);
        box.grow(group_of[i] == 0 ? p : group.local(p));
      }
    group.boxes.push_back(box);
  }

  const double diagonal = vec3::norm(vec3::sub(all.hi, all.lo));
  const double tol = kContactTolerance * diagonal;
  if (!std::isfinite(tol)) return std::nullopt;
  // The turned group of most touching pairs (on a tie the one of more objects, then the
  // first), unless the members' own axes have as many.
  constexpr std::size_t all_pairs = std::numeric_limits<std::size_t>::max();
  std::size_t best = 0, best_pairs = 0;
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const std::size_t pairs = touching_pairs(groups[g].boxes, tol, all_pairs);
    if (pairs > best_pairs || (pairs == best_pairs && pairs > 0 && groups[g].boxes.size() > groups[best].boxes.size())) {
      best = g;
      best_pairs = pairs;
    }
  }
  if (best_pairs == 0 || touching_pairs(groups[0].boxes, tol, best_pairs) >= best_pairs) return std::nullopt;

  const FrameGroup& group = groups[best];
  const double condition = frobenius(group.placement.linear) * frobenius(group.back);
  if (!(condition <= kFrameConditionLimit)) return std::nullopt;
  Transform to_scene = group.placement;
  // A mirrored frame is taken with its first axis turned back, so that assembly in it
  // keeps every solid facing out.
  if (frame_determinant(to_scene.linear) < 0.0)
    for (int i = 0; i < 3; ++i) to_scene.linear[3 * i] = -to_scene.linear[3 * i];
  TurnedFrame frame{to_scene, {}, 0.0};
  frame.merge = round_trip_merge(members, to_scene, condition, frame.round_trip);
  return frame;
}

void FrameOrigins::add(const FacetedSolid& object, absl::FunctionRef<Vec3(const Vec3&)> image) {
  for_each_position(object, [&](const Vec3& p) {
    const Vec3 q = image(p);
    at_.try_emplace({std::bit_cast<std::uint64_t>(q[0]), std::bit_cast<std::uint64_t>(q[1]),
                     std::bit_cast<std::uint64_t>(q[2])},
                    p);
  });
}

Vec3 FrameOrigins::back(const Vec3& q, const TurnedFrame& frame) {
  const auto it = at_.find({std::bit_cast<std::uint64_t>(q[0]), std::bit_cast<std::uint64_t>(q[1]),
                            std::bit_cast<std::uint64_t>(q[2])});
  if (it != at_.end()) return it->second;
  if (!planes_) {
    planes_.emplace();
    for (int k = 0; k < 3; ++k) {
      // Each input point once: its value on this axis, counted.
      absl::flat_hash_map<std::uint64_t, int> count;
      for (const auto& [bits, p] : at_) ++count[std::bit_cast<std::uint64_t>(p[k])];
      for (const auto& [value, n] : count)
        if (n >= 3) (*planes_)[k].push_back(std::bit_cast<double>(value));
      std::sort((*planes_)[k].begin(), (*planes_)[k].end());
    }
  }
  Vec3 p = frame.out(q);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double>& values = (*planes_)[k];
    const auto next = std::lower_bound(values.begin(), values.end(), p[k]);
    double nearest = p[k], gap = frame.round_trip;
    if (next != values.end() && *next - p[k] <= gap) {
      nearest = *next;
      gap = *next - p[k];
    }
    if (next != values.begin() && p[k] - *(next - 1) <= gap) nearest = *(next - 1);
    p[k] = nearest;
  }
  return p;
}

}  // namespace tessark
