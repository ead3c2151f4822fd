/*
 * Gives each exact point an index and finds the orientation of three such indices, with exact
 * determinants as the last resort. append grows a set of parallel lists, one entry per point, so
 * an index means the same point in each of them. insert looks at its last answers, then scans the
 * stored points or, once 32 are stored, looks them up in a grid that build_index lays; expect and
 * expect_region shape that grid only when called before it is laid. orient_staged tries sources,
 * exact doubles, intervals and construction lines in turn.
 */
#include "geometry-kernel/csg/point_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/determinant.hpp"

namespace tessark {

namespace {

// Below this many stored points a linear scan is cheaper than the cell lookups.
constexpr std::size_t kIndexFrom = 32;

// The tests are strict: [1, 2] and [2, 3] touch at 2, so they may hold the same value and the pair
// still goes on to the exact test.
bool disjoint(const Interval& a, const Interval& b) { return a.lo > b.hi || b.lo > a.hi; }

bool same_vec(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

}  // namespace

std::size_t PointStore::CellHash::operator()(const Cell& c) const {
  std::uint64_t h = static_cast<std::uint64_t>(c.first) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(c.second) + 0xBF58476D1CE4E5B9ull + (h << 6) + (h >> 2);
  h *= 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

PointStore::PointStore(std::vector<ExactPoint> seeds, int axis) : axis_(axis) {
  QUELLON_ASSERT(axis >= 0 && axis < 3, "index out of range");
  points_.reserve(seeds.size());
  projected_.reserve(seeds.size());
  for (ExactPoint& p : seeds) {
    // The projected form is built while p still holds its value; the next line moves p away.
    ProjectedPoint pp(p, axis_);
    append(std::move(p), std::move(pp));
  }
}

void PointStore::expect(std::size_t n) {
  expected_ = n;
  // Small stores grow as they go; a large one is laid out once.
  if (n < kIndexFrom) return;
  points_.reserve(n);
  projected_.reserve(n);
  sources_.reserve(n);
  hot_.reserve(n);
  quick_.reserve(n);
  uv_points_.reserve(n);
}

// A box with a NaN, infinite or inverted bound is ignored, and the grid then falls back on the
// stored points' intervals.
void PointStore::expect_region(const std::array<double, 2>& lo, const std::array<double, 2>& hi) {
  if (std::isfinite(lo[0]) && std::isfinite(lo[1]) && std::isfinite(hi[0]) && std::isfinite(hi[1]) &&
      lo[0] <= hi[0] && lo[1] <= hi[1])
    region_ = {lo, hi};
}

std::optional<std::array<double, 2>> PointStore::exact_uv(const ExactPoint& p, int axis) {
  // The two kept coordinates follow the dropped axis cyclically: axis 1 gives u = 2 and v = 0.
  const int u = (axis + 1) % 3, v = (axis + 2) % 3;
  if (p.is_explicit()) {
    const Vec3 x = p.xyz();
    return std::array<double, 2>{x[u], x[v]};
  }
  if (p.kind() != ExactPoint::Kind::LinePlane) return std::nullopt;
  const Vec3 lp = p.stored(0), lq = p.stored(1), a = p.stored(2), b = p.stored(3), c = p.stored(4);
  // On a line with coordinate k fixed, or in a plane k = const, coordinate k of a defined
  // point is that double.
  auto fixed = [&](int k) -> std::optional<double> {
    // On the line through (0, 2, 5) and (4, 2, 7), coordinate 1 is exactly 2 wherever the plane
    // cuts it, so no division is needed.
    if (lp[k] == lq[k]) return lp[k];
    if (a[k] == b[k] && a[k] == c[k]) return a[k];
    return std::nullopt;
  };
  std::optional<double> fu = fixed(u), fv = fixed(v);
  // Fixed coordinates alone do not prove that the point exists: a line parallel to its plane has W
  // zero, and the doubles would then describe no point.
  if (!fu || !fv || p.w_sign() == Sign::Zero) return std::nullopt;
  return std::array<double, 2>{*fu, *fv};
}

// Adds one entry to each parallel list, so pp must be the projection of p. The grid is left alone:
// insert_new registers the point afterwards, and build_index registers those stored before it.
void PointStore::append(ExactPoint p, ProjectedPoint pp) {
  std::optional<std::array<double, 2>> uv = exact_uv(p, axis_);
  Hot& hot = hot_.emplace_back();
  hot.has_uv = uv.has_value();
  hot.uv = uv.value_or(std::array<double, 2>{0.0, 0.0});
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // NaN makes orient_certain's filter undecided for this point. The zeros in hot.uv are mere
  // filler, to be read only under has_uv.
  quick_.push_back({uv.value_or(std::array<double, 2>{kNaN, kNaN})});
  hot.is_explicit = pp.is_explicit();
  std::optional<ExactUvPoint> q = uv ? exact_uv_point(pp, *uv) : std::nullopt;
  hot.uv_point = q.has_value();
  uv_points_.push_back(q.value_or(ExactUvPoint{}));
  points_.push_back(std::move(p));
  projected_.push_back(std::move(pp));
  sources_.emplace_back();
}

void PointStore::build_index() {
  indexed_ = true;
  // Cells of about one point each over the stored points' extent (the seed corners span
  // the region every later point lies in).
  constexpr double kMax = std::numeric_limits<double>::max();
  // Starting with lo above hi marks an empty box: if no point has finite intervals, the tests
  // below choose origin 0 and cell size 1.
  std::array<double, 2> lo{kMax, kMax}, hi{-kMax, -kMax};
  if (region_) {
    lo = (*region_)[0];
    hi = (*region_)[1];
  }
  // A given region replaces the scan altogether, hence the empty span.
  for (const ProjectedPoint& p : region_ ? std::span<const ProjectedPoint>{} : std::span<const ProjectedPoint>(projected_)) {
    if (!p.has_intervals() || !std::isfinite(p.iu().lo) || !std::isfinite(p.iu().hi) || !std::isfinite(p.iv().lo) ||
        !std::isfinite(p.iv().hi))
      continue;
    lo = {std::min(lo[0], p.iu().lo), std::min(lo[1], p.iv().lo)};
    hi = {std::max(hi[0], p.iu().hi), std::max(hi[1], p.iv().hi)};
  }
  // n is the number of cells along each side: 100 expected points over an extent of 50 give 10
  // cells of width 5.
  double n = std::sqrt(static_cast<double>(std::max(expected_, points_.size())));
  for (int k = 0; k < 2; ++k) {
    origin_[k] = lo[k] <= hi[k] ? lo[k] : 0.0;
    double extent = lo[k] <= hi[k] ? hi[k] - lo[k] : 0.0;
    cell_[k] = extent / n;
    // An extent of zero, or a width too small to be a normal double, would break the divisions in
    // cells_of. The whole extent then serves as one cell, or 1.0 when it is zero or not finite.
    // The negated comparison catches NaN too.
    if (!(cell_[k] >= std::numeric_limits<double>::min()) || !std::isfinite(cell_[k]))
      cell_[k] = std::isfinite(extent) && extent > 0 ? extent : 1.0;
  }
  index_.reserve(std::max(expected_, points_.size()));
  for (std::size_t i = 0; i < points_.size(); ++i) register_point(i);
}

std::optional<std::array<std::int64_t, 4>> PointStore::cells_of(const ProjectedPoint& pp) const {
  if (!pp.has_intervals()) return std::nullopt;
  // Cells within +-2^40 of the origin, and at most 16 per point.
  constexpr double kRange = 0x1p40;
  double c[4] = {(pp.iu().lo - origin_[0]) / cell_[0], (pp.iv().lo - origin_[1]) / cell_[1],
                 (pp.iu().hi - origin_[0]) / cell_[0], (pp.iv().hi - origin_[1]) / cell_[1]};
  std::array<std::int64_t, 4> out;
  for (int k = 0; k < 4; ++k) {
    double f = std::floor(c[k]);
    // The range test comes before the cast, since converting a NaN or an oversized double to an
    // integer is undefined. Written in the negative, it rejects NaN as well.
    if (!(f >= -kRange && f <= kRange)) return std::nullopt;
    out[k] = static_cast<std::int64_t>(f);
  }
  if ((out[2] - out[0] + 1) * (out[3] - out[1] + 1) > 16) return std::nullopt;
  return out;
}

void PointStore::register_point(std::size_t i) {
  auto range = cells_of(projected_[i]);
  if (!range) {
    unindexed_.push_back(i);
    return;
  }
  auto [u0, v0, u1, v1] = *range;
  for (std::int64_t u = u0; u <= u1; ++u)
    for (std::int64_t v = v0; v <= v1; ++v) index_[{u, v}].push_back(i);
}

// Differing projected doubles, or disjoint intervals, prove two points distinct. Agreement proves
// nothing, because the coordinate along the dropped axis is not compared, so exact_eq has the last
// word.
bool PointStore::same(std::size_t i, const ExactPoint& p, const ProjectedPoint& pp) const {
  const ExactPoint& q = points_[i];
  if (ExactPoint::same_construction(p, q)) return true;
  const ProjectedPoint& qq = projected_[i];
  if (pp.is_explicit() && qq.is_explicit()) {
    if (pp.u() != qq.u() || pp.v() != qq.v()) return false;
  } else if (pp.has_intervals() && qq.has_intervals()) {
    if (disjoint(pp.iu(), qq.iu()) || disjoint(pp.iv(), qq.iv())) return false;
  }
  return ExactPoint::exact_eq(p, q);
}

std::size_t PointStore::insert(const ExactPoint& p) {
  // A point met again soon after (the shared end of consecutive cuts) is found among the
  // last answers by its construction alone. An index insert returned is the first point
  // equal to its value for good: later points are only appended when new.
  for (std::size_t r : recent_)
    if (r < points_.size() && ExactPoint::same_construction(p, points_[r])) return r;
  const std::size_t found = insert_new(ExactPoint(p));
  // The four slots form a ring, so the oldest answer is overwritten first.
  recent_[next_recent_] = found;
  next_recent_ = (next_recent_ + 1) % recent_.size();
  return found;
}

std::size_t PointStore::insert_new(ExactPoint p) {
  ProjectedPoint pp(p, axis_);
  // The grid is built before the new point is appended: with 32 points stored, the next insert
  // that reaches this line lays it over those 32, and the new point is registered separately
  // below.
  if (!indexed_ && points_.size() >= kIndexFrom) build_index();
  if (!indexed_) {
    for (std::size_t i = 0; i < points_.size(); ++i)
      if (same(i, p, pp)) return i;
    append(std::move(p), std::move(pp));
    return points_.size() - 1;
  }
  // Points outside the grid could equal anything, so they join the candidates of each lookup.
  candidates_.assign(unindexed_.begin(), unindexed_.end());
  if (auto range = cells_of(pp)) {
    auto [u0, v0, u1, v1] = *range;
    for (std::int64_t u = u0; u <= u1; ++u)
      for (std::int64_t v = v0; v <= v1; ++v)
        if (auto it = index_.find({u, v}); it != index_.end())
          candidates_.insert(candidates_.end(), it->second.begin(), it->second.end());
  } else {
    // Without a cell range, p itself could equal any stored point, so the candidates become the
    // full list.
    candidates_.resize(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) candidates_[i] = i;
  }
  // The first equal point in index order wins.
  std::sort(candidates_.begin(), candidates_.end());
  // A point whose intervals touch several cells is collected once per cell; unique drops only
  // neighbours, so it relies on the sort.
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  for (std::size_t i : candidates_)
    if (same(i, p, pp)) return i;
  append(std::move(p), std::move(pp));
  register_point(points_.size() - 1);
  return points_.size() - 1;
}

void PointStore::add_source(std::size_t i, std::uint32_t id) {
  QUELLON_ASSERT(i < sources_.size(), "index out of range");
  if (has_source(i, id)) return;
  SourceList& list = sources_[i];
  list.push_back(id);
  // Ids 3 and 67 both set bit 3. Such a clash only makes orient_certain pass the question on; it
  // cannot make it miss a shared source.
  quick_[i].source_bits |= std::uint64_t{1} << (id % 64);
  Hot& hot = hot_[i];
  // A third id, or one equal to kNoSource that would read as an empty slot, cannot be held here,
  // so the flag sends common_source to the full lists.
  if (list.size() <= 2 && id != kNoSource)
    hot.first_sources[list.size() - 1] = id;
  else
    hot.more_sources = true;
}

bool PointStore::common_source(std::size_t a, std::size_t b, std::size_t c) const {
  const Hot &ha = hot_[a], &hb = hot_[b], &hc = hot_[c];
  if (ha.more_sources || hb.more_sources || hc.more_sources) {
    for (std::uint32_t id : sources_[a])
      if (has_source(b, id) && has_source(c, id)) return true;
    return false;
  }
  return share_first_source(ha, hb, hc);
}

bool PointStore::has_source(std::size_t i, std::uint32_t id) const {
  const SourceList& s = sources_[i];
  return std::find(s.begin(), s.end(), id) != s.end();
}

// Takes the line of the first line-plane point and asks whether all three points lie on it by
// construction: as one of its two defining ends, or as a cut of the same line given in either
// direction. The answer is Zero or none; none does not mean the points are not collinear.
std::optional<Sign> PointStore::on_construction_line(std::size_t a, std::size_t b, std::size_t c) const {
  const std::size_t idx[3] = {a, b, c};
  const ExactPoint* line = nullptr;
  for (std::size_t i : idx)
    if (points_[i].kind() == ExactPoint::Kind::LinePlane) {
      line = &points_[i];
      break;
    }
  if (!line) return std::nullopt;
  const Vec3 l1 = line->stored(0), l2 = line->stored(1);
  for (std::size_t i : idx) {
    const ExactPoint& p = points_[i];
    if (p.is_explicit()) {
      if (!same_vec(p.xyz(), l1) && !same_vec(p.xyz(), l2)) return std::nullopt;
    } else if (p.kind() == ExactPoint::Kind::LinePlane) {
      const Vec3 p1 = p.stored(0), p2 = p.stored(1);
      bool same_line = (same_vec(p1, l1) && same_vec(p2, l2)) || (same_vec(p1, l2) && same_vec(p2, l1));
      // A W interval that may hold zero leaves the existence of the point open, so the question
      // goes on to the exact stage, which asserts it.
      if (!same_line || !projected_[i].projected_bounds()[2].excludes_zero()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return Sign::Zero;
}

Sign PointStore::orient_staged(std::size_t a, std::size_t b, std::size_t c) {
  QUELLON_ASSERT(a < points_.size() && b < points_.size() && c < points_.size(), "index out of range");
  if (a == b || b == c || a == c) return Sign::Zero;
  if (common_source(a, b, c)) return Sign::Zero;
  // Explicit points, and implicit ones whose projected coordinates are exact doubles:
  // the adaptive predicate decides on those doubles.
  if (hot_[a].has_uv && hot_[b].has_uv && hot_[c].has_uv) return orient_uv(hot_[a], hot_[b], hot_[c]);
  ProjectedPoint &pa = projected_[a], &pb = projected_[b], &pc = projected_[c];
  if (pa.has_intervals() && pb.has_intervals() && pc.has_intervals()) {
    Interval det = (pa.iu() - pc.iu()) * (pb.iv() - pc.iv()) - (pa.iv() - pc.iv()) * (pb.iu() - pc.iu());
    if (auto s = det.sign()) return *s;
  }
  {
    const auto &ha = pa.projected_bounds(), &hb = pb.projected_bounds(), &hc = pc.projected_bounds();
    // This determinant is the orientation multiplied by all three W's, so its sign must be flipped
    // once per negative W: a positive determinant with one negative W means Negative. A W interval
    // that reaches zero leaves the sign undecided.
    Interval det = det3_interval({ha[0], ha[1], ha[2], hb[0], hb[1], hb[2], hc[0], hc[1], hc[2]});
    if (std::optional<Sign> s = det.sign()) {
      bool decided = true;
      for (const Interval* w : {&ha[2], &hb[2], &hc[2]}) {
        if (w->lo > 0) continue;
        if (w->hi < 0) {
          s = flip(*s);
          continue;
        }
        decided = false;
        break;
      }
      if (decided) return *s;
    }
  }
  if (auto s = on_construction_line(a, b, c)) return *s;
  const auto &ea = pa.homogeneous(), &eb = pb.homogeneous(), &ec = pc.homogeneous();
  QUELLON_ASSERT(!ea[2].is_zero() && !eb[2].is_zero() && !ec[2].is_zero(), "all triangulation points are valid");
  Sign d = det3_exact({ea[0], ea[1], ea[2], eb[0], eb[1], eb[2], ec[0], ec[1], ec[2]}).sign();
  if (d == Sign::Zero) return d;
  // Multiplying by the exact signs of the W's makes the same correction as the flips above.
  return times(times(times(d, ea[2].sign()), eb[2].sign()), ec[2].sign());
}

void PointStore::check_valid() const {
  for (const ExactPoint& p : points_) QUELLON_ASSERT(p.w_sign() != Sign::Zero, "valid");
}

// The returned reference is good only until the cache is resized, which the first call after
// further inserts does, or until take_points.
const std::optional<std::array<Interval, 3>>& PointStore::cartesian(std::size_t i) {
  if (cartesian_.size() < points_.size()) {
    cartesian_.resize(points_.size());
    cartesian_known_.resize(points_.size(), 0);
  }
  if (!cartesian_known_[i]) {
    // The flag tells "not yet computed" from "computed, but W may be zero"; both leave the entry
    // empty.
    cartesian_known_[i] = 1;
    const ExactPoint& p = points_[i];
    if (p.is_explicit()) {
      Vec3 x = p.xyz();
      cartesian_[i] = {Interval::point(x[0]), Interval::point(x[1]), Interval::point(x[2])};
    } else {
      PointBounds b = p.bounds();
      if (b.w.excludes_zero()) {
        std::array<Interval, 3> c;
        for (int k = 0; k < 3; ++k) {
          const Interval& n = b[k];
          // With W clear of zero, the extremes of the quotient lie among these four: [2, 4] over
          // [-2, -1] gives -1, -2, -2 and -4, so [-4, -1]. One step outward at each end covers the
          // rounding of the divisions.
          double q0 = n.lo / b.w.lo, q1 = n.lo / b.w.hi, q2 = n.hi / b.w.lo, q3 = n.hi / b.w.hi;
          c[k] = {next_down(std::fmin(std::fmin(q0, q1), std::fmin(q2, q3))),
                  next_up(std::fmax(std::fmax(q0, q1), std::fmax(q2, q3)))};
        }
        cartesian_[i] = c;
      }
    }
  }
  return cartesian_[i];
}

std::vector<ExactPoint> PointStore::take_points() {
  std::vector<ExactPoint> out = std::move(points_);
  points_.clear();
  projected_.clear();
  sources_.clear();
  hot_.clear();
  quick_.clear();
  uv_points_.clear();
  cartesian_.clear();
  cartesian_known_.clear();
  index_.clear();
  unindexed_.clear();
  indexed_ = false;
  // The old answers name no stored point any more, so the slots return to a value that insert's
  // bounds test skips.
  recent_.fill(~std::size_t{0});
  next_recent_ = 0;
  return out;
}

}  // namespace tessark
