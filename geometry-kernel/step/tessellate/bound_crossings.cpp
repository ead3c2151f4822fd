#include "geometry-kernel/step/tessellate/bound_crossings.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <numeric>
#include <set>

#include "common/cancel.hpp"
#include "geometry-kernel/geom/cdt2.hpp"

namespace tessark::tessellate {

namespace {

// Pair tests the listing may take per segment (and a floor): enough for every bound
// that does not zigzag across its domain, a small share of a second where it does.
constexpr std::uint64_t kTestsPerSegment = 64;
constexpr std::uint64_t kTestsFloor = std::uint64_t{1} << 20;

// A key that orders doubles as the IEEE total order does.
std::int64_t crossing_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

bool opposite_signs(Sign a, Sign b) {
  return (a == Sign::Positive && b == Sign::Negative) || (a == Sign::Negative && b == Sign::Positive);
}

// Whether a-b and c-d cross at one point inside both.
bool cross_inside(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  if (a == c || a == d || b == c || b == d) return false;
  return opposite_signs(cdt2::orient2d(a, b, c), cdt2::orient2d(a, b, d)) &&
         opposite_signs(cdt2::orient2d(c, d, a), cdt2::orient2d(c, d, b));
}

bool sweep_before(const Point2& a, const Point2& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

// A segment from its end first in (u, v) order to the other.
struct SweptSegment {
  Point2 from, to;
};

// The order of the segments across the sweep line, bottom to top, as a new segment
// meets it at its first end p: above a segment when p lies left of it, or on it and the
// new segment leaves to its left; collinear ones by index. Only comparisons with the
// segment being inserted arise; while no two segments on the line cross left of it
// (crossing pairs leave the line when they become neighbours) the order is consistent.
struct SweepOrder {
  const std::vector<SweptSegment>* swept = nullptr;
  const std::size_t* inserting = nullptr;

  // Whether segment s (being inserted) lies below segment t on the line.
  bool below(std::size_t s, std::size_t t) const {
    const SweptSegment &a = (*swept)[s], &b = (*swept)[t];
    Sign side = cdt2::orient2d(b.from, b.to, a.from);
    if (side == Sign::Zero) side = cdt2::orient2d(b.from, b.to, a.to);
    if (side == Sign::Zero) return s < t;
    return side == Sign::Negative;
  }
  bool operator()(std::size_t a, std::size_t b) const {
    if (a == b) return false;
    if (b == *inserting) return !below(b, a);
    return below(a, b);
  }
};

}  // namespace

std::vector<std::size_t> some_crossing_segments(std::span<const Point2> points,
                                                std::span<const SegmentIndices> segments) {
  const std::size_t m = segments.size();
  std::vector<SweptSegment> swept(m);
  struct Event {
    Point2 at;
    bool leaves;
    std::size_t segment;
  };
  std::vector<Event> events;
  events.reserve(2 * m);
  for (std::size_t s = 0; s < m; ++s) {
    Point2 a = points[segments[s].first], b = points[segments[s].second];
    if (a == b) continue;  // a point crosses nothing
    if (sweep_before(b, a)) std::swap(a, b);
    swept[s] = {a, b};
    events.push_back({a, false, s});
    events.push_back({b, true, s});
  }
  // At one point the segments ending there leave before those starting there enter.
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
    if (x.at != y.at) return sweep_before(x.at, y.at);
    if (x.leaves != y.leaves) return x.leaves;
    return x.segment < y.segment;
  });

  std::size_t inserting = m;
  using Line = std::set<std::size_t, SweepOrder>;
  Line line(SweepOrder{&swept, &inserting});
  std::vector<Line::iterator> place(m, line.end());
  std::vector<std::size_t> recorded;
  const auto crossing = [&](std::size_t s, std::size_t t) {
    return cross_inside(swept[s].from, swept[s].to, swept[t].from, swept[t].to);
  };
  // Tests the neighbours lo (below) and hi; a crossing pair is recorded and leaves the
  // line, and the segments that then meet are tested in turn.
  const auto test = [&](Line::iterator lo, Line::iterator hi) {
    while (lo != line.end() && hi != line.end() && crossing(*lo, *hi)) {
      recorded.push_back(*lo);
      recorded.push_back(*hi);
      const Line::iterator below = lo == line.begin() ? line.end() : std::prev(lo);
      const Line::iterator above = std::next(hi);
      place[*lo] = place[*hi] = line.end();
      line.erase(lo);
      line.erase(hi);
      lo = below, hi = above;
    }
  };
  for (std::size_t e = 0; e < events.size(); ++e) {
    if (e % 4096 == 0) quellon::cancel::check();
    const Event& event = events[e];
    const std::size_t s = event.segment;
    if (event.leaves) {
      const Line::iterator at = place[s];
      if (at == line.end()) continue;  // left with a crossing
      const Line::iterator below = at == line.begin() ? line.end() : std::prev(at);
      const Line::iterator above = std::next(at);
      line.erase(at);
      place[s] = line.end();
      test(below, above);
    } else {
      inserting = s;
      const Line::iterator at = line.insert(s).first;
      inserting = m;
      place[s] = at;
      const Line::iterator above = std::next(at);
      if (at != line.begin()) test(std::prev(at), at);
      if (place[s] != line.end()) test(at, above);
    }
  }
  std::sort(recorded.begin(), recorded.end());
  recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
  return recorded;
}

std::optional<std::vector<std::size_t>> every_crossing_segment(std::span<const Point2> points,
                                                               std::span<const SegmentIndices> segments,
                                                               std::uint64_t most_tests) {
  const std::size_t m = segments.size();
  std::vector<std::int64_t> key(m);
  std::vector<double> reach(m);
  for (std::size_t s = 0; s < m; ++s) {
    const double a = points[segments[s].first][0], b = points[segments[s].second][0];
    key[s] = crossing_order_key(std::min(a, b));
    reach[s] = std::max(a, b);
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key[x] < key[y]; });
  std::vector<std::size_t> recorded;
  std::uint64_t tests = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t s = order[i];
    const Point2 &s0 = points[segments[s].first], &s1 = points[segments[s].second];
    const std::int64_t reach_key = crossing_order_key(reach[s]);
    for (std::size_t j = i + 1; j < m && key[order[j]] <= reach_key; ++j) {
      // Bounds of long segments that zigzag across the domain overlap in u pairwise.
      if (++tests > most_tests) return std::nullopt;
      if (tests % 65536 == 0) quellon::cancel::check();
      const std::size_t t = order[j];
      const Point2 &t0 = points[segments[t].first], &t1 = points[segments[t].second];
      if (std::max(s0[1], s1[1]) < std::min(t0[1], t1[1]) || std::max(t0[1], t1[1]) < std::min(s0[1], s1[1])) continue;
      if (cross_inside(s0, s1, t0, t1)) {
        recorded.push_back(s);
        recorded.push_back(t);
      }
    }
  }
  std::sort(recorded.begin(), recorded.end());
  recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
  return recorded;
}

std::vector<std::size_t> crossing_segments(std::span<const Point2> points, std::span<const SegmentIndices> segments) {
  const std::uint64_t most = kTestsPerSegment * segments.size() + kTestsFloor;
  if (auto every = every_crossing_segment(points, segments, most)) return std::move(*every);
  return some_crossing_segments(points, segments);
}

}  // namespace tessark::tessellate
