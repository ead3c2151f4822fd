#include "geometry-kernel/csg/planar.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/box_tree.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark::planar {

namespace {

using arrange::ExactSegment;
using arrange::SegmentSource;

bool same_vec(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

double orient3d_of(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return adaptive::orient3d(a.data(), b.data(), c.data(), d.data());
}

// Whether the points share coordinate k exactly.
bool share(int k, const Vec3& a, const Vec3& b, const Vec3& c) { return a[k] == b[k] && a[k] == c[k]; }

// Whether d lies in the plane through a, b and c. A repeated point (the usual case: cuts
// made by one triangle) and four points in one plane normal to an axis (facets of
// axis-aligned solids) are settled without the adaptive predicate's exact stages.
bool coplanar(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  if (same_vec(d, a) || same_vec(d, b) || same_vec(d, c) || Tri{{a, b, c}}.in_axis_plane(d)) return true;
  return orient3d_of(a, b, c, d) == 0.0;
}

// orient2d_axis(a, b, c, axis) != Zero; three points that share one of the coordinates
// the projection keeps lie on one line there, without the predicate's exact stages.
bool turns(const Vec3& a, const Vec3& b, const Vec3& c, Axis axis) {
  const int k = static_cast<int>(axis);
  if (share((k + 1) % 3, a, b, c) || share((k + 2) % 3, a, b, c)) return false;
  return orient2d_axis(a, b, c, axis) != Sign::Zero;
}

// A sufficient test, on the construction data alone, that the defined line-plane points
// a, b and x lie on one line: their planes are one plane P1 and their lines lie in one
// further plane P2 (or are one line). P2 is not P1, for a line in its own plane has
// W = 0, so the points lie on the line where P1 and P2 meet. False decides nothing.
bool provably_collinear(const ExactPoint& a, const ExactPoint& b, const ExactPoint& x) {
  const ExactPoint* pts[3] = {&a, &b, &x};
  for (const ExactPoint* p : pts)
    if (p->kind() != ExactPoint::Kind::LinePlane || p->w_sign() == Sign::Zero) return false;
  const Vec3 pa = a.stored(2), pb = a.stored(3), pc = a.stored(4);
  for (const ExactPoint* p : {&b, &x})
    for (int i = 2; i < 5; ++i)
      if (!coplanar(pa, pb, pc, p->stored(i))) return false;
  // a's line has two distinct points (W_a is not zero); a third end off that line spans P2.
  const Vec3 l0 = a.stored(0), l1 = a.stored(1);
  std::optional<Vec3> third;
  for (const ExactPoint* p : {&b, &x})
    for (int i = 0; i < 2 && !third; ++i) {
      const Vec3 e = p->stored(i);
      for (Axis axis : {Axis::X, Axis::Y, Axis::Z})
        if (turns(l0, l1, e, axis)) {
          third = e;
          break;
        }
    }
  if (!third) return true;  // one line holds every line, and the points
  for (const ExactPoint* p : {&b, &x})
    for (int i = 0; i < 2; ++i) {
      const Vec3 e = p->stored(i);
      if (!coplanar(l0, l1, *third, e)) return false;
    }
  return true;
}

// Whether x lies on the line a-b: collinear in all three coordinate planes, tested in the
// order X, Y, Z and stopped at the first answer that is not Zero (Undefined included).
bool on_line(PreparedPoint& a, PreparedPoint& b, PreparedPoint& x) {
  // x built like a or b is that point: every orientation is Zero when a and b are
  // defined (Undefined otherwise, which the tests below report).
  if ((ExactPoint::same_construction(x.point(), a.point()) || ExactPoint::same_construction(x.point(), b.point())) &&
      a.point().w_sign() != Sign::Zero && b.point().w_sign() != Sign::Zero)
    return true;
  // Cuts of one facet by another lie where their planes meet; the filters cannot show a
  // zero orientation, the construction data can.
  if (provably_collinear(a.point(), b.point(), x.point())) return true;
  for (int axis = 0; axis < 3; ++axis)
    if (orient2d_projected(a, b, x, axis) != Sign::Zero) return false;
  return true;
}

// Whether (a, b, c) is collinear in the sense of the reference-triangle search: X then Y
// decide when they give a non-zero sign; Undefined anywhere, or Zero on all three, is
// collinear.
bool collinear_triple(const Vec3& a, const Vec3& b, const Vec3& c) {
  ExactPoint pa(a), pb(b), pc(c);
  for (int axis = 0; axis < 3; ++axis) {
    Sign s = orient2d_projected(pa, pb, pc, axis);
    if (s == Sign::Undefined) return true;
    if (s != Sign::Zero) return false;
  }
  return true;
}

// Ends of a segment, referred to rather than copied.
using EndRefs = std::pair<const ExactPoint*, const ExactPoint*>;

// One cut as the pieces read it: its ends and the triangle that made it.
struct CutRef {
  const ExactPoint* p;
  const ExactPoint* q;
  const Tri* triangle;
};

// The grouping's and merging's working lists, kept across calls on one thread so that
// most calls allocate nothing.
struct LineScratch {
  std::vector<PreparedPoint> prepared;  // both ends of each record, prepared once
  std::vector<std::size_t> lines;       // each group's first record
  std::vector<std::size_t> group;       // each record's group
  std::vector<std::size_t> members;     // one group's records
  std::vector<PreparedPoint*> ends;     // the ends of the segments being merged
  std::vector<std::pair<std::size_t, std::size_t>> oriented, pieces;
  std::vector<EndRefs> segments;
};

// group_collinear as each record's group number (groups numbered in order of creation)
// in s.group, with every end prepared in s.prepared (their bounds and exact coordinates
// serve every later test, the merge's too); returns the number of groups.
std::size_t group_lines(std::span<const EndRefs> records, LineScratch& s) {
  s.prepared.clear();
  s.prepared.reserve(2 * records.size());  // no reallocation: the loop holds references
  s.lines.clear();
  s.group.clear();
  for (std::size_t k = 0; k < records.size(); ++k) {
    s.prepared.emplace_back(*records[k].first);
    s.prepared.emplace_back(*records[k].second);
    PreparedPoint &rp = s.prepared[2 * k], &rq = s.prepared[2 * k + 1];
    std::size_t g = 0;
    for (; g < s.lines.size(); ++g) {
      PreparedPoint &a = s.prepared[2 * s.lines[g]], &b = s.prepared[2 * s.lines[g] + 1];
      if (on_line(a, b, rp) && on_line(a, b, rq)) break;
    }
    s.group.push_back(g);
    if (g == s.lines.size()) s.lines.push_back(k);
  }
  return s.lines.size();
}

// merge_collinear along rp -> rq of the segments (*s.ends[2k], *s.ends[2k + 1]): the
// pieces, as pairs of indices into s.ends, in s.pieces.
void merge_lines(PreparedPoint& rp, PreparedPoint& rq, LineScratch& s) {
  s.pieces.clear();
  const std::size_t count = s.ends.size() / 2;
  if (count == 0) return;
  auto& ends = s.ends;
  const DirectionBounds along = direction_bounds(rp, rq);
  // c comes before d along p -> q. Ends built alike are one point (dot_sign Zero, or
  // Undefined for an undefined point): neither comes first.
  auto before = [&](std::size_t c, std::size_t d) {
    if (ExactPoint::same_construction(ends[c]->point(), ends[d]->point())) return false;
    return dot_sign(rp, rq, along, *ends[c], *ends[d]) == Sign::Positive;
  };
  using Span = std::pair<std::size_t, std::size_t>;  // (low, high)
  std::vector<Span>& oriented = s.oriented;
  oriented.clear();
  for (std::size_t k = 0; k < count; ++k) {
    if (before(2 * k, 2 * k + 1))
      oriented.emplace_back(2 * k, 2 * k + 1);
    else
      oriented.emplace_back(2 * k + 1, 2 * k);
  }
  auto low_first = [&](const Span& x, const Span& y) { return before(x.first, y.first); };
  if (oriented.size() <= 20) {
    for (std::size_t k = 1; k < oriented.size(); ++k) {
      Span x = oriented[k];
      std::size_t j = k;
      for (; j > 0 && low_first(x, oriented[j - 1]); --j) oriented[j] = oriented[j - 1];
      oriented[j] = x;
    }
  } else {
    std::stable_sort(oriented.begin(), oriented.end(), low_first);
  }
  Span current = oriented[0];
  for (std::size_t k = 1; k < oriented.size(); ++k) {
    const Span& sk = oriented[k];
    if (before(current.second, sk.first)) {
      s.pieces.push_back(current);
      current = sk;
    } else if (before(current.second, sk.second)) {
      current.second = sk.second;
    }
  }
  s.pieces.push_back(current);
}

// A merged piece of a cut map entry: its ends and the place in the entry of its group's
// first record, whose triangle it carries.
struct MergedPiece {
  const ExactPoint* p;
  const ExactPoint* q;
  std::size_t first;
};

// The merged pieces of one cut map entry's records (s.segments, the ends of each),
// appended to `out`: per group, in order of creation, its records merged along its
// first record. The ends alone decide them.
void entry_pieces(LineScratch& s, std::vector<MergedPiece>& out) {
  const std::size_t count = s.segments.size();
  const std::size_t groups = group_lines(s.segments, s);
  for (std::size_t g = 0; g < groups; ++g) {
    s.members.clear();
    s.ends.clear();
    for (std::size_t k = 0; k < count; ++k) {
      if (s.group[k] != g) continue;
      s.members.push_back(k);
      s.ends.push_back(&s.prepared[2 * k]);
      s.ends.push_back(&s.prepared[2 * k + 1]);
    }
    const std::size_t first = s.members[0];
    merge_lines(s.prepared[2 * first], s.prepared[2 * first + 1], s);
    auto end_of = [&](std::size_t c) {
      const EndRefs& r = s.segments[s.members[c / 2]];
      return c % 2 == 0 ? r.first : r.second;
    };
    for (const auto& [lo, hi] : s.pieces) out.push_back({end_of(lo), end_of(hi), first});
  }
}

// Appends m values to out, the k-th written by put(slot, k). A long run (a facet touched
// by thousands of others) is written on the pool, on pages first touched there.
template <class T, class Put>
void append_written(std::vector<T>& out, std::size_t m, Put put) {
  constexpr std::size_t kParallelValues = 512;
  const std::size_t e = out.size();
  if (m < kParallelValues) {
    out.resize(e + m);
    for (std::size_t k = 0; k < m; ++k) put(out[e + k], k);
    return;
  }
  resize_touched(out, e + m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) put(out[e + k], k);
  });
  quellon::cancel::check_loop();
}

// The Plane constraint of a piece, its ends copied in place.
void set_plane_segment(const CutRef& piece, ExactSegment& s) {
  s.source = {SegmentSource::Kind::Plane, *piece.triangle, {}, {}};
  s.p = *piece.p;
  s.q = *piece.q;
}

// The Plane constraints of a facet's cuts: the merged pieces of each group of each cut
// map entry, in map order, then group order, each carrying its group's first triangle.
std::vector<ExactSegment> plane_pieces(const CutMap& cuts) {
  auto pieces_of = [](const std::vector<CutRecord>& records) {
    LineScratch s;
    for (const CutRecord& r : records) s.segments.emplace_back(&r.p, &r.q);
    std::vector<MergedPiece> pieces;
    entry_pieces(s, pieces);
    std::vector<ExactSegment> out;
    append_written(out, pieces.size(), [&](ExactSegment& s, std::size_t k) {
      const MergedPiece& m = pieces[k];
      set_plane_segment({m.p, m.q, &records[m.first].triangle}, s);
    });
    return out;
  };
  std::vector<ExactSegment> out;
  // A facet crossed by many others (a slab under thousands of vias) splits its entries
  // over the pool; the pieces are joined in map order all the same.
  constexpr std::size_t kParallelEntries = 64;
  if (cuts.size() < kParallelEntries) {
    for (const auto& entry : cuts)
      for (ExactSegment& s : pieces_of(entry.second)) out.push_back(std::move(s));
    return out;
  }
  std::vector<const std::vector<CutRecord>*> entries;
  entries.reserve(cuts.size());
  for (const auto& entry : cuts) entries.push_back(&entry.second);
  auto parts = detail::parallel_map<std::vector<ExactSegment>>(entries.size(),
                                                               [&](std::size_t e) { return pieces_of(*entries[e]); });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts)
    for (ExactSegment& s : part) out.push_back(std::move(s));
  return out;
}

// triangulate_facet with the Plane constraints already among the segments, after the
// Edge ones (the arrangement builds them once, for the end points of its cut pieces).
quellon::Result<FacetTriangulation, FacetError> triangulate_with_segments(std::size_t f, const InputFacet& input,
                                                                          std::span<const ExactPoint> points,
                                                                          std::vector<ExactSegment> segments,
                                                                          bool coplanar);

}  // namespace

std::vector<std::vector<CutRecord>> group_collinear(std::span<const CutRecord> records) {
  std::vector<EndRefs> refs;
  refs.reserve(records.size());
  for (const CutRecord& r : records) refs.emplace_back(&r.p, &r.q);
  LineScratch s;
  std::vector<std::vector<CutRecord>> groups(group_lines(refs, s));
  for (std::size_t k = 0; k < records.size(); ++k) groups[s.group[k]].push_back(records[k]);
  return groups;
}

std::vector<Segment> merge_collinear(const ExactPoint& p, const ExactPoint& q, std::span<const Segment> segments) {
  // Every end prepared once.
  PreparedPoint rp{p}, rq{q};
  LineScratch s;
  s.prepared.reserve(2 * segments.size());
  for (const auto& [a, b] : segments) {
    s.prepared.emplace_back(a);
    s.prepared.emplace_back(b);
  }
  for (PreparedPoint& e : s.prepared) s.ends.push_back(&e);
  merge_lines(rp, rq, s);
  auto end_of = [&](std::size_t c) -> const ExactPoint& {
    return c % 2 == 0 ? segments[c / 2].first : segments[c / 2].second;
  };
  std::vector<Segment> out;
  out.reserve(s.pieces.size());
  for (const auto& [lo, hi] : s.pieces) out.emplace_back(end_of(lo), end_of(hi));
  return out;
}

quellon::Result<FacetTriangulation, FacetError> triangulate_facet(std::size_t f, const InputFacet& input,
                                                                  const CutMap& cuts, std::span<const ExactPoint> points,
                                                                  std::vector<ExactSegment> segments, bool coplanar) {
  std::vector<ExactSegment> pieces = plane_pieces(cuts);
  segments.reserve(segments.size() + pieces.size());
  for (ExactSegment& s : pieces) segments.push_back(std::move(s));
  return triangulate_with_segments(f, input, points, std::move(segments), coplanar);
}

namespace {

quellon::Result<FacetTriangulation, FacetError> triangulate_with_segments(std::size_t f, const InputFacet& input,
                                                                          std::span<const ExactPoint> points,
                                                                          std::vector<ExactSegment> segments,
                                                                          bool coplanar) {
  const PlanarFacet& facet = input.facet;
  const Projection proj = facet.projection();
  const std::vector<Vec3>& outer = facet.outer;
  const std::size_t n = outer.size();
  std::optional<Tri> reference;
  for (std::size_t j = 1; j <= n && !reference; ++j) {
    const Vec3 &a = outer[j - 1], &b = outer[j % n], &c = outer[(j + 1) % n];
    if (!collinear_triple(a, b, c)) reference = Tri{{a, b, c}};
  }
  if (!reference) quellon::internal_error("planar facet outer loop is fully collinear");

  // The seed: the fan of a convex facet without holes, without its zero-area triangles
  // (a corner on the line through the first point and its neighbour); such a triangle's
  // middle corner becomes a point to insert. Otherwise the caller's triangles.
  std::vector<Tri> seed;
  std::vector<ExactPoint> extra;
  if (facet.holes.empty() && facet.is_convex()) {
    for (const Tri& t : facet.fan_triangles()) {
      if (orient2d_axis(t.v[0], t.v[1], t.v[2], proj.axis) != Sign::Zero) {
        seed.push_back(t);
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        std::optional<bool> middle =
            strictly_between(t.corner((k + 1) % 3), t.corner((k + 2) % 3), t.corner(k));
        if (middle.value_or(false)) extra.push_back(t.corner(k));
      }
    }
  } else {
    seed = input.triangles;
  }
  // Each distinct corner once, numbered in order of first use (equal coordinates: a
  // zero's sign does not count; the coordinates are finite).
  std::vector<ExactPoint> vertices;
  absl::flat_hash_map<std::array<double, 3>, std::size_t> number;
  std::vector<std::array<std::size_t, 3>> triples;
  triples.reserve(seed.size());
  for (const Tri& t : seed) {
    std::array<std::size_t, 3> triple;
    for (int k = 0; k < 3; ++k) {
      const Vec3& c = t.v[k];
      const std::array<double, 3> key{c[0] + 0.0, c[1] + 0.0, c[2] + 0.0};
      const auto [at, added] = number.try_emplace(key, vertices.size());
      if (added) vertices.emplace_back(c);
      triple[k] = at->second;
    }
    triples.push_back(triple);
  }
  std::vector<ExactPoint> with_extra;
  std::span<const ExactPoint> all_points = points;
  if (!extra.empty()) {
    with_extra.assign(points.begin(), points.end());
    for (ExactPoint& p : extra) with_extra.push_back(std::move(p));
    all_points = with_extra;
  }
  auto result = triangulate_constrained(proj, *reference, std::move(vertices), std::move(triples), all_points, segments,
                                        coplanar);
  if (!result.ok()) return quellon::fail(FacetError{std::move(result).error(), f});
  return FacetTriangulation{std::move(result).value(), std::move(segments)};
}

}  // namespace

std::vector<arrange::Box> tri_boxes(std::span<const Tri> tris) {
  std::vector<arrange::Box> boxes(tris.size());
  auto fill = [&](std::size_t i) {
    const Tri& t = tris[i];
    for (int k = 0; k < 3; ++k) {
      boxes[i].lo[k] = detail::min_num(detail::min_num(t.v[0][k], t.v[1][k]), t.v[2][k]);
      boxes[i].hi[k] = detail::max_num(detail::max_num(t.v[0][k], t.v[1][k]), t.v[2][k]);
    }
  };
  // Many triangles (a scene's arrangement) are boxed on the pool.
  constexpr std::size_t kParallelBoxes = std::size_t{1} << 14;
  if (tris.size() < kParallelBoxes) {
    for (std::size_t i = 0; i < tris.size(); ++i) fill(i);
    return boxes;
  }
  detail::parallel_each(tris.size(), fill);
  return boxes;
}

std::vector<std::size_t> iota_indices(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

namespace {

// One pair test's outcome: nothing, a point, a segment, or a coplanar pair.
struct Hit {
  TriTriHit::Kind kind = TriTriHit::Kind::None;
  std::size_t i = 0, j = 0;
  ExactPoint p, q;
};

// The boxes of one facet's triangles, so that the coplanar stages test a point or an
// edge of the partner facet against the triangles near it only: a facet of thousands
// of triangles (a round spiral's top) would otherwise meet every one of its partner's
// points and edges.
struct FacetBoxes {
  std::vector<arrange::Box> boxes;       // per triangle of the facet
  std::optional<arrange::BoxTree> tree;  // over them, for a facet of many triangles
};

constexpr std::size_t kTreeTriangles = 16;

FacetBoxes facet_boxes(std::span<const Tri> tris) {
  FacetBoxes out;
  out.boxes = tri_boxes(tris);
  if (tris.size() >= kTreeTriangles) {
    std::vector<std::size_t> order = iota_indices(tris.size());
    out.tree = arrange::BoxTree::build(order, out.boxes);
  }
  return out;
}

// The positions of the facet's triangles whose boxes meet `query` (closed), ascending.
void triangles_meeting(const FacetBoxes& index, const arrange::Box& query, std::vector<std::size_t>& out) {
  out.clear();
  if (!index.tree) {
    for (std::size_t i = 0; i < index.boxes.size(); ++i)
      if (index.boxes[i].overlaps(query)) out.push_back(i);
    return;
  }
  arrange::visit_overlapping(*index.tree, query, [&](std::size_t i, const arrange::Box&) { out.push_back(i); });
  std::sort(out.begin(), out.end());
}

// A box that holds the exact point: an explicit point's coordinates, else its interval
// bounds divided out and widened past the rounding of the division; none when the
// bounds give no finite box.
std::optional<arrange::Box> enclosure(const ExactPoint& c) {
  if (c.is_explicit()) {
    const Vec3 p = c.xyz();
    return arrange::Box{p, p};
  }
  const PointBounds b = c.bounds();
  if (!b.w.excludes_zero()) return std::nullopt;
  arrange::Box out;
  for (int k = 0; k < 3; ++k) {
    const double q1 = b[k].lo / b.w.lo, q2 = b[k].lo / b.w.hi, q3 = b[k].hi / b.w.lo, q4 = b[k].hi / b.w.hi;
    const double lo = std::min({q1, q2, q3, q4}), hi = std::max({q1, q2, q3, q4});
    if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
    constexpr double kSlack = 1e-14, kTiny = std::numeric_limits<double>::denorm_min();
    out.lo[k] = lo - (std::abs(lo) * kSlack + kTiny);
    out.hi[k] = hi + (std::abs(hi) * kSlack + kTiny);
  }
  return out;
}

// What one direction of a coplanar pair adds to a facet.
struct Transfer {
  std::size_t facet = 0;
  std::vector<ExactSegment> segments;
  std::vector<ExactPoint> points;
};

bool finite_loop(const std::vector<Vec3>& loop) {
  return std::all_of(loop.begin(), loop.end(),
                     [](const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); });
}

// Whether every coordinate of a facet's outline and triangles is finite.
bool is_finite(const InputFacet& input) {
  return finite_loop(input.facet.outer) && std::all_of(input.facet.holes.begin(), input.facet.holes.end(), finite_loop) &&
         std::all_of(input.triangles.begin(), input.triangles.end(), [](const Tri& t) { return t.is_finite(); });
}

// Why facet f cannot enter the arrangement: a coordinate that is not finite in its
// outline or its triangles; none when it can.
std::optional<FacetError> not_finite(std::size_t f, const InputFacet& input) {
  std::vector<const std::vector<Vec3>*> loops{&input.facet.outer};
  for (const auto& hole : input.facet.holes) loops.push_back(&hole);
  for (const std::vector<Vec3>* loop : loops)
    if (!finite_loop(*loop))
      return FacetError{"a coordinate of its outline is not finite: " + to_text(PlanarFacet{*loop, {}}), f};
  for (std::size_t k = 0; k < input.triangles.size(); ++k)
    if (!input.triangles[k].is_finite())
      return FacetError{"triangle " + std::to_string(k) + " has a coordinate that is not finite: " +
                            to_text(input.triangles[k]),
                        f};
  return std::nullopt;
}

// What a candidate pair holds until its test: its entry in a part's list (which may hold
// twice its pairs as it grows) and its share of the hit lists the tests reserve (room for
// a hit in every fourth pair).
constexpr std::uint64_t kBytesPerPair = 2 * sizeof(arrange::Pair) + sizeof(Hit) / 4;

// Boxes whose overlaps are counted for the estimate of a refused scene's pairs, fewer
// where the triangles are so many that the count (at most one box test a triangle for
// each) would take more than about a second.
constexpr std::size_t kEstimateSamples = 1024;
constexpr std::size_t kEstimateBoxTests = std::size_t{1} << 28;

// The candidate pairs of the tree over the triangles' `boxes`, or the refusal of a scene
// whose pairs would not fit in the memory this process can still reach, with the memory
// all its pairs would take.
quellon::Result<std::vector<std::vector<arrange::Pair>>, FacetError> candidate_pair_parts(
    const arrange::BoxTree& tree, std::span<const arrange::Box> boxes) {
  const std::size_t triangles = boxes.size();
  const quellon::memory::Headroom room = quellon::memory::headroom();
  const std::uint64_t limit = room.bytes / kBytesPerPair;
  auto parts = arrange::collect_pair_parts(tree, limit);
  if (parts) return std::move(*parts);
  const std::size_t samples = std::clamp<std::size_t>(kEstimateBoxTests / std::max<std::size_t>(triangles, 1), 64,
                                                       kEstimateSamples);
  const std::uint64_t pairs = std::max(limit + 1, arrange::estimate_pair_count(tree, boxes, samples));
  quellon::memory::PeakEstimate estimate;
  estimate.add("candidate pairs", quellon::memory::times(pairs, kBytesPerPair));
  const quellon::Status refused = quellon::memory::check(
      fmt::format("the planar arrangement ({} triangles whose boxes overlap in more than {} pairs)", triangles, limit),
      estimate, "give the model fewer or finer faces (a spline of fewer control points), or raise the limit", room);
  QUELLON_ASSERT(!refused, "more pairs than the headroom holds");
  return quellon::fail(FacetError{refused.error().message, 0, true});
}

}  // namespace

quellon::Result<Arrangement, FacetError> arrange_planar_facets(std::span<const InputFacet> facets) {
  const std::size_t n = facets.size();
  {
    // Checked on the pool; the lowest facet that fails is reported.
    std::vector<char> finite(n);
    detail::parallel_each(n, [&](std::size_t f) { finite[f] = is_finite(facets[f]); });
    for (std::size_t f = 0; f < n; ++f)
      if (!finite[f]) return quellon::fail(*not_finite(f, facets[f]));
  }
  // 1-2: the triangles of all facets with area (a zero-area one has nothing to cut or
  // clip against), their owners, boxes and candidate pairs.
  // Each facet's triangles marked on the pool, the kept ones then laid out in facet order.
  std::vector<std::size_t> input_first(n + 1, 0);
  for (std::size_t f = 0; f < n; ++f) input_first[f + 1] = input_first[f] + facets[f].triangles.size();
  std::vector<char> has_area(input_first[n]);
  std::vector<std::size_t> first(n + 1, 0);
  detail::parallel_each(n, [&](std::size_t f) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < facets[f].triangles.size(); ++k) {
      const bool area = !facets[f].triangles[k].is_degenerate();
      has_area[input_first[f] + k] = area;
      kept += area;
    }
    first[f + 1] = kept;
  });
  for (std::size_t f = 0; f < n; ++f) first[f + 1] += first[f];
  // Not value-initialised: every slot is written on the pool, where its pages are first
  // touched.
  std::unique_ptr<Tri[]> tri_store = std::make_unique_for_overwrite<Tri[]>(first[n]);
  std::unique_ptr<std::size_t[]> owner = std::make_unique_for_overwrite<std::size_t[]>(first[n]);
  const std::span<Tri> tris(tri_store.get(), first[n]);
  detail::parallel_each(n, [&](std::size_t f) {
    std::size_t at = first[f];
    for (std::size_t k = 0; k < facets[f].triangles.size(); ++k)
      if (has_area[input_first[f] + k]) {
        tris[at] = facets[f].triangles[k];
        owner[at++] = f;
      }
  });
  auto with_area = [&](std::size_t f) { return std::span<const Tri>(tris).subspan(first[f], first[f + 1] - first[f]); };
  // The pairs in the tree walk's consecutive parts, read in place as one list.
  std::vector<std::vector<arrange::Pair>> pair_parts;
  if (!tris.empty()) {
    std::vector<arrange::Box> boxes = tri_boxes(tris);
    std::vector<std::size_t> order = iota_indices(tris.size());
    arrange::BoxTree tree = arrange::BoxTree::build(order, boxes);
    auto parts = candidate_pair_parts(tree, boxes);
    if (!parts) return quellon::fail(std::move(parts).error());
    pair_parts = std::move(parts).value();
  }
  // 3-4: per-facet tables; the pair tests in parallel, in chunks, gathered in pair order.
  // Each chunk also lists its segment hits and its other hits apart, with their facets
  // and kinds, so that the serial passes below read small records rather than the hits.
  struct Cut {
    std::size_t fi, fj;  // the facets of triangles i and j
    std::size_t i, j;
    const Hit* hit;
    TriTriHit::Kind kind;
  };
  struct Chunk {
    std::vector<Hit> hits;
    std::vector<Cut> cuts, others;
  };
  std::vector<std::vector<ExactPoint>> points(n);
  constexpr std::size_t kChunk = 1024;
  std::vector<std::size_t> part_start(pair_parts.size() + 1, 0);
  for (std::size_t p = 0; p < pair_parts.size(); ++p) part_start[p + 1] = part_start[p] + pair_parts[p].size();
  const std::size_t pair_count = part_start.back();
  const std::size_t chunks = (pair_count + kChunk - 1) / kChunk;
  auto hits = detail::parallel_map<Chunk>(chunks, [&](std::size_t c) {
    Chunk out;
    const std::size_t begin = c * kChunk;
    // Room for a hit in every fourth pair, so that the list is rarely moved as it grows.
    out.hits.reserve((std::min(pair_count, begin + kChunk) - begin + 3) / 4);
    auto part = static_cast<std::size_t>(std::upper_bound(part_start.begin(), part_start.end(), begin) - part_start.begin()) - 1;
    tri_tri::NormalCache normals;
    for (std::size_t k = begin; k < std::min(pair_count, (c + 1) * kChunk); ++k) {
      while (k >= part_start[part + 1]) ++part;
      auto [i, j] = pair_parts[part][k - part_start[part]];
      if (owner[i] == owner[j]) continue;
      std::array<Sign, 3> sj;  // the pre-test's signs of j against i's plane, reused below
      if (arrange::classify_pair(tris[i], tris[j], sj)) continue;
      TriTriHit hit = tri_tri::intersect_tri_tri(tris[i], tris[j], sj, normals);
      if (hit.kind != TriTriHit::Kind::None) out.hits.emplace_back(hit.kind, i, j, std::move(hit.p), std::move(hit.q));
    }
    // Both lists sized once: their growth would leave a trail of freed blocks.
    const auto segments = static_cast<std::size_t>(std::count_if(
        out.hits.begin(), out.hits.end(), [](const Hit& h) { return h.kind == TriTriHit::Kind::Segment; }));
    out.cuts.reserve(segments);
    out.others.reserve(out.hits.size() - segments);
    for (const Hit& h : out.hits) {
      if (h.kind == TriTriHit::Kind::Segment)
        out.cuts.push_back({owner[h.i], owner[h.j], h.i, h.j, &h, h.kind});
      else
        out.others.push_back({owner[h.i], owner[h.j], h.i, h.j, &h, h.kind});
    }
    return out;
  });
  // 5-7: recording in hit order, coplanar flags, the sorted coplanar pairs. A segment
  // hit is noted, in hit order, on both facets as (other facet, hit) in one array grouped
  // by facet (a counting sort); each facet's notes are then ordered by the other facet,
  // hit order within one (the hit's number breaks ties), giving the entries of its cut
  // map in ascending key order. The maps themselves are never built: the cut pieces of
  // stage 9 refer to the hits' ends.
  struct Note {
    std::size_t other;
    std::size_t seq;  // the hit's number in hit order
    const Hit* hit;
    std::size_t triangle;  // the other facet's triangle of the hit, which made the cut
  };
  // Point hits (the corners that neighbouring facets share are many) are filed per facet
  // the same way, in hit order, and copied into the point lists on the pool. Both
  // counting sorts run on the pool in blocks of chunks: each block counts its notes and
  // points per facet, every facet's slots are laid out block after block, and each block
  // then files its own in hit order; any number of blocks gives the same lists.
  // One block per worker at most, and never so many that the per-facet tables of the
  // blocks outweigh the items they file (many facets, few hits).
  std::size_t items = 0;
  for (const Chunk& chunk : hits) items += 2 * (chunk.cuts.size() + chunk.others.size());
  const std::size_t blocks = std::max<std::size_t>(
      1, std::min({hits.size(), static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                   4 * items / std::max<std::size_t>(n, 1)}));
  auto first_chunk = [&](std::size_t b) { return b * hits.size() / blocks; };
  std::vector<std::vector<std::size_t>> note_at(blocks), point_at(blocks);  // counts, then slots
  detail::parallel_each(blocks, [&](std::size_t b) {
    std::vector<std::size_t>& notes_of = note_at[b];
    std::vector<std::size_t>& points_of = point_at[b];
    notes_of.assign(n, 0);
    points_of.assign(n, 0);
    for (std::size_t c = first_chunk(b); c < first_chunk(b + 1); ++c) {
      for (const Cut& h : hits[c].others)
        if (h.kind == TriTriHit::Kind::Point) {
          ++points_of[h.fi];
          ++points_of[h.fj];
        }
      for (const Cut& h : hits[c].cuts) {
        ++notes_of[h.fi];
        ++notes_of[h.fj];
      }
    }
  });
  std::set<std::pair<std::size_t, std::size_t>> coplanar_set;
  std::vector<std::size_t> cut_first(blocks + 1, 0);  // each block's first hit number
  for (std::size_t b = 0; b < blocks; ++b) {
    cut_first[b + 1] = cut_first[b];
    for (std::size_t c = first_chunk(b); c < first_chunk(b + 1); ++c) {
      cut_first[b + 1] += hits[c].cuts.size();
      for (const Cut& h : hits[c].others)
        if (h.kind == TriTriHit::Kind::Coplanar) coplanar_set.insert({std::min(h.fi, h.fj), std::max(h.fi, h.fj)});
    }
  }
  std::vector<std::size_t> note_start(n + 1, 0), point_start(n + 1, 0);
  detail::parallel_each(n, [&](std::size_t f) {
    for (std::size_t b = 0; b < blocks; ++b) {
      note_start[f + 1] += note_at[b][f];
      point_start[f + 1] += point_at[b][f];
    }
  });
  for (std::size_t f = 0; f < n; ++f) {
    note_start[f + 1] += note_start[f];
    point_start[f + 1] += point_start[f];
  }
  detail::parallel_each(n, [&](std::size_t f) {
    std::size_t next_note = note_start[f], next_point = point_start[f];
    for (std::size_t b = 0; b < blocks; ++b) {
      next_note += std::exchange(note_at[b][f], next_note);
      next_point += std::exchange(point_at[b][f], next_point);
    }
  });
  // Not value-initialised: every slot is written by its block.
  std::unique_ptr<Note[]> notes = std::make_unique_for_overwrite<Note[]>(note_start[n]);
  {
    std::unique_ptr<const ExactPoint*[]> filed = std::make_unique_for_overwrite<const ExactPoint*[]>(point_start[n]);
    detail::parallel_each(blocks, [&](std::size_t b) {
      std::vector<std::size_t>& next_note = note_at[b];
      std::vector<std::size_t>& next_point = point_at[b];
      std::size_t seq = cut_first[b];
      for (std::size_t c = first_chunk(b); c < first_chunk(b + 1); ++c) {
        for (const Cut& h : hits[c].others)
          if (h.kind == TriTriHit::Kind::Point) {
            filed[next_point[h.fi]++] = &h.hit->p;
            filed[next_point[h.fj]++] = &h.hit->p;
          }
        for (const Cut& h : hits[c].cuts) {
          notes[next_note[h.fi]++] = {h.fj, seq, h.hit, h.j};
          notes[next_note[h.fj]++] = {h.fi, seq, h.hit, h.i};
          ++seq;
        }
      }
    });
    detail::parallel_each(n, [&](std::size_t f) {
      const ExactPoint* const* from = filed.get() + point_start[f];
      append_written(points[f], point_start[f + 1] - point_start[f],
                     [&](ExactPoint& p, std::size_t k) { p = *from[k]; });
    });
  }
  note_at.clear();
  point_at.clear();
  // Each facet's notes sorted and counted in runs of one other facet (the entries of its
  // cut map), on the pool.
  std::vector<std::size_t> run_start(n + 1, 0);
  auto starts_run = [&](std::size_t f, std::size_t k) { return k == note_start[f] || notes[k].other != notes[k - 1].other; };
  detail::parallel_each(n, [&](std::size_t f) {
    tbb::parallel_sort(notes.get() + note_start[f], notes.get() + note_start[f + 1],
                       [](const Note& a, const Note& b) { return a.other < b.other || (a.other == b.other && a.seq < b.seq); });
    std::size_t count = 0;
    for (std::size_t k = note_start[f]; k < note_start[f + 1]; ++k) count += starts_run(f, k);
    run_start[f + 1] = count;
  });
  for (std::size_t f = 0; f < n; ++f) run_start[f + 1] += run_start[f];
  // The entries of all cut maps, facet by facet, each a run of notes of one other facet.
  struct Run {
    std::size_t facet, begin, end;
  };
  std::vector<Run> runs(run_start[n]);
  detail::parallel_each(n, [&](std::size_t f) {
    std::size_t at = run_start[f];
    for (std::size_t k = note_start[f]; k < note_start[f + 1]; ++k)
      if (starts_run(f, k)) {
        if (at > run_start[f]) runs[at - 1].end = k;
        runs[at++] = {f, k, note_start[f + 1]};
      }
  });
  // 9 (its pieces): each entry's merged pieces, referring to the hits' ends. Facet f's
  // entry for g and g's entry for f hold the same hits in the same order, and the ends
  // alone decide the groups and merges: each such pair of entries is merged once, in the
  // entry of the lower facet, in blocks of entries on the pool. Each entry's pieces then
  // carry the triangles of its own records.
  auto other_of = [&](std::size_t r) { return notes[runs[r].begin].other; };
  std::vector<std::size_t> merged_in(runs.size());  // the entry whose merge an entry takes
  detail::parallel_each(runs.size(), [&](std::size_t r) {
    const std::size_t f = runs[r].facet, g = other_of(r);
    if (f < g) {
      merged_in[r] = r;
      return;
    }
    std::size_t lo = run_start[g], hi = run_start[g + 1];
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (other_of(mid) < f)
        lo = mid + 1;
      else
        hi = mid;
    }
    QUELLON_ASSERT(lo < run_start[g + 1] && other_of(lo) == f, "a cut map entry without its mirror");
    merged_in[r] = lo;
  });
  constexpr std::size_t kRunBlock = 256;
  struct BlockMerges {
    std::vector<MergedPiece> pieces;
    std::vector<std::size_t> end;  // per entry of the block, the end of its pieces
  };
  const std::size_t run_blocks = (runs.size() + kRunBlock - 1) / kRunBlock;
  auto merges = detail::parallel_map<BlockMerges>(run_blocks, [&](std::size_t b) {
    BlockMerges out;
    LineScratch scratch;
    for (std::size_t r = b * kRunBlock; r < std::min(runs.size(), (b + 1) * kRunBlock); ++r) {
      if (merged_in[r] == r) {
        scratch.segments.clear();
        for (std::size_t k = runs[r].begin; k < runs[r].end; ++k) scratch.segments.emplace_back(&notes[k].hit->p, &notes[k].hit->q);
        entry_pieces(scratch, out.pieces);
      }
      out.end.push_back(out.pieces.size());
    }
    return out;
  });
  auto merged = [&](std::size_t r) {
    const BlockMerges& m = merges[r / kRunBlock];
    const std::size_t at = r % kRunBlock, begin = at == 0 ? 0 : m.end[at - 1];
    return std::span<const MergedPiece>(m.pieces).subspan(begin, m.end[at] - begin);
  };
  // Every facet's pieces, entry by entry.
  std::vector<std::size_t> run_at(runs.size() + 1, 0);
  std::vector<std::size_t> piece_start(n + 1, 0);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t count = merged(merged_in[r]).size();
    run_at[r + 1] = run_at[r] + count;
    piece_start[runs[r].facet + 1] += count;
  }
  for (std::size_t f = 0; f < n; ++f) piece_start[f + 1] += piece_start[f];
  // Not value-initialised: every entry is written on the pool.
  std::unique_ptr<CutRef[]> all_pieces = std::make_unique_for_overwrite<CutRef[]>(piece_start[n]);
  detail::parallel_each(run_blocks, [&](std::size_t b) {
    for (std::size_t r = b * kRunBlock; r < std::min(runs.size(), (b + 1) * kRunBlock); ++r) {
      CutRef* to = all_pieces.get() + run_at[r];
      for (const MergedPiece& m : merged(merged_in[r])) {
        *to++ = {m.p, m.q, &tris[notes[runs[r].begin + m.first].triangle]};
      }
    }
  });
  merges.clear();
  std::vector<char> coplanar(n, 0);
  const std::vector<std::pair<std::size_t, std::size_t>> coplanar_pairs(coplanar_set.begin(), coplanar_set.end());
  for (auto [lo, hi] : coplanar_pairs) coplanar[lo] = coplanar[hi] = 1;
  std::vector<std::vector<ExactSegment>> segments(n);
  // The triangle boxes of every facet in a coplanar pair.
  std::vector<std::size_t> paired;
  for (auto [lo, hi] : coplanar_pairs) {
    paired.push_back(lo);
    paired.push_back(hi);
  }
  std::sort(paired.begin(), paired.end());
  paired.erase(std::unique(paired.begin(), paired.end()), paired.end());
  std::vector<FacetBoxes> paired_boxes =
      detail::parallel_map<FacetBoxes>(paired.size(), [&](std::size_t k) { return facet_boxes(with_area(paired[k])); });
  auto boxes_of = [&](std::size_t f) -> const FacetBoxes& {
    const auto at = std::lower_bound(paired.begin(), paired.end(), f);
    QUELLON_ASSERT(at != paired.end() && *at == f, "a coplanar facet without its boxes");
    return paired_boxes[static_cast<std::size_t>(at - paired.begin())];
  };

  // 8: the boundary of y clipped to facet x, for each direction of each coplanar pair.
  auto clip_boundary = [&](std::size_t x, std::size_t y) {
    Transfer out{x, {}, {}};
    const PlanarFacet& fy = facets[y].facet;
    const std::span<const Tri> of_x = with_area(x);
    const FacetBoxes& index = boxes_of(x);
    std::vector<std::size_t> near;
    auto clip_loop = [&](const std::vector<Vec3>& loop) {
      for (std::size_t k = 0; k < loop.size(); ++k) {
        const Vec3 &p = loop[k], &q = loop[(k + 1) % loop.size()];
        std::vector<Segment> pieces;
        arrange::Box span;
        for (int c = 0; c < 3; ++c) {
          span.lo[c] = std::min(p[c], q[c]);
          span.hi[c] = std::max(p[c], q[c]);
        }
        triangles_meeting(index, span, near);
        for (const std::size_t i : near) {
          const Tri& t = of_x[i];
          auto r = arrange::clip_coplanar_segment(t, p, q);
          if (!r) continue;
          if (ExactPoint::exact_eq(r->first, r->second))
            out.points.push_back(std::move(r->first));
          else
            pieces.emplace_back(std::move(r->first), std::move(r->second));
        }
        for (Segment& piece : merge_collinear(ExactPoint(p), ExactPoint(q), pieces))
          out.segments.push_back({{SegmentSource::Kind::Edge, {}, p, q}, std::move(piece.first), std::move(piece.second)});
      }
    };
    clip_loop(fy.outer);
    for (const auto& hole : fy.holes) clip_loop(hole);
    return out;
  };
  auto clipped = detail::parallel_map<Transfer>(2 * coplanar_pairs.size(), [&](std::size_t d) {
    auto [lo, hi] = coplanar_pairs[d / 2];
    return d % 2 == 0 ? clip_boundary(lo, hi) : clip_boundary(hi, lo);
  });
  for (Transfer& t : clipped) {
    for (ExactSegment& s : t.segments) segments[t.facet].push_back(std::move(s));
    for (ExactPoint& p : t.points) points[t.facet].push_back(std::move(p));
  }
  clipped.clear();

  // 9: the facets' Plane constraints copied from the hits after their Edge ones (the
  // order stage 11 hands them on).
  std::vector<std::size_t> edge_count(n);
  detail::parallel_each(n, [&](std::size_t f) {
    edge_count[f] = segments[f].size();
    const CutRef* from = all_pieces.get() + piece_start[f];
    append_written(segments[f], piece_start[f + 1] - piece_start[f],
                   [&](ExactSegment& s, std::size_t k) { set_plane_segment(from[k], s); });
  });
  all_pieces.reset();
  notes.reset();
  detail::parallel_each(hits.size(), [&](std::size_t c) { hits[c] = Chunk{}; });

  // 10: points of src that lie on dst, for each direction of each coplanar pair, read
  // from the tables as stages 5 and 8 left them.
  auto transfer = [&](std::size_t src, std::size_t dst) {
    Transfer out{dst, {}, {}};
    const std::span<const Tri> of_dst = with_area(dst);
    const FacetBoxes& index = boxes_of(dst);
    std::vector<std::size_t> near;
    // The points lie in the pair's common plane: one inside a triangle lies in its box.
    auto take = [&](const ExactPoint& c) {
      const std::optional<arrange::Box> at = enclosure(c);
      if (at) {
        triangles_meeting(index, *at, near);
      } else {
        near = iota_indices(of_dst.size());
      }
      for (const std::size_t i : near) {
        const Tri& t = of_dst[i];
        if (t.contains_projected(c, t.projection())) {
          out.points.push_back(c);
          return;
        }
      }
    };
    // Its points, both ends of its Plane constraints (its cut pieces), then both ends of
    // its Edge ones.
    const std::vector<ExactSegment>& on_src = segments[src];
    for (const ExactPoint& c : points[src]) take(c);
    for (std::size_t k = edge_count[src]; k < on_src.size(); ++k) {
      take(on_src[k].p);
      take(on_src[k].q);
    }
    for (std::size_t k = 0; k < edge_count[src]; ++k) {
      take(on_src[k].p);
      take(on_src[k].q);
    }
    return out;
  };
  auto transferred = detail::parallel_map<Transfer>(2 * coplanar_pairs.size(), [&](std::size_t d) {
    auto [lo, hi] = coplanar_pairs[d / 2];
    return d % 2 == 0 ? transfer(lo, hi) : transfer(hi, lo);
  });
  for (Transfer& t : transferred)
    for (ExactPoint& p : t.points) points[t.facet].push_back(std::move(p));
  transferred.clear();

  // 11-12: every facet triangulated; the lowest failing facet is reported.
  auto results = detail::parallel_items<FacetTriangulation>(n, [&](std::size_t f) {
    auto r = triangulate_with_segments(f, facets[f], points[f], std::move(segments[f]), coplanar[f] != 0);
    return r.ok() ? quellon::Result<FacetTriangulation, std::string>(std::move(r).value())
                  : quellon::Result<FacetTriangulation, std::string>(quellon::fail(std::move(r).error().message));
  });
  if (!results.ok()) return quellon::fail(std::move(results).error());
  Arrangement out;
  out.triangulations.reserve(n);
  out.constraints.reserve(n);
  for (FacetTriangulation& r : *results) {
    out.triangulations.push_back(std::move(r.triangulation));
    out.constraints.push_back(std::move(r.segments));
  }
  return out;
}

}  // namespace tessark::planar
