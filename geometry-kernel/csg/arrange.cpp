#include "geometry-kernel/csg/arrange.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark::arrange {

namespace {

bool same_vertex(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

bool is_vertex_of(const Vec3& p, const Tri& t) {
  return same_vertex(p, t.v[0]) || same_vertex(p, t.v[1]) || same_vertex(p, t.v[2]);
}

// Whether the edge p-q of one of the coplanar triangles a, b separates them in the plane
// dropping `axis`. Vertices on the edge's line are allowed only at its ends or where a
// and b share them.
bool separates(const Vec3& p, const Vec3& q, const Tri& a, const Tri& b, Axis axis) {
  Sign side[2] = {Sign::Zero, Sign::Zero};
  const Tri* tris[2] = {&a, &b};
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 3; ++k) {
      const Vec3& v = tris[t]->v[k];
      Sign o = orient2d_axis(p, q, v, axis);
      if (o == Sign::Zero) {
        bool allowed = same_vertex(v, p) || same_vertex(v, q) || (is_vertex_of(v, a) && is_vertex_of(v, b));
        if (!allowed) return false;
        continue;
      }
      if (side[t] == Sign::Zero)
        side[t] = o;
      else if (o != side[t])
        return false;
    }
  }
  return side[0] != Sign::Zero && side[1] != Sign::Zero && side[0] != side[1];
}

Sign checked(Sign s) {
  QUELLON_ASSERT(s != Sign::Undefined, "valid");
  return s;
}

}  // namespace

bool classify_pair(const Tri& a, const Tri& b) {
  std::array<Sign, 3> s;
  return classify_pair(a, b, s);
}

bool classify_pair(const Tri& a, const Tri& b, std::array<Sign, 3>& s) {
  bool shared[3];
  int c = 0;
  for (int k = 0; k < 3; ++k) {
    shared[k] = is_vertex_of(b.v[k], a);
    c += shared[k];
    // A shared vertex lies in a's plane, as does a point of an axis plane of a with that
    // coordinate: its sign is Zero without the predicate's degenerate (slow) path.
    s[k] = shared[k] || a.in_axis_plane(b.v[k])
               ? Sign::Zero
               : sign_of(adaptive::orient3d(a.v[0].data(), a.v[1].data(), a.v[2].data(), b.v[k].data()));
  }
  if (s[0] == Sign::Zero && s[1] == Sign::Zero && s[2] == Sign::Zero) {
    // Coplanar (or a zero-area a, which cuts nothing): look for a separating edge.
    if (a.is_degenerate()) return true;
    Axis axis = a.projection().axis;
    const std::pair<const Vec3*, const Vec3*> edges[6] = {{&a.v[0], &a.v[1]}, {&a.v[1], &a.v[2]},
                                                          {&a.v[2], &a.v[0]}, {&b.v[0], &b.v[1]},
                                                          {&b.v[1], &b.v[2]}, {&b.v[2], &b.v[0]}};
    for (const auto& [p, q] : edges)
      if (separates(*p, *q, a, b, axis)) return true;
    return false;
  }
  switch (c) {
    case 2: {
      int k = !shared[0] ? 0 : (!shared[1] ? 1 : 2);
      QUELLON_ASSERT(!shared[k], "one non-shared");
      return s[k] != Sign::Zero;
    }
    case 1: {
      int u = -1, v = -1;
      for (int k = 0; k < 3; ++k) {
        if (shared[k]) continue;
        if (u < 0)
          u = k;
        else
          v = k;
      }
      QUELLON_ASSERT(u >= 0 && v >= 0, "two");
      return s[u] != Sign::Zero && s[u] == s[v];
    }
    case 0:
      return (s[0] == Sign::Negative && s[1] == Sign::Negative && s[2] == Sign::Negative) ||
             (s[0] == Sign::Positive && s[1] == Sign::Positive && s[2] == Sign::Positive);
    default:
      return false;
  }
}

std::optional<std::pair<ExactPoint, ExactPoint>> clip_coplanar_segment(const Tri& t, const Vec3& a, const Vec3& b) {
  Projection proj = t.projection();
  ExactPoint ea(a), eb(b);
  std::vector<ExactPoint> cand;
  if (t.contains_projected(ea, proj)) cand.push_back(ea);
  if (t.contains_projected(eb, proj)) cand.push_back(eb);
  for (int k = 0; k < 3; ++k) {
    const Vec3& tk = t.v[k];
    const Vec3& tn = t.v[(k + 1) % 3];
    ExactPoint ek(tk), en(tn);
    if (std::optional<ExactPoint> x = line_line(a, b, tk, tn)) {
      bool on_both = checked(dot_sign(ea, eb, ea, *x)) != Sign::Negative &&
                     checked(dot_sign(ea, eb, *x, eb)) != Sign::Negative &&
                     checked(dot_sign(ek, en, ek, *x)) != Sign::Negative &&
                     checked(dot_sign(ek, en, *x, en)) != Sign::Negative;
      if (on_both) cand.push_back(std::move(*x));
    }
    bool on_line = true;
    for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
      if (orient2d_axis(a, b, tk, axis) != Sign::Zero) {
        on_line = false;
        break;
      }
    }
    if (on_line && checked(dot_sign(ea, eb, ea, ek)) != Sign::Negative &&
        checked(dot_sign(ea, eb, ek, eb)) != Sign::Negative)
      cand.push_back(std::move(ek));
  }
  if (cand.empty()) return std::nullopt;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < cand.size(); ++i) {
    if (checked(dot_sign(ea, eb, cand[i], cand[first])) == Sign::Positive) first = i;
    if (checked(dot_sign(ea, eb, cand[last], cand[i])) == Sign::Positive) last = i;
  }
  return std::pair<ExactPoint, ExactPoint>{cand[first], cand[last]};
}

namespace {

// What the hit of pair (i, j) adds to the cut list of `onto`, one of i and j: the point,
// the segment with the other triangle as its source, or the other's edges clipped to it.
void record_on(std::size_t onto, std::size_t i, std::size_t j, const TriTriHit& hit, std::span<const Tri> tris,
               CutList& list) {
  using Kind = TriTriHit::Kind;
  const std::size_t other = onto == i ? j : i;
  switch (hit.kind) {
    case Kind::None:
      return;
    case Kind::Point:
      list.points.push_back(hit.p);
      return;
    case Kind::Segment:
      list.segments.push_back({{SegmentSource::Kind::Plane, tris[other], {}, {}}, hit.p, hit.q});
      return;
    case Kind::Coplanar: {
      const Tri& t = tris[other];
      for (int k = 0; k < 3; ++k) {
        const Vec3& a = t.v[k];
        const Vec3& b = t.v[(k + 1) % 3];
        auto piece = clip_coplanar_segment(tris[onto], a, b);
        if (!piece) continue;
        if (ExactPoint::exact_eq(piece->first, piece->second))
          list.points.push_back(std::move(piece->first));
        else
          list.segments.push_back(
              {{SegmentSource::Kind::Edge, {}, a, b}, std::move(piece->first), std::move(piece->second)});
      }
      return;
    }
  }
}

// The hits of one part of the pair walk, in pair order. A Point hit at an explicit
// point (mostly the corner two neighbouring triangles share, by far the most common
// hit) is kept as its coordinates; any other hit in full, in `full`.
struct PartHits {
  static constexpr std::size_t kCorner = static_cast<std::size_t>(-1);
  struct Found {
    Pair pair;
    Vec3 at;
    std::size_t full;  // kCorner for a hit at `at`
  };
  std::vector<Found> found;
  std::vector<TriTriHit> full;

  void keep(std::size_t i, std::size_t j, TriTriHit hit) {
    if (hit.kind == TriTriHit::Kind::Point && hit.p.is_explicit()) {
      found.push_back({{i, j}, hit.p.xyz(), kCorner});
      return;
    }
    found.push_back({{i, j}, {}, full.size()});
    full.push_back(std::move(hit));
  }
};

// Records the parts' hits in pair order: each hit is noted on both its triangles, the
// notes grouped by triangle in pair order (a counting sort), and each triangle's list
// filled on the pool, as record_hit called in pair order fills it.
void record_parts(std::span<const PartHits> parts, std::span<const Tri> tris, std::vector<CutList>& cuts) {
  struct Note {
    const PartHits::Found* found;
    const TriTriHit* full;  // null for a corner hit
  };
  std::vector<std::size_t> starts(tris.size() + 1, 0);
  for (const PartHits& part : parts)
    for (const auto& f : part.found) {
      ++starts[f.pair.first + 1];
      ++starts[f.pair.second + 1];
    }
  for (std::size_t t = 0; t < tris.size(); ++t) starts[t + 1] += starts[t];
  std::unique_ptr<Note[]> notes = std::make_unique_for_overwrite<Note[]>(starts.back());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const PartHits& part : parts)
      for (const auto& f : part.found) {
        Note n{&f, f.full == PartHits::kCorner ? nullptr : &part.full[f.full]};
        notes[next[f.pair.first]++] = n;
        notes[next[f.pair.second]++] = n;
      }
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tris.size(), 512), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      if (starts[t] == starts[t + 1]) continue;
      // Room for the points and segments the kinds promise (a coplanar hit adds clips).
      std::size_t points = 0, segments = 0;
      for (std::size_t k = starts[t]; k < starts[t + 1]; ++k) {
        const TriTriHit* h = notes[k].full;
        points += !h || h->kind == TriTriHit::Kind::Point;
        segments += h && h->kind == TriTriHit::Kind::Segment;
      }
      cuts[t].points.reserve(points);
      cuts[t].segments.reserve(segments);
      for (std::size_t k = starts[t]; k < starts[t + 1]; ++k) {
        const Note& n = notes[k];
        if (!n.full)
          cuts[t].points.emplace_back(n.found->at);
        else
          record_on(t, n.found->pair.first, n.found->pair.second, *n.full, tris, cuts[t]);
      }
    }
  });
  quellon::cancel::check_loop();
}

}  // namespace

void record_hit(std::size_t i, std::size_t j, TriTriHit hit, std::span<const Tri> tris, std::vector<CutList>& cuts) {
  record_on(i, i, j, hit, tris, cuts[i]);
  record_on(j, i, j, hit, tris, cuts[j]);
}

std::vector<Pair> candidate_pairs(std::span<const Tri> tris) {
  std::vector<Pair> pairs;
  if (tris.empty()) return pairs;
  std::vector<Box> boxes;
  boxes.reserve(tris.size());
  for (const Tri& t : tris) boxes.push_back(triangle_box(t.v));
  std::vector<std::size_t> order(tris.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  BoxTree tree = BoxTree::build(order, boxes);
  return collect_all_pairs(tree);
}

quellon::Result<std::vector<CutList>> find_cuts(std::span<const Tri> tris) {
  // Per triangle, on the pool: 0 kept, 1 zero-area, 2 not finite; the first triangle
  // that is not finite is the one refused.
  std::vector<char> state(tris.size());
  quellon::pool::ensure_started();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tris.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      state[i] = !tris[i].is_finite() ? 2 : (tris[i].is_degenerate() ? 1 : 0);
  });
  quellon::cancel::check_loop();
  std::vector<std::size_t> kept;
  kept.reserve(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    if (state[i] == 2)
      return quellon::fail(quellon::Error::value("triangle " + std::to_string(i) +
                                                 " has a coordinate that is not finite: " + to_text(tris[i])));
    if (state[i] == 0) kept.push_back(i);
  }
  // Large arrays are first touched on the pool: the cut lists' pages before their
  // (serial) value-initialisation, the boxes by the loop that fills them.
  std::vector<CutList> cuts;
  resize_touched(cuts, tris.size());
  if (kept.empty()) return cuts;
  // The candidate pairs of the kept triangles (candidate_pairs over their list) are
  // tested as the tree walk finds them, its pieces in parallel, and the hits gathered in
  // pair order, as a sequential loop would find them; the pairs themselves (millions,
  // mostly neighbours) are never stored.
  std::unique_ptr<Box[]> boxes = std::make_unique_for_overwrite<Box[]>(kept.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) boxes[k] = triangle_box(tris[kept[k]].v);
  });
  quellon::cancel::check_loop();
  std::vector<std::size_t> order(kept.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  const BoxTree tree = BoxTree::build(order, {boxes.get(), kept.size()});
  const std::vector<PairTask> tasks = pair_tasks(tree);
  std::vector<PartHits> parts(tasks.size());
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t k) {
    tri_tri::NormalCache normals;
    visit_task_pairs(tree, tasks[k], [&](std::size_t a, std::size_t b) {
      std::size_t i = kept[a], j = kept[b];
      std::array<Sign, 3> sj;
      if (classify_pair(tris[i], tris[j], sj)) return;
      TriTriHit hit = tri_tri::intersect_tri_tri(tris[i], tris[j], sj, normals);
      if (hit.kind != TriTriHit::Kind::None) parts[k].keep(i, j, std::move(hit));
    });
  });
  quellon::cancel::check_loop();
  record_parts(parts, tris, cuts);
  return cuts;
}

quellon::Result<std::vector<Retriangulation>, FacetError> retriangulate_cut_triangles(std::span<const Tri> tris,
                                                                                      std::span<const CutList> cuts) {
  QUELLON_ASSERT(cuts.size() == tris.size(), "one cut list per triangle");
  return detail::parallel_items<Retriangulation>(tris.size(), [&](std::size_t i) -> RetriangulationResult {
    const Tri& t = tris[i];
    if (!t.is_finite()) return quellon::fail("a coordinate is not finite: " + to_text(t));
    // A zero-area triangle took no part in the pair stage: no area, no pieces.
    if (cuts[i].points.empty() && cuts[i].segments.empty() && t.is_degenerate())
      return Retriangulation{{t.corner(0), t.corner(1), t.corner(2)}, {}, Axis::Z, Sign::Positive};
    return triangulate::triangulate_cut_triangle(t, cuts[i].points, cuts[i].segments);
  });
}

}  // namespace tessark::arrange
