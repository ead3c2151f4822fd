#pragma once
// The points of one constrained re-triangulation, seen in one coordinate projection:
// each distinct exact point once (its index is its identity), its projected form
// prepared for repeated predicates, and the cut sources (numbered by the caller) whose
// cuts it lies on. The orientation question is answered by shortcuts that use this
// knowledge (repeated indices, a common source, a common construction line) before the
// staged filters and exact arithmetic.
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/incircle_uv.hpp"
#include "geometry-kernel/exact/point.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark {

class PointStore {
 public:
  using SourceList = absl::InlinedVector<std::uint32_t, 2>;

  // The seed corners at indices 0, 1, ... in their order, without any equality test.
  PointStore(std::vector<ExactPoint> seeds, int axis);

  // How many points the caller expects to insert: the insertion index, once built,
  // sizes its cells for that many, and the lists make room for them.
  void expect(std::size_t n);
  // The box in (u, v) that the coming points lie in, for a store whose seed corners span
  // far more (a container triangle around a polygon): the insertion index is laid over
  // it, not over the seeds, whose cells would each hold every coming point.
  void expect_region(const std::array<double, 2>& lo, const std::array<double, 2>& hi);
  // The index of p: the first stored point exactly equal to it, else p's new index.
  std::size_t insert(const ExactPoint& p);
  // Appends `id` to point i's sources unless it is there.
  void add_source(std::size_t i, std::uint32_t id);
  bool has_source(std::size_t i, std::uint32_t id) const;
  // The orientation of (a, b, c) in the store's projection, with orient2d_projected's
  // convention; never Undefined (an undefined point reaching the exact stage is an
  // internal error, "all triangulation points are valid").
  Sign orient(std::size_t a, std::size_t b, std::size_t c) {
    if (std::optional<Sign> s = orient_certain(a, b, c)) return *s;
    if (std::optional<Sign> s = orient_quick(a, b, c)) return *s;
    return orient_staged(a, b, c);
  }

  std::size_t size() const { return points_.size(); }
  int axis() const { return axis_; }
  const ExactPoint& point(std::size_t i) const { return points_[i]; }
  ProjectedPoint& projected(std::size_t i) { return projected_[i]; }
  // Point i's projected (u, v) when they are exact doubles, else null.
  const std::array<double, 2>* exact_uv(std::size_t i) const { return hot_[i].has_uv ? &hot_[i].uv : nullptr; }
  // Point i as the in-circle shortcut sees it, when its (u, v) are exact doubles and its
  // projected form has Cartesian intervals; else null.
  const ExactUvPoint* uv_point(std::size_t i) const { return hot_[i].uv_point ? &uv_points_[i] : nullptr; }
  bool is_explicit(std::size_t i) const { return hot_[i].is_explicit; }
  const SourceList& sources(std::size_t i) const { return sources_[i]; }
  // Intervals of point i's Cartesian coordinates (computed once), or none when its W
  // interval holds zero.
  const std::optional<std::array<Interval, 3>>& cartesian(std::size_t i);
  // Internal error "valid" unless every point has coordinates (W not zero).
  void check_valid() const;
  // Hands the point list over; the store is left empty.
  std::vector<ExactPoint> take_points();

 private:
  // Whether stored point i is p (p's projected form pp): structural equality, the cheap
  // exclusion, then the exact test.
  bool same(std::size_t i, const ExactPoint& p, const ProjectedPoint& pp) const;
  void append(ExactPoint p, ProjectedPoint pp);
  // insert without the look at the last answers.
  std::size_t insert_new(ExactPoint p);
  // The projected (u, v) of p as doubles when they are exact: an explicit point's, or a
  // defined line-plane point's whose line keeps u and v fixed or whose plane is
  // u = const or v = const (an axis-parallel cut, the usual case in layered scenes).
  static std::optional<std::array<double, 2>> exact_uv(const ExactPoint& p, int axis);
  std::optional<Sign> on_construction_line(std::size_t a, std::size_t b, std::size_t c) const;

  // The insertion index: from a few dozen points on, a point is looked up in the cells
  // of a uniform grid in (u, v) that its projected intervals touch, instead of scanning
  // every stored point. Equal points have overlapping intervals, so they share a cell;
  // a point without intervals, or with very wide ones, is a candidate of every lookup.
  using Cell = std::pair<std::int64_t, std::int64_t>;
  struct CellHash {
    std::size_t operator()(const Cell& c) const;
  };
  void build_index();
  // The cell range of pp's intervals; none when pp goes to the always-candidate list.
  std::optional<std::array<std::int64_t, 4>> cells_of(const ProjectedPoint& pp) const;
  void register_point(std::size_t i);

  int axis_;
  std::vector<ExactPoint> points_;
  std::vector<ProjectedPoint> projected_;
  std::vector<SourceList> sources_;
  // What orient reads first, one aligned record per point: the projected (u, v) when they
  // are exact doubles, and the point's first two source ids (kNoSource where absent) with
  // a flag for a longer list, which then only `sources_` holds in full.
  static constexpr std::uint32_t kNoSource = ~std::uint32_t{0};
  struct alignas(32) Hot {
    std::array<double, 2> uv{};
    std::array<std::uint32_t, 2> first_sources{kNoSource, kNoSource};
    bool has_uv = false;
    bool more_sources = false;
    bool uv_point = false;  // uv_points_ holds the point
    bool is_explicit = false;
  };
  // Whether the three points share a source id.
  bool common_source(std::size_t a, std::size_t b, std::size_t c) const;
  // The same over the first two ids of each, all a point holds unless more_sources.
  static bool share_first_source(const Hot& a, const Hot& b, const Hot& c) {
    auto holds = [](const Hot& h, std::uint32_t id) { return h.first_sources[0] == id || h.first_sources[1] == id; };
    for (std::uint32_t id : a.first_sources)
      if (id != kNoSource && holds(b, id) && holds(c, id)) return true;
    return false;
  }
  // The orientation of three points with exact (u, v): three on one grid row or column
  // (corners of a regular layout) are collinear, which the adaptive predicate would reach
  // only through its exact stage; otherwise that predicate decides on the doubles.
  static Sign orient_uv(const Hot& a, const Hot& b, const Hot& c) {
    const auto &qa = a.uv, &qb = b.uv, &qc = c.uv;
    if ((qa[0] == qb[0] && qb[0] == qc[0]) || (qa[1] == qb[1] && qb[1] == qc[1])) return Sign::Zero;
    return sign_of(adaptive::orient2d(qa.data(), qb.data(), qc.data()));
  }
  // The most common answer first: three points with exact (u, v) that the floating-point
  // filter alone finds not collinear and that share no source; none otherwise. Every
  // later stage gives the same sign then.
  std::optional<Sign> orient_certain(std::size_t a, std::size_t b, std::size_t c) const;
  // The usual orientation question, answered inline: three distinct points with exact
  // (u, v) and at most two source ids each. None sends the question through every stage.
  std::optional<Sign> orient_quick(std::size_t a, std::size_t b, std::size_t c) const;
  Sign orient_staged(std::size_t a, std::size_t b, std::size_t c);
  std::vector<Hot> hot_;
  // What orient_certain reads, 24 bytes a point: the exact projected (u, v) (NaN where
  // there are none) and bit (id mod 64) set for each source id, so that three points with
  // no bit in common share no source.
  struct Quick {
    std::array<double, 2> uv;
    std::uint64_t source_bits = 0;
  };
  std::vector<Quick> quick_;
  // The in-circle shortcut's view of each point, kept apart from the large projected forms.
  std::vector<ExactUvPoint> uv_points_;
  std::vector<std::optional<std::array<Interval, 3>>> cartesian_;
  std::vector<char> cartesian_known_;
  std::size_t expected_ = 0;
  std::optional<std::array<std::array<double, 2>, 2>> region_;  // expect_region's lo, hi
  bool indexed_ = false;
  std::array<double, 2> origin_{}, cell_{};
  absl::flat_hash_map<Cell, absl::InlinedVector<std::size_t, 2>, CellHash> index_;
  std::vector<std::size_t> unindexed_;
  std::vector<std::size_t> candidates_;  // scratch of insert
  // The last few indices insert returned (NONE-like where unused), and where the next goes.
  std::array<std::size_t, 4> recent_{~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}};
  std::size_t next_recent_ = 0;
};

inline std::optional<Sign> PointStore::orient_certain(std::size_t a, std::size_t b, std::size_t c) const {
  const std::size_t n = quick_.size();
  if (a >= n || b >= n || c >= n) return std::nullopt;
  const Quick &qa = quick_[a], &qb = quick_[b], &qc = quick_[c];
  // A NaN (no exact (u, v)) leaves the filter undecided.
  double detsum;
  const std::optional<double> det = adaptive::orient2d_filtered(qa.uv.data(), qb.uv.data(), qc.uv.data(), detsum);
  if (!det) return std::nullopt;
  // A common source answers Zero whatever the doubles say.
  if ((qa.source_bits & qb.source_bits & qc.source_bits) != 0) return std::nullopt;
  return *det > 0 ? Sign::Positive : Sign::Negative;
}

inline std::optional<Sign> PointStore::orient_quick(std::size_t a, std::size_t b, std::size_t c) const {
  const std::size_t n = hot_.size();
  if (a >= n || b >= n || c >= n || a == b || b == c || a == c) return std::nullopt;
  const Hot &ha = hot_[a], &hb = hot_[b], &hc = hot_[c];
  if (!(ha.has_uv && hb.has_uv && hc.has_uv) || ha.more_sources || hb.more_sources || hc.more_sources)
    return std::nullopt;
  if (share_first_source(ha, hb, hc)) return Sign::Zero;
  return orient_uv(ha, hb, hc);
}

}  // namespace tessark
