#include "geometry-kernel/csg/planar.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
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

// Whether d lies in the plane through a, b and c. A repeated point (the usual case: cuts
// made by one triangle) is settled without the adaptive predicate's exact stages.
bool coplanar(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return same_vec(d, a) || same_vec(d, b) || same_vec(d, c) || orient3d_of(a, b, c, d) == 0.0;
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
        if (orient2d_axis(l0, l1, e, axis) != Sign::Zero) {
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

// The Plane constraints of a facet's cuts: the merged pieces of each group of each cut
// map entry, in map order, then group order, each carrying its group's first triangle.
std::vector<ExactSegment> plane_pieces(const CutMap& cuts) {
  auto entry_pieces = [](const std::vector<CutRecord>& records) {
    std::vector<ExactSegment> out;
    for (const auto& group : group_collinear(records)) {
      std::vector<Segment> segments;
      segments.reserve(group.size());
      for (const CutRecord& r : group) segments.emplace_back(r.p, r.q);
      for (Segment& piece : merge_collinear(group[0].p, group[0].q, segments))
        out.push_back({{SegmentSource::Kind::Plane, group[0].triangle, {}, {}}, std::move(piece.first),
                       std::move(piece.second)});
    }
    return out;
  };
  std::vector<ExactSegment> out;
  // A facet crossed by many others (a slab under thousands of vias) splits its entries
  // over the pool; the pieces are joined in map order all the same.
  constexpr std::size_t kParallelEntries = 64;
  if (cuts.size() < kParallelEntries) {
    for (const auto& entry : cuts)
      for (ExactSegment& s : entry_pieces(entry.second)) out.push_back(std::move(s));
    return out;
  }
  std::vector<const std::vector<CutRecord>*> entries;
  entries.reserve(cuts.size());
  for (const auto& entry : cuts) entries.push_back(&entry.second);
  auto parts = detail::parallel_map<std::vector<ExactSegment>>(entries.size(),
                                                               [&](std::size_t e) { return entry_pieces(*entries[e]); });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts)
    for (ExactSegment& s : part) out.push_back(std::move(s));
  return out;
}

// triangulate_facet with the Plane constraints already built (the arrangement builds
// them once, for the end points of its cut pieces).
quellon::Result<FacetTriangulation, FacetError> triangulate_with_pieces(std::size_t f, const InputFacet& input,
                                                                        std::vector<ExactSegment> pieces,
                                                                        std::span<const ExactPoint> points,
                                                                        std::vector<ExactSegment> segments,
                                                                        bool coplanar);

}  // namespace

std::vector<std::vector<CutRecord>> group_collinear(std::span<const CutRecord> records) {
  std::vector<std::vector<CutRecord>> groups;
  // The ends of each group's first record, prepared once: their bounds and exact
  // coordinates serve every later test.
  std::vector<std::array<PreparedPoint, 2>> lines;
  for (const CutRecord& r : records) {
    PreparedPoint rp{r.p}, rq{r.q};
    bool placed = false;
    for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
      auto& [a, b] = lines[g];
      if (on_line(a, b, rp) && on_line(a, b, rq)) {
        groups[g].push_back(r);
        placed = true;
      }
    }
    if (!placed) {
      groups.push_back({r});
      lines.push_back({std::move(rp), std::move(rq)});
    }
  }
  return groups;
}

std::vector<Segment> merge_collinear(const ExactPoint& p, const ExactPoint& q, std::span<const Segment> segments) {
  std::vector<Segment> out;
  if (segments.empty()) return out;
  // Every end prepared once; the segments below are pairs of indices into `ends`.
  PreparedPoint rp{p}, rq{q};
  std::vector<PreparedPoint> ends;
  ends.reserve(2 * segments.size());
  for (const auto& [a, b] : segments) {
    ends.emplace_back(a);
    ends.emplace_back(b);
  }
  // c comes before d along p -> q. Ends built alike are one point (dot_sign Zero, or
  // Undefined for an undefined point): neither comes first.
  auto before = [&](std::size_t c, std::size_t d) {
    if (ExactPoint::same_construction(ends[c].point(), ends[d].point())) return false;
    return dot_sign(rp, rq, ends[c], ends[d]) == Sign::Positive;
  };
  using Span = std::pair<std::size_t, std::size_t>;  // (low, high)
  std::vector<Span> oriented;
  oriented.reserve(segments.size());
  for (std::size_t k = 0; k < segments.size(); ++k) {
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
  auto emit = [&](const Span& piece) { out.emplace_back(ends[piece.first].point(), ends[piece.second].point()); };
  Span current = oriented[0];
  for (std::size_t k = 1; k < oriented.size(); ++k) {
    const Span& s = oriented[k];
    if (before(current.second, s.first)) {
      emit(current);
      current = s;
    } else if (before(current.second, s.second)) {
      current.second = s.second;
    }
  }
  emit(current);
  return out;
}

quellon::Result<FacetTriangulation, FacetError> triangulate_facet(std::size_t f, const InputFacet& input,
                                                                  const CutMap& cuts, std::span<const ExactPoint> points,
                                                                  std::vector<ExactSegment> segments, bool coplanar) {
  return triangulate_with_pieces(f, input, plane_pieces(cuts), points, std::move(segments), coplanar);
}

namespace {

quellon::Result<FacetTriangulation, FacetError> triangulate_with_pieces(std::size_t f, const InputFacet& input,
                                                                        std::vector<ExactSegment> pieces,
                                                                        std::span<const ExactPoint> points,
                                                                        std::vector<ExactSegment> segments,
                                                                        bool coplanar) {
  segments.reserve(segments.size() + pieces.size());
  for (ExactSegment& s : pieces) segments.push_back(std::move(s));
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
  std::vector<ExactPoint> vertices;
  std::vector<Vec3> coordinates;
  std::vector<std::array<std::size_t, 3>> triples;
  triples.reserve(seed.size());
  for (const Tri& t : seed) {
    std::array<std::size_t, 3> triple;
    for (int k = 0; k < 3; ++k) {
      const Vec3& c = t.v[k];
      std::size_t at = 0;
      while (at < coordinates.size() &&
             !(coordinates[at][0] == c[0] && coordinates[at][1] == c[1] && coordinates[at][2] == c[2]))
        ++at;
      if (at == coordinates.size()) {
        coordinates.push_back(c);
        vertices.emplace_back(c);
      }
      triple[k] = at;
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
  std::vector<arrange::Box> boxes;
  boxes.reserve(tris.size());
  for (const Tri& t : tris) {
    arrange::Box b;
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = detail::min_num(detail::min_num(t.v[0][k], t.v[1][k]), t.v[2][k]);
      b.hi[k] = detail::max_num(detail::max_num(t.v[0][k], t.v[1][k]), t.v[2][k]);
    }
    boxes.push_back(b);
  }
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

// What one direction of a coplanar pair adds to a facet.
struct Transfer {
  std::size_t facet = 0;
  std::vector<ExactSegment> segments;
  std::vector<ExactPoint> points;
};

// Why facet f cannot enter the arrangement: a coordinate that is not finite in its
// outline or its triangles; none when it can.
std::optional<FacetError> not_finite(std::size_t f, const InputFacet& input) {
  auto finite_loop = [](const std::vector<Vec3>& loop) {
    return std::all_of(loop.begin(), loop.end(),
                       [](const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); });
  };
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

}  // namespace

quellon::Result<Arrangement, FacetError> arrange_planar_facets(std::span<const InputFacet> facets) {
  const std::size_t n = facets.size();
  for (std::size_t f = 0; f < n; ++f)
    if (auto error = not_finite(f, facets[f])) return quellon::fail(std::move(*error));
  // 1-2: the triangles of all facets with area (a zero-area one has nothing to cut or
  // clip against), their owners, boxes and candidate pairs.
  // Each facet's kept triangles on the pool, then laid out in facet order.
  std::vector<std::vector<Tri>> with_area = detail::parallel_map<std::vector<Tri>>(n, [&](std::size_t f) {
    std::vector<Tri> kept;
    for (const Tri& t : facets[f].triangles)
      if (!t.is_degenerate()) kept.push_back(t);
    return kept;
  });
  std::vector<std::size_t> first(n + 1, 0);
  for (std::size_t f = 0; f < n; ++f) first[f + 1] = first[f] + with_area[f].size();
  std::vector<Tri> tris(first[n]);
  std::vector<std::size_t> owner(first[n]);
  detail::parallel_each(n, [&](std::size_t f) {
    const auto at = static_cast<std::ptrdiff_t>(first[f]);
    std::copy(with_area[f].begin(), with_area[f].end(), tris.begin() + at);
    std::fill_n(owner.begin() + at, with_area[f].size(), f);
  });
  std::vector<arrange::Pair> pairs;
  if (!tris.empty()) {
    std::vector<arrange::Box> boxes = tri_boxes(tris);
    std::vector<std::size_t> order = iota_indices(tris.size());
    arrange::BoxTree tree = arrange::BoxTree::build(order, boxes);
    pairs = arrange::collect_all_pairs(tree);
  }
  // 3-4: per-facet tables; the pair tests in parallel, in chunks, gathered in pair order.
  std::vector<std::vector<ExactPoint>> points(n);
  std::vector<CutMap> cut_maps(n);
  constexpr std::size_t kChunk = 1024;
  const std::size_t chunks = (pairs.size() + kChunk - 1) / kChunk;
  auto hits = detail::parallel_map<std::vector<Hit>>(chunks, [&](std::size_t c) {
    std::vector<Hit> out;
    for (std::size_t k = c * kChunk; k < std::min(pairs.size(), (c + 1) * kChunk); ++k) {
      auto [i, j] = pairs[k];
      if (owner[i] == owner[j]) continue;
      std::array<Sign, 3> sj;  // the pre-test's signs of j against i's plane, reused below
      if (arrange::classify_pair(tris[i], tris[j], sj)) continue;
      TriTriHit hit = tri_tri::intersect_tri_tri(tris[i], tris[j], sj);
      if (hit.kind != TriTriHit::Kind::None) out.push_back({hit.kind, i, j, std::move(hit.p), std::move(hit.q)});
    }
    return out;
  });
  // 5-7: recording in hit order, coplanar flags, the sorted coplanar pairs. A segment
  // hit is first noted, in hit order, on both facets as (other facet, hit); each facet's
  // map is then built from its notes on the pool, a stable order by the other facet
  // keeping hit order per key, with the records copied from the hits there.
  struct Note {
    std::size_t other;
    const Hit* hit;
    bool first;  // the facet owns the hit's first triangle: it records the second
  };
  std::vector<std::vector<Note>> notes(n);
  std::set<std::pair<std::size_t, std::size_t>> coplanar_set;
  for (auto& chunk : hits)
    for (Hit& h : chunk) {
      const std::size_t fi = owner[h.i], fj = owner[h.j];
      switch (h.kind) {
        case TriTriHit::Kind::Point:
          points[fi].push_back(h.p);
          points[fj].push_back(std::move(h.p));
          break;
        case TriTriHit::Kind::Segment:
          notes[fi].push_back({fj, &h, true});
          notes[fj].push_back({fi, &h, false});
          break;
        case TriTriHit::Kind::Coplanar:
          coplanar_set.insert({std::min(fi, fj), std::max(fi, fj)});
          break;
        case TriTriHit::Kind::None:
          break;
      }
    }
  cut_maps = detail::parallel_map<CutMap>(n, [&](std::size_t f) {
    std::vector<Note>& in = notes[f];
    std::stable_sort(in.begin(), in.end(), [](const Note& a, const Note& b) { return a.other < b.other; });
    // The runs of one other facet; a facet cut by thousands of others (a slab under
    // vias) copies its runs' records on the pool and files them in key order.
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < in.size(); ++k)
      if (k == 0 || in[k].other != in[k - 1].other) starts.push_back(k);
    starts.push_back(in.size());
    auto run_records = [&](std::size_t r) {
      std::vector<CutRecord> records;
      records.reserve(starts[r + 1] - starts[r]);
      for (std::size_t k = starts[r]; k < starts[r + 1]; ++k) {
        const Hit& h = *in[k].hit;
        records.push_back({h.p, h.q, tris[in[k].first ? h.j : h.i]});
      }
      return records;
    };
    constexpr std::size_t kParallelRuns = 256;
    const std::size_t runs = starts.size() - 1;
    std::vector<std::vector<CutRecord>> filed;
    if (runs >= kParallelRuns) filed = detail::parallel_map<std::vector<CutRecord>>(runs, run_records);
    CutMap map;
    for (std::size_t r = 0; r < runs; ++r)
      map.emplace_hint(map.end(), in[starts[r]].other, filed.empty() ? run_records(r) : std::move(filed[r]));
    std::vector<Note>().swap(in);
    return map;
  });
  hits.clear();
  std::vector<char> coplanar(n, 0);
  const std::vector<std::pair<std::size_t, std::size_t>> coplanar_pairs(coplanar_set.begin(), coplanar_set.end());
  for (auto [lo, hi] : coplanar_pairs) coplanar[lo] = coplanar[hi] = 1;
  std::vector<std::vector<ExactSegment>> segments(n);

  // 8: the boundary of y clipped to facet x, for each direction of each coplanar pair.
  auto clip_boundary = [&](std::size_t x, std::size_t y) {
    Transfer out{x, {}, {}};
    const PlanarFacet& fy = facets[y].facet;
    auto clip_loop = [&](const std::vector<Vec3>& loop) {
      for (std::size_t k = 0; k < loop.size(); ++k) {
        const Vec3 &p = loop[k], &q = loop[(k + 1) % loop.size()];
        std::vector<Segment> pieces;
        for (const Tri& t : with_area[x]) {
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

  // 9: both ends of every merged cut piece, per facet.
  // The pieces are kept for the facets' Plane constraints in stage 11.
  auto pieces = detail::parallel_map<std::vector<ExactSegment>>(n, [&](std::size_t f) { return plane_pieces(cut_maps[f]); });
  // Only the points of facets in a coplanar pair are ever taken over (stage 10).
  auto ends = detail::parallel_map<std::vector<ExactPoint>>(n, [&](std::size_t f) {
    std::vector<ExactPoint> out;
    if (!coplanar[f]) return out;
    out.reserve(2 * pieces[f].size());
    for (const ExactSegment& piece : pieces[f]) {
      out.push_back(piece.p);
      out.push_back(piece.q);
    }
    return out;
  });

  // 10: points of src that lie on dst, for each direction of each coplanar pair, read
  // from the tables as stages 5 and 8 left them.
  auto transfer = [&](std::size_t src, std::size_t dst) {
    Transfer out{dst, {}, {}};
    auto take = [&](const ExactPoint& c) {
      for (const Tri& t : with_area[dst])
        if (t.contains_projected(c, t.projection())) {
          out.points.push_back(c);
          return;
        }
    };
    for (const ExactPoint& c : points[src]) take(c);
    for (const ExactPoint& c : ends[src]) take(c);
    for (const ExactSegment& s : segments[src]) {
      take(s.p);
      take(s.q);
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
  ends.clear();

  // 11-12: every facet triangulated; the lowest failing facet is reported.
  auto results = detail::parallel_items<FacetTriangulation>(n, [&](std::size_t f) {
    auto r = triangulate_with_pieces(f, facets[f], std::move(pieces[f]), points[f], std::move(segments[f]),
                                     coplanar[f] != 0);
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
