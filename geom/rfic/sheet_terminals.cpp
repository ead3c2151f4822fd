#include "geom/rfic/sheet_terminals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/text_format.hpp"

namespace quellon::rfic {
namespace {

namespace v3 = tessark::vec3;

// Whether p lies inside the closed ring (even-odd; a point on an edge may go either way,
// and is then at distance 0 from the ring's edges anyway).
bool terminal_inside_ring(const Ring2& ring, const Point2& p) {
  bool inside = false;
  for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[(i + 1) % n];
    if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < a[0] + (p[1] - a[1]) / (b[1] - a[1]) * (b[0] - a[0])) inside = !inside;
  }
  return inside;
}

// The point of the rings' edges nearest p.
Point2 terminal_nearest_on_edges(const std::vector<Ring2>& rings, const Point2& p) {
  Point2 best = p;
  double best_d2 = INFINITY;
  for (const Ring2& ring : rings) {
    for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
      const Point2& a = ring[i];
      const Point2& b = ring[(i + 1) % n];
      const double ex = b[0] - a[0], ey = b[1] - a[1];
      const double e2 = ex * ex + ey * ey;
      const double s = e2 > 0.0 ? std::clamp(((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / e2, 0.0, 1.0) : 0.0;
      const Point2 q{a[0] + s * ex, a[1] + s * ey};
      const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
      if (d2 < best_d2) best_d2 = d2, best = q;
    }
  }
  return best;
}

// The point of the conductor's solid nearest p (p itself inside it).
Vec3 nearest_on(const DrawnConductor& c, const Vec3& p) {
  const Point2 xy{p[0], p[1]};
  const bool inside = std::any_of(c.rings.begin(), c.rings.end(), [&](const Ring2& r) { return terminal_inside_ring(r, xy); });
  const Point2 q = inside ? xy : terminal_nearest_on_edges(c.rings, xy);
  return {q[0], q[1], std::clamp(p[2], c.z_bottom, c.z_top)};
}

struct Nearest {
  const DrawnConductor* conductor = nullptr;
  Vec3 point{};
  double distance = INFINITY;
};

Nearest nearest_conductor(const LayoutConductors& layout, const Vec3& p) {
  Nearest out;
  for (const DrawnConductor& c : layout.conductors) {
    const Vec3 q = nearest_on(c, p);
    const double d = v3::norm(v3::sub(q, p));
    if (d < out.distance) out = {&c, q, d};
  }
  return out;
}

// How an edge from a to b lies against the conductors, from points spread along it: the
// least and the largest distance of a point to the nearest one, and the share of the
// points farther than `touching`.
struct EdgeGaps {
  double least = INFINITY;
  double largest = 0.0;
  double off_share = 0.0;
};

EdgeGaps edge_gaps(const LayoutConductors& layout, const Vec3& a, const Vec3& b, double touching) {
  constexpr int kSamples = 64;
  EdgeGaps out;
  int off = 0;
  for (int k = 0; k <= kSamples; ++k) {
    const double t = static_cast<double>(k) / kSamples;
    const double d = nearest_conductor(layout, v3::add(a, v3::scale(v3::sub(b, a), t))).distance;
    out.least = std::min(out.least, d);
    out.largest = std::max(out.largest, d);
    if (d > touching) ++off;
  }
  out.off_share = static_cast<double>(off) / (kSamples + 1);
  return out;
}

std::string terminal_point_text(const Vec3& p) {
  return fmt::format("({}, {}, {})", text::exponent(p[0], 2), text::exponent(p[1], 2), text::exponent(p[2], 2));
}

}  // namespace

TerminalCheck check_terminals(const LayoutConductors& layout, const tessark::Sheet::Plate& plate,
                              const Vec3& direction, std::string_view what) {
  TerminalCheck out;
  if (layout.conductors.empty()) return out;
  // The side along the current: the one the direction runs along (within about 25°).
  const double nd = v3::norm(direction), nu = v3::norm(plate.u), nv = v3::norm(plate.v);
  if (!(nd > 0.0 && nu > 0.0 && nv > 0.0)) return out;
  const double cu = std::fabs(v3::dot(direction, plate.u)) / (nd * nu);
  const double cv = std::fabs(v3::dot(direction, plate.v)) / (nd * nv);
  constexpr double kAlong = 0.9;
  if (!(std::max(cu, cv) >= kAlong)) return out;
  const bool along_u = cu >= cv;
  const Vec3 along = along_u ? plate.u : plate.v;
  const Vec3 across = along_u ? plate.v : plate.u;

  // The edges the current crosses: at the corner, and one `along` from it.
  const std::array<Vec3, 2> starts = {plate.corner, v3::add(plate.corner, along)};
  // Touching is what the kernel merges: a thousandth of the snapping distance.
  const double touching = 1e-3 * layout.snap;
  std::array<Vec3, 2> moves{};
  bool moved = false;
  for (std::size_t k = 0; k < 2; ++k) {
    const Vec3 a = starts[k], b = v3::add(a, across);
    const EdgeGaps gaps = edge_gaps(layout, a, b, touching);
    if (!(gaps.largest > touching)) continue;
    const std::string edge = fmt::format("{}: its edge from {} to {} m, across the current,", what,
                                         terminal_point_text(a), terminal_point_text(b));
    if (gaps.least <= touching) {
      // Partly on a conductor: what reaches past it carries no current.
      if (gaps.largest <= layout.snap) continue;
      out.warnings.push_back(fmt::format(
          "{} lies off the drawn conductors over about {} % of its length: that part drives no current; draw the "
          "sheet across the conductor, no wider",
          edge, text::significant(100.0 * gaps.off_share, 2)));
      continue;
    }
    const Vec3 middle = v3::add(a, v3::scale(across, 0.5));
    const Nearest near = nearest_conductor(layout, middle);
    if (gaps.largest <= layout.snap) {
      const Vec3 w = v3::sub(near.point, middle);
      if (edge_gaps(layout, v3::add(a, w), v3::add(b, w), touching).largest <= touching) {
        moves[k] = w;
        moved = true;
        continue;
      }
    }
    out.warnings.push_back(fmt::format(
        "{} lies {} m from the nearest drawn conductor ({}, from z = {} to {} m): no current crosses that gap, and "
        "the element is an open circuit there; draw the sheet with that edge on the conductor's face (edges within "
        "{} m of one are put onto it)",
        edge, text::exponent(gaps.least, 2), near.conductor->layer, text::exponent(near.conductor->z_bottom, 2),
        text::exponent(near.conductor->z_top, 2), text::exponent(layout.snap, 2)));
  }
  if (moved) {
    // The corner edge moves by moves[0] and the far one by moves[1]; the other side stays.
    tessark::Sheet::Plate snapped = plate;
    snapped.corner = v3::add(plate.corner, moves[0]);
    const Vec3 new_along = v3::add(v3::sub(along, moves[0]), moves[1]);
    (along_u ? snapped.u : snapped.v) = new_along;
    out.snapped = snapped;
  }
  return out;
}

}  // namespace quellon::rfic
