#include "geometry-kernel/geom/nurbs.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/internal_error.hpp"

namespace tessark {
namespace nurbs {

std::size_t find_span(std::span<const double> knots, std::size_t n, std::size_t p, double u) {
  QUELLON_ASSERT(n + 1 < knots.size() && p <= n + 1, "knot span search outside the knot list");
  if (u >= knots[n + 1]) return n;
  // An undefined parameter falls here too, so the bisection below never sees one.
  if (!(u > knots[p])) return p;
  std::size_t low = p, high = n + 1, mid = (low + high) / 2;
  // Each step halves [low, high]; a longer search means the knots decrease.
  for (int step = 0; !(knots[mid] <= u && u < knots[mid + 1]); ++step) {
    QUELLON_ASSERT(step < 64 && high - low > 1, "knot span search: knots are not non-decreasing");
    if (u < knots[mid])
      high = mid;
    else
      low = mid;
    mid = (low + high) / 2;
  }
  return mid;
}

BasisTable basis_funs(std::size_t span, double u, std::size_t p, std::span<const double> knots) {
  QUELLON_ASSERT(p <= kMaxDegree, fmt::format("basis table index {} out of {}", p, kTableWidth));
  QUELLON_ASSERT(span >= p && span + p < knots.size(), "basis span outside the knot list");
  BasisTable n{}, left{}, right{};
  n[0] = 1.0;
  for (std::size_t j = 1; j <= p; ++j) {
    left[j] = u - knots[span + 1 - j];
    right[j] = knots[span + j] - u;
    double saved = 0.0;
    for (std::size_t r = 0; r < j; ++r) {
      const double temp = n[r] / (right[r + 1] + left[j - r]);
      n[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    n[j] = saved;
  }
  return n;
}

namespace {

// The table algorithm for derivative orders 0..2 in N x N work tables (p < N).
template <std::size_t N>
BasisDerivs ders_in_tables(std::span<const double> knots, std::size_t p, std::size_t span, double u) {
  constexpr std::size_t kOrder = 2;
  // ndu[j][r] for r < j holds knot differences, the rest the basis values of degree j.
  std::array<std::array<double, N>, N> ndu;
  std::array<double, N> left{}, right{};
  ndu[0][0] = 1.0;
  for (std::size_t j = 1; j <= p; ++j) {
    left[j] = u - knots[span + 1 - j];
    right[j] = knots[span + j] - u;
    double saved = 0.0;
    for (std::size_t r = 0; r < j; ++r) {
      ndu[j][r] = right[r + 1] + left[j - r];
      const double temp = ndu[r][j - 1] / ndu[j][r];
      ndu[r][j] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    ndu[j][j] = saved;
  }
  BasisDerivs ders{};
  for (std::size_t j = 0; j <= p; ++j) ders[0][j] = ndu[j][p];
  const auto ip = static_cast<std::ptrdiff_t>(p);
  for (std::ptrdiff_t r = 0; r <= ip; ++r) {
    std::array<std::array<double, kOrder + 1>, 2> a{};
    std::size_t s1 = 0, s2 = 1;
    a[0][0] = 1.0;
    for (std::ptrdiff_t k = 1; k <= static_cast<std::ptrdiff_t>(kOrder); ++k) {
      double d = 0.0;
      const std::ptrdiff_t rk = r - k, pk = ip - k;
      if (r >= k) {
        a[s2][0] = a[s1][0] / ndu[pk + 1][rk];
        d = a[s2][0] * ndu[rk][pk];
      }
      const std::ptrdiff_t j1 = rk >= -1 ? 1 : -rk;
      const std::ptrdiff_t j2 = r - 1 <= pk ? k - 1 : ip - r;
      for (std::ptrdiff_t j = j1; j <= j2; ++j) {
        a[s2][j] = (a[s1][j] - a[s1][j - 1]) / ndu[pk + 1][rk + j];
        d += a[s2][j] * ndu[rk + j][pk];
      }
      if (r <= pk) {
        a[s2][k] = -a[s1][k - 1] / ndu[pk + 1][r];
        d += a[s2][k] * ndu[r][pk];
      }
      ders[k][r] = d;
      std::swap(s1, s2);
    }
  }
  const double factor1 = static_cast<double>(p), factor2 = factor1 * static_cast<double>(ip - 1);
  for (std::size_t j = 0; j <= p; ++j) {
    ders[1][j] *= factor1;
    ders[2][j] *= factor2;
  }
  return ders;
}

}  // namespace

BasisDerivs ders_basis_funs(std::span<const double> knots, std::size_t p, std::size_t span, double u) {
  QUELLON_ASSERT(p <= kMaxDegree, fmt::format("basis table index {} out of {}", p, kTableWidth));
  QUELLON_ASSERT(span >= p && span + p < knots.size(), "basis span outside the knot list");
  // Small tables keep the common low degrees in a few cache lines.
  return p < 8 ? ders_in_tables<8>(knots, p, span, u) : ders_in_tables<kTableWidth>(knots, p, span, u);
}

double clamp_param(double t, double lo, double hi) {
  QUELLON_ASSERT(lo <= hi, "parameter domain is reversed or undefined");
  if (std::isnan(t)) return lo;
  return std::clamp(t, lo, hi);
}

}  // namespace nurbs

namespace {

template <class P>
double distance2(const P& a, const P& b) {
  double s = 0.0;
  for (std::size_t d = 0; d < a.size(); ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
  return s;
}

template <class P>
double dot(const P& a, const P& b) {
  double s = 0.0;
  for (std::size_t d = 0; d < a.size(); ++d) s += a[d] * b[d];
  return s;
}

// The curve's domain [U_p, U_{n+1}], checked against the lists it indexes.
template <class Curve>
std::array<double, 2> domain(const Curve& c) {
  QUELLON_ASSERT(!c.control_points.empty() && c.knots.size() >= c.control_points.size() + c.degree + 1,
                 "curve knot list shorter than its control points need");
  QUELLON_ASSERT(c.weights.size() >= c.control_points.size(), "curve weight list shorter than its control points");
  return {c.knots[c.degree], c.knots[c.control_points.size()]};
}

// The parameter clamped into the curve's domain and its knot span.
struct Located {
  double t;
  std::size_t span;
};

template <class Curve>
Located locate(const Curve& c, double t) {
  const auto [lo, hi] = domain(c);
  t = nurbs::clamp_param(t, lo, hi);
  return {t, nurbs::find_span(c.knots, c.control_points.size() - 1, c.degree, t)};
}

template <class Curve>
auto eval_curve(const Curve& c, double t_in) {
  using P = std::remove_cvref_t<decltype(c.control_points[0])>;
  const auto [t, i] = locate(c, t_in);
  const std::size_t p = c.degree;
  const nurbs::BasisTable basis = nurbs::basis_funs(i, t, p, c.knots);
  P a{};
  double w_sum = 0.0;
  for (std::size_t j = 0; j <= p; ++j) {
    const std::size_t k = i - p + j;
    const double w = c.weights[k] * basis[j];
    for (std::size_t d = 0; d < a.size(); ++d) a[d] += w * c.control_points[k][d];
    w_sum += w;
  }
  for (double& x : a) x /= w_sum;
  return a;
}

// C, C', C'' of the polynomial piece of span i at t; at the span's upper knot these
// are the limits from inside the span.
template <class Curve>
auto eval_d2_in_span(const Curve& c, double t, std::size_t i) {
  using P = std::remove_cvref_t<decltype(c.control_points[0])>;
  const std::size_t p = c.degree;
  const nurbs::BasisDerivs ders = nurbs::ders_basis_funs(c.knots, p, i, t);
  std::array<P, 3> a{};
  std::array<double, 3> w_sum{};
  for (std::size_t j = 0; j <= p; ++j) {
    const std::size_t k = i - p + j;
    for (std::size_t order = 0; order < 3; ++order) {
      const double w = c.weights[k] * ders[order][j];
      for (std::size_t d = 0; d < a[order].size(); ++d) a[order][d] += w * c.control_points[k][d];
      w_sum[order] += w;
    }
  }
  std::array<P, 3> out;
  for (std::size_t d = 0; d < out[0].size(); ++d) {
    out[0][d] = a[0][d] / w_sum[0];
    out[1][d] = (a[1][d] - w_sum[1] * out[0][d]) / w_sum[0];
    out[2][d] = (a[2][d] - 2.0 * w_sum[1] * out[1][d] - w_sum[2] * out[0][d]) / w_sum[0];
  }
  return out;
}

template <class Curve>
auto eval_curve_d2(const Curve& c, double t_in) {
  const auto [t, i] = locate(c, t_in);
  return eval_d2_in_span(c, t, i);
}

// Newton on f(t) = (C(t) - q)·C'(t) from t, each step clamped into [lo, hi] and halved
// (up to 16 times) until it brings the point nearer to q: an undamped step overshoots
// where the parameter speed changes fast and can end far from the minimum. Where the
// curve bends away from q (C'·C' + d·C'' not above 1e-15) the Gauss-Newton step f / C'·C'
// still descends. At most 16 steps; stops when a step is below tol or none helps. With
// a span, [lo, hi] is that span and the derivatives are its piece's, so that a kink at
// its end knot (a repeated knot, a degree-1 corner) cannot turn the search away.
template <class Curve, class P>
double newton_closest(const Curve& c, const P& q, double t, double lo, double hi, double tol,
                      std::optional<std::size_t> span) {
  const auto [dlo, dhi] = domain(c);
  t = nurbs::clamp_param(t, dlo, dhi);
  double dist = distance2(eval_curve(c, t), q);
  for (int it = 0; it < 16; ++it) {
    const auto d2 = span ? eval_d2_in_span(c, t, *span) : eval_curve_d2(c, t);
    P d;
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = d2[0][k] - q[k];
    const double g = dot(d, d2[1]), speed = dot(d2[1], d2[1]), f1 = speed + dot(d, d2[2]);
    const double step = f1 > 1e-15 ? g / f1 : g / speed;
    if (!std::isfinite(step)) break;
    double taken = 0.0;
    for (int trial = 0; trial < 16; ++trial) {
      const double scaled = std::ldexp(step, -trial);
      const double t1 = nurbs::clamp_param(t - scaled, lo, hi);
      if (t1 == t) break;
      const double d1 = distance2(eval_curve(c, t1), q);
      if (d1 < dist) {
        t = t1, dist = d1, taken = scaled;
        break;
      }
    }
    if (!(std::abs(taken) >= tol)) break;
  }
  return t;
}

// Squared distance from q to the box [lo, hi].
template <class P>
double box_distance2(const P& lo, const P& hi, const P& q) {
  double bound = 0.0;
  for (std::size_t d = 0; d < q.size(); ++d) {
    const double e = std::max({lo[d] - q[d], q[d] - hi[d], 0.0});
    bound += e * e;
  }
  return bound;
}

template <class Curve, class P>
nurbs::SpanTree<P> build_span_tree(const Curve& c) {
  nurbs::SpanTree<P> tree;
  constexpr double kBig = std::numeric_limits<double>::infinity();
  P empty_lo, empty_hi;
  empty_lo.fill(kBig), empty_hi.fill(-kBig);
  std::vector<P> leaf_lo, leaf_hi;
  const std::size_t p = c.degree, n = c.control_points.size();
  if (n > 0 && c.knots.size() >= n + 1)
    for (std::size_t i = p; i < n; ++i) {
      if (!(c.knots[i] < c.knots[i + 1])) continue;
      P lo = c.control_points[i - p], hi = lo;
      for (std::size_t k = i - p + 1; k <= i; ++k)
        for (std::size_t d = 0; d < lo.size(); ++d) {
          lo[d] = std::min(lo[d], c.control_points[k][d]);
          hi[d] = std::max(hi[d], c.control_points[k][d]);
        }
      tree.spans.push_back(i);
      leaf_lo.push_back(lo), leaf_hi.push_back(hi);
    }
  while (tree.leaf_base < tree.spans.size()) tree.leaf_base *= 2;
  tree.lo.assign(2 * tree.leaf_base, empty_lo);
  tree.hi.assign(2 * tree.leaf_base, empty_hi);
  for (std::size_t k = 0; k < tree.spans.size(); ++k)
    tree.lo[tree.leaf_base + k] = leaf_lo[k], tree.hi[tree.leaf_base + k] = leaf_hi[k];
  for (std::size_t j = tree.leaf_base - 1; j >= 1; --j)
    for (std::size_t d = 0; d < empty_lo.size(); ++d) {
      tree.lo[j][d] = std::min(tree.lo[2 * j][d], tree.lo[2 * j + 1][d]);
      tree.hi[j][d] = std::max(tree.hi[2 * j][d], tree.hi[2 * j + 1][d]);
    }
  return tree;
}

// The spans taken in increasing distance of their control boxes to q (the node index
// breaks ties), each searched from the best of five samples by Newton within it, until
// the next box lies no nearer than the best point found: no curve point of a span is
// nearer to q than its box (convex hull).
template <class Curve, class P>
double closest_param_global(const Curve& c, const P& q) {
  const auto [dlo, dhi] = domain(c);
  const nurbs::SpanTree<P>& tree = c.span_tree.get_or_init([&] { return build_span_tree<Curve, P>(c); });
  double best_d = std::numeric_limits<double>::infinity(), best_t = dlo;
  if (tree.spans.empty()) return best_t;
  using Entry = std::pair<double, std::size_t>;  // (bound, node)
  std::vector<Entry> heap;
  heap.reserve(64);
  const auto later = [](const Entry& a, const Entry& b) {
    const auto order = std::strong_order(a.first, b.first);
    return order > 0 || (order == 0 && a.second > b.second);
  };
  const auto push = [&](std::size_t node) {
    if (tree.lo[node][0] > tree.hi[node][0]) return;  // an empty leaf or subtree
    heap.push_back({box_distance2(tree.lo[node], tree.hi[node], q), node});
    std::push_heap(heap.begin(), heap.end(), later);
  };
  push(1);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [bound, node] = heap.back();
    heap.pop_back();
    if (bound >= best_d) break;
    if (node < tree.leaf_base) {
      push(2 * node), push(2 * node + 1);
      continue;
    }
    const std::size_t span = tree.spans[node - tree.leaf_base];
    const double t0 = c.knots[span], t1 = c.knots[span + 1], w = t1 - t0;
    double ds = std::numeric_limits<double>::infinity(), ts = t0;
    for (int k = 0; k <= 4; ++k) {
      const double t = t0 + (w * k) * 0.25;
      const double d = distance2(eval_curve(c, t), q);
      if (d < ds) ds = d, ts = t;
    }
    const double tn = newton_closest(c, q, ts, t0, t1, 1e-13 * std::max(w, 1.0), span);
    const double dn = distance2(eval_curve(c, tn), q);
    const double cand_d = dn < ds ? dn : ds, cand_t = dn < ds ? tn : ts;
    if (cand_d < best_d) best_d = cand_d, best_t = cand_t;
  }
  return best_t;
}

}  // namespace

Vec3 NurbsCurve::eval(double t) const { return eval_curve(*this, t); }
std::array<Vec3, 3> NurbsCurve::eval_d2(double t) const { return eval_curve_d2(*this, t); }
double NurbsCurve::closest_param(const Vec3& q) const { return closest_param_global(*this, q); }

Point2 NurbsCurve2::eval(double t) const { return eval_curve(*this, t); }
std::array<Point2, 3> NurbsCurve2::eval_d2(double t) const { return eval_curve_d2(*this, t); }
double NurbsCurve2::closest_param(const Point2& q) const { return closest_param_global(*this, q); }

double NurbsCurve2::closest_param_from(const Point2& q, double hint) const {
  const auto [lo, hi] = domain(*this);
  const double start = nurbs::clamp_param(hint, lo, hi);
  const double d_start = distance2(eval(start), q);
  const double t = newton_closest(*this, q, start, lo, hi, 1e-13 * std::max(hi - lo, 1.0), std::nullopt);
  if (distance2(eval(t), q) <= d_start) return t;
  return closest_param(q);
}

NurbsCurve2 NurbsCurve2::create(std::vector<double> knots, std::vector<Point2> control_points,
                                std::vector<double> weights, std::size_t degree) {
  const std::size_t count = control_points.size();
  QUELLON_ASSERT(count >= degree + 1, "need at least degree+1 control points");
  QUELLON_ASSERT(knots.size() == count + degree + 1,
                 fmt::format("knot count must be n+p+2 (left: {}, right: {})", knots.size(), count + degree + 1));
  QUELLON_ASSERT(weights.size() == count,
                 fmt::format("one weight per control point (left: {}, right: {})", weights.size(), count));
  for (double w : weights) QUELLON_ASSERT(w > 0.0, "weights must be positive");
  return NurbsCurve2{std::move(knots), std::move(control_points), std::move(weights), degree};
}

NurbsCurve2 NurbsCurve2::interpolate_cubic(std::span<const Point2> points) {
  const std::size_t n = points.size();
  QUELLON_ASSERT(n >= 4, "cubic interpolation needs >= 4 points");
  // Chord-length parameters; a zero (or undefined) chord would make the system singular.
  std::vector<double> chord(n, 0.0);
  double total = 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    chord[k] = std::sqrt(distance2(points[k], points[k - 1]));
    QUELLON_ASSERT(chord[k] > 0.0 && std::isfinite(chord[k]), "cubic interpolation needs distinct points");
    total += chord[k];
  }
  std::vector<double> t(n, 0.0);
  for (std::size_t k = 1; k + 1 < n; ++k) t[k] = t[k - 1] + chord[k] / total;
  t[n - 1] = 1.0;
  // Averaged knots: clamped ends, each inner knot the mean of three parameters.
  std::vector<double> knots(n + 4, 0.0);
  for (std::size_t j = 1; j + 3 < n; ++j) knots[j + 3] = (t[j] + t[j + 1] + t[j + 2]) / 3.0;
  for (std::size_t j = n; j < n + 4; ++j) knots[j] = 1.0;
  (void)create(knots, std::vector<Point2>(points.begin(), points.end()), std::vector<double>(n, 1.0), 3);

  // Collocation system A X = B, solved by Gaussian elimination with partial pivoting
  // (the first row of largest magnitude on ties).
  std::vector<double> a(n * n, 0.0);
  std::vector<Point2> b(points.begin(), points.end());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t s = nurbs::find_span(knots, n - 1, 3, t[k]);
    const nurbs::BasisTable basis = nurbs::basis_funs(s, t[k], 3, knots);
    for (std::size_t j = 0; j <= 3; ++j) a[k * n + s - 3 + j] = basis[j];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c])) pivot = r;
    if (pivot != c) {
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(c * n), a.begin() + static_cast<std::ptrdiff_t>(c * n + n),
                       a.begin() + static_cast<std::ptrdiff_t>(pivot * n));
      std::swap(b[c], b[pivot]);
    }
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      if (f == 0.0) continue;
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
      for (std::size_t d = 0; d < 2; ++d) b[r][d] -= f * b[c][d];
    }
  }
  std::vector<Point2> x(n);
  for (std::size_t i = n; i-- > 0;) {
    Point2 s = b[i];
    for (std::size_t j = i + 1; j < n; ++j)
      for (std::size_t d = 0; d < 2; ++d) s[d] -= a[i * n + j] * x[j][d];
    for (std::size_t d = 0; d < 2; ++d) x[i][d] = s[d] / a[i * n + i];
  }
  return create(std::move(knots), std::move(x), std::vector<double>(n, 1.0), 3);
}

}  // namespace tessark
