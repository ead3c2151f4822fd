#include "geometry-kernel/geom/nurbs_surface.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"

namespace tessark {

using vec3::add;
using vec3::dot;
using vec3::scale;
using vec3::sub;

namespace {

constexpr double kMinNormal = std::numeric_limits<double>::min();

double distance2(const Vec3& a, const Vec3& b) {
  const Vec3 d = sub(a, b);
  return dot(d, d);
}

// The message of the first broken rule of one direction's degree, count and knots.
std::optional<std::string> direction_error(std::size_t p, std::size_t n, const std::vector<double>& knots) {
  if (p == 0 || p > nurbs::kMaxDegree) return fmt::format("degree {} is not in 1..={}", p, nurbs::kMaxDegree);
  if (n <= p) return fmt::format("{} controls need degree < {}", n, n);
  if (knots.size() != n + p + 1) return fmt::format("{} knots, need {}", knots.size(), n + p + 1);
  for (std::size_t i = 0; i + 1 < knots.size(); ++i)
    if (!(knots[i] <= knots[i + 1])) return std::string("knots must be non-decreasing with a non-empty domain");
  if (!(knots[p] < knots[n])) return std::string("knots must be non-decreasing with a non-empty domain");
  return std::nullopt;
}

// One direction of a surface: its knots, degree and control-point count.
struct Direction {
  const std::vector<double>& knots;
  std::size_t p, n;  // degree and control-point count
  double lo() const { return knots[p]; }
  double hi() const { return knots[n]; }
  std::size_t span(double t) const { return nurbs::find_span(knots, n - 1, p, t); }
};

Direction dir_u(const NurbsSurface& s) { return {s.knots_u, s.degrees[0], s.counts[0]}; }
Direction dir_v(const NurbsSurface& s) { return {s.knots_v, s.degrees[1], s.counts[1]}; }

// (u, v) clamped into the domain with their knot spans.
struct Located {
  double u, v;
  std::size_t su, sv;
};

void check_lists(const NurbsSurface& s) {
  QUELLON_ASSERT(s.counts[0] > 0 && s.counts[1] > 0 && s.knots_u.size() >= s.counts[0] + s.degrees[0] + 1 &&
                     s.knots_v.size() >= s.counts[1] + s.degrees[1] + 1 &&
                     s.control_points.size() >= s.counts[0] * s.counts[1] &&
                     s.weights.size() >= s.counts[0] * s.counts[1],
                 "NURBS surface lists shorter than its counts");
}

Located locate(const NurbsSurface& s, double u, double v) {
  check_lists(s);
  const Direction du = dir_u(s), dv = dir_v(s);
  u = nurbs::clamp_param(u, du.lo(), du.hi());
  v = nurbs::clamp_param(v, dv.lo(), dv.hi());
  return {u, v, du.span(u), dv.span(v)};
}

}  // namespace

quellon::Result<NurbsSurface> NurbsSurface::create(std::array<std::size_t, 2> degrees,
                                                   std::array<std::vector<double>, 2> knots,
                                                   std::array<std::size_t, 2> counts,
                                                   std::vector<Vec3> control_points, std::vector<double> weights) {
  for (std::size_t d = 0; d < 2; ++d)
    if (auto e = direction_error(degrees[d], counts[d], knots[d])) return quellon::fail(quellon::Error::value(*e));
  // Counts pass the knot check, so their product fits unless the lists could not exist.
  std::size_t net = 0;
  if (__builtin_mul_overflow(counts[0], counts[1], &net)) net = std::numeric_limits<std::size_t>::max();
  if (control_points.size() != net)
    return quellon::fail(quellon::Error::value(fmt::format("{} controls, need {}", control_points.size(), net)));
  bool weights_ok = weights.size() == control_points.size();
  for (double w : weights) weights_ok = weights_ok && w > 0.0;
  if (!weights_ok) return quellon::fail(quellon::Error::value("one positive weight per control point"));
  NurbsSurface s;
  s.knots_u = std::move(knots[0]);
  s.knots_v = std::move(knots[1]);
  s.control_points = std::move(control_points);
  s.weights = std::move(weights);
  s.degrees = degrees;
  s.counts = counts;
  return s;
}

Vec3 NurbsSurface::point_at(double u_in, double v_in) const {
  const auto [u, v, su, sv] = locate(*this, u_in, v_in);
  const std::size_t pu = degrees[0], pv = degrees[1], nv = counts[1];
  const nurbs::BasisTable nu_ = nurbs::basis_funs(su, u, pu, knots_u);
  const nurbs::BasisTable nv_ = nurbs::basis_funs(sv, v, pv, knots_v);
  Vec3 a{0.0, 0.0, 0.0};
  double w_sum = 0.0;
  for (std::size_t i = 0; i <= pu; ++i) {
    const std::size_t row = (su - pu + i) * nv + (sv - pv);
    for (std::size_t j = 0; j <= pv; ++j) {
      const std::size_t k = row + j;
      const double w = weights[k] * nu_[i] * nv_[j];
      a = add(a, scale(control_points[k], w));
      w_sum += w;
    }
  }
  return scale(a, 1.0 / w_sum);
}

namespace {

// The derivatives of the polynomial piece of spans (su, sv) at (u, v), which lie in
// their closed rectangle.
std::array<Vec3, 6> derivs_in_spans(const NurbsSurface& s, double u, double v, std::size_t su, std::size_t sv) {
  const std::size_t pu = s.degrees[0], pv = s.degrees[1], nv = s.counts[1];
  const nurbs::BasisDerivs bu = nurbs::ders_basis_funs(s.knots_u, pu, su, u);
  const nurbs::BasisDerivs bv = nurbs::ders_basis_funs(s.knots_v, pv, sv, v);
  // A[k][l] and W[k][l] for the derivative orders (k, l) with k + l <= 2.
  std::array<std::array<Vec3, 3>, 3> a{};
  std::array<std::array<double, 3>, 3> w_sum{};
  for (std::size_t i = 0; i <= pu; ++i) {
    const std::size_t row = (su - pu + i) * nv + (sv - pv);
    for (std::size_t j = 0; j <= pv; ++j) {
      const std::size_t k = row + j;
      const double wk = s.weights[k];
      const Vec3& pk = s.control_points[k];
      for (std::size_t ku = 0; ku <= 2; ++ku)
        for (std::size_t kv = 0; kv + ku <= 2; ++kv) {
          const double w = wk * bu[ku][i] * bv[kv][j];
          a[ku][kv] = add(a[ku][kv], scale(pk, w));
          w_sum[ku][kv] += w;
        }
    }
  }
  const double inv = 1.0 / w_sum[0][0];
  const auto& W = w_sum;
  const Vec3 s0 = scale(a[0][0], inv);
  const Vec3 su_ = scale(sub(a[1][0], scale(s0, W[1][0])), inv);
  const Vec3 sv_ = scale(sub(a[0][1], scale(s0, W[0][1])), inv);
  const Vec3 suu = scale(sub(sub(a[2][0], scale(su_, 2.0 * W[1][0])), scale(s0, W[2][0])), inv);
  const Vec3 suv =
      scale(sub(sub(sub(a[1][1], scale(sv_, W[1][0])), scale(su_, W[0][1])), scale(s0, W[1][1])), inv);
  const Vec3 svv = scale(sub(sub(a[0][2], scale(sv_, 2.0 * W[0][1])), scale(s0, W[0][2])), inv);
  return {s0, su_, sv_, suu, suv, svv};
}

}  // namespace

std::array<Vec3, 6> NurbsSurface::eval_derivs(double u_in, double v_in) const {
  const auto [u, v, su, sv] = locate(*this, u_in, v_in);
  return derivs_in_spans(*this, u, v, su, sv);
}

namespace {

// Splits parameter rectangles of the surface until each is nearly flat and not much
// longer than wide (or 12 levels deep), sampling each with its patch grid. A flat
// rectangle is split for its length only while the surface's spans together stay
// within about 65536 such patches: an extrusion of a curve of 1e4 spans would otherwise
// cut each thin span into thousands. The stack is last in, first out, seeded with the
// non-empty spans u-major; the lower half of a split is pushed before the upper, so the
// list order is fixed.
std::vector<SurfacePatch> build_patches(const NurbsSurface& s) {
  const std::size_t pu = s.degrees[0], pv = s.degrees[1], nu = s.counts[0], nv = s.counts[1];
  const std::size_t gu = std::max<std::size_t>(pu, 4), gv = std::max<std::size_t>(pv, 4);
  struct Rect {
    double u0, v0, u1, v1;
    int depth;
  };
  std::vector<Rect> stack;
  for (std::size_t i = pu; i < nu; ++i) {
    if (!(s.knots_u[i] < s.knots_u[i + 1])) continue;
    for (std::size_t j = pv; j < nv; ++j)
      if (s.knots_v[j] < s.knots_v[j + 1]) stack.push_back({s.knots_u[i], s.knots_v[j], s.knots_u[i + 1], s.knots_v[j + 1], 0});
  }
  int aspect_depth = 12;
  while (aspect_depth > 0 && (stack.size() << aspect_depth) > (std::size_t{1} << 16)) --aspect_depth;
  std::vector<SurfacePatch> patches;
  std::vector<Vec3> grid;
  while (!stack.empty()) {
    if (patches.size() % 4096 == 0) quellon::cancel::check();
    const Rect r = stack.back();
    stack.pop_back();
    const auto u_at = [&](double a) { return r.u0 + (r.u1 - r.u0) * a / static_cast<double>(gu); };
    const auto v_at = [&](double b) { return r.v0 + (r.v1 - r.v0) * b / static_cast<double>(gv); };
    grid.resize((gu + 1) * (gv + 1));
    const auto g = [&](std::size_t a, std::size_t b) -> Vec3& { return grid[a * (gv + 1) + b]; };
    for (std::size_t a = 0; a <= gu; ++a)
      for (std::size_t b = 0; b <= gv; ++b) g(a, b) = s.point_at(u_at(static_cast<double>(a)), v_at(static_cast<double>(b)));
    // Flatness: the surface against the grid's averages at the half steps.
    double dev = 0.0;
    const auto deviate = [&](double u, double v, const Vec3& mean) {
      dev = std::max(dev, std::sqrt(distance2(s.point_at(u, v), mean)));
    };
    for (std::size_t a = 0; a <= gu; ++a)
      for (std::size_t b = 0; b <= gv; ++b) {
        const double ua = static_cast<double>(a), vb = static_cast<double>(b);
        if (a < gu) deviate(u_at(ua + 0.5), v_at(vb), scale(add(g(a, b), g(a + 1, b)), 0.5));
        if (b < gv) deviate(u_at(ua), v_at(vb + 0.5), scale(add(g(a, b), g(a, b + 1)), 0.5));
        if (a < gu && b < gv)
          deviate(u_at(ua + 0.5), v_at(vb + 0.5),
                  scale(add(add(g(a, b), g(a + 1, b)), add(g(a, b + 1), g(a + 1, b + 1))), 0.25));
      }
    SurfacePatch patch;
    patch.box_min = patch.box_max = grid[0];
    for (const Vec3& p : grid)
      for (std::size_t d = 0; d < 3; ++d) {
        patch.box_min[d] = std::min(patch.box_min[d], p[d]);
        patch.box_max[d] = std::max(patch.box_max[d], p[d]);
      }
    double lu = 0.0, lv = 0.0;
    for (std::size_t b = 0; b <= gv; ++b) {
      double len = 0.0;
      for (std::size_t a = 0; a < gu; ++a) len += std::sqrt(distance2(g(a + 1, b), g(a, b)));
      lu = std::max(lu, len);
    }
    for (std::size_t a = 0; a <= gu; ++a) {
      double len = 0.0;
      for (std::size_t b = 0; b < gv; ++b) len += std::sqrt(distance2(g(a, b + 1), g(a, b)));
      lv = std::max(lv, len);
    }
    const bool flat = 2.0 * dev <= 0.1 * std::min(lu, lv);
    const bool accept =
        r.depth >= 12 || (flat && (std::max(lu, lv) <= 2.0 * std::min(lu, lv) || r.depth >= aspect_depth));
    if (accept) {
      patch.samples = grid;
      patch.u_min = r.u0, patch.v_min = r.v0, patch.u_max = r.u1, patch.v_max = r.v1;
      patch.pad = 2.0 * dev;
      patches.push_back(std::move(patch));
    } else if (lv > lu) {
      const double vm = 0.5 * (r.v0 + r.v1);
      stack.push_back({r.u0, r.v0, r.u1, vm, r.depth + 1});
      stack.push_back({r.u0, vm, r.u1, r.v1, r.depth + 1});
    } else {
      const double um = 0.5 * (r.u0 + r.u1);
      stack.push_back({r.u0, r.v0, um, r.v1, r.depth + 1});
      stack.push_back({um, r.v0, r.u1, r.v1, r.depth + 1});
    }
  }
  return patches;
}

// The squared distance from q to the patch's box grown by its pad.
double patch_bound(const SurfacePatch& p, const Vec3& q) {
  double s = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    const double e = std::max({(p.box_min[d] - p.pad) - q[d], q[d] - (p.box_max[d] + p.pad), 0.0});
    s += e * e;
  }
  return s;
}

}  // namespace

const std::vector<SurfacePatch>& NurbsSurface::patch_list() const {
  check_lists(*this);
  return patches.get_or_init([&] { return build_patches(*this); });
}

namespace {

// refine_params, over the whole domain or, with `within`, over the closed rectangle of
// those knot spans: its own polynomial piece, so that a kink along a knot line (a
// repeated knot, a degree-1 crease) holds the descent at the rectangle's edge instead
// of turning it away; the neighbouring piece is searched from its own patches.
SurfaceParams refine(const NurbsSurface& s, std::array<double, 2> start, const Vec3& q, double start_distance2,
                     std::optional<std::array<std::size_t, 2>> within) {
  check_lists(s);
  const Direction du = dir_u(s), dv = dir_v(s);
  const double tol_u = 1e-9 * (du.hi() - du.lo()), tol_v = 1e-9 * (dv.hi() - dv.lo());
  const std::size_t su = within ? (*within)[0] : 0, sv = within ? (*within)[1] : 0;
  const double u_lo = within ? s.knots_u[su] : du.lo(), u_hi = within ? s.knots_u[su + 1] : du.hi();
  const double v_lo = within ? s.knots_v[sv] : dv.lo(), v_hi = within ? s.knots_v[sv + 1] : dv.hi();
  double u = start[0], v = start[1], d = start_distance2;
  for (int it = 0; it < 32; ++it) {
    const std::array<Vec3, 6> e = within ? derivs_in_spans(s, u, v, su, sv) : s.eval_derivs(u, v);
    const Vec3 r = sub(e[0], q);
    const double gu = dot(e[1], r), gv = dot(e[2], r);
    const double huu = dot(e[1], e[1]) + dot(e[3], r), hvv = dot(e[2], e[2]) + dot(e[5], r),
                 huv = dot(e[1], e[2]) + dot(e[4], r);
    const double det = huu * hvv - huv * huv;
    // Where the full Hessian is not positive definite, the Gauss-Newton one (the first
    // derivatives alone), which scales u and v each by its own speed: a gradient step
    // scaled by the faster one barely turns u near a point where |S_u| vanishes.
    const double guu = dot(e[1], e[1]), gvv = dot(e[2], e[2]), guv = dot(e[1], e[2]);
    const double gdet = guu * gvv - guv * guv;
    double step_u, step_v;
    if (huu > 0.0 && det > 0.0) {
      step_u = (gu * hvv - gv * huv) / det;
      step_v = (gv * huu - gu * huv) / det;
    } else if (guu > 0.0 && gdet > 1e-12 * guu * gvv) {
      step_u = (gu * gvv - gv * guv) / gdet;
      step_v = (gv * guu - gu * guv) / gdet;
    } else {
      const double m = std::max({dot(e[1], e[1]), dot(e[2], e[2]), kMinNormal});
      step_u = gu / m;
      step_v = gv / m;
    }
    // A step out through a side the parameter already sits on moves the other one alone.
    const bool blocked_u = (u <= u_lo && step_u > 0.0) || (u >= u_hi && step_u < 0.0);
    const bool blocked_v = (v <= v_lo && step_v > 0.0) || (v >= v_hi && step_v < 0.0);
    if (blocked_u || blocked_v) {
      step_u = blocked_u ? 0.0 : huu > 0.0 ? gu / huu : gu / std::max(dot(e[1], e[1]), kMinNormal);
      step_v = blocked_v ? 0.0 : hvv > 0.0 ? gv / hvv : gv / std::max(dot(e[2], e[2]), kMinNormal);
    }
    // A step longer than the span (near a point where the surface's parameters turn
    // about it, |S_u| vanishes and the step in u grows without bound) is shortened to
    // the span's width, its direction kept, so that the halvings below try points
    // inside the span rather than its clamped side over and over.
    const double reach = std::max(std::abs(step_u) / std::max(u_hi - u_lo, kMinNormal),
                                  std::abs(step_v) / std::max(v_hi - v_lo, kMinNormal));
    if (reach > 1.0) {
      step_u /= reach;
      step_v /= reach;
    }
    double alpha = 1.0;
    bool accepted = false, moved = false;
    for (int trial = 0; trial < 16; ++trial) {
      const double u1 = nurbs::clamp_param(u - alpha * step_u, u_lo, u_hi);
      const double v1 = nurbs::clamp_param(v - alpha * step_v, v_lo, v_hi);
      moved = std::abs(u1 - u) > tol_u || std::abs(v1 - v) > tol_v;
      const double d1 = distance2(s.point_at(u1, v1), q);
      if (d1 < d) {
        u = u1, v = v1, d = d1;
        accepted = true;
        break;
      }
      if (!moved) break;
      alpha *= 0.5;
    }
    if (!accepted || !moved) break;
  }
  return {u, v, d};
}

}  // namespace

namespace {

// Whether a side of the patch's (gu + 1) x (gv + 1) samples collapses to one point
// (within 1e-9 of the samples' box).
bool has_collapsed_side(const SurfacePatch& p, std::size_t gu, std::size_t gv) {
  const double tiny = 1e-9 * vec3::norm(vec3::sub(p.box_max, p.box_min));
  const auto at = [&](std::size_t a, std::size_t b) -> const Vec3& { return p.samples[a * (gv + 1) + b]; };
  // The side with v (along u) or u (along v) at index `fixed`.
  const auto collapses = [&](bool along_u, std::size_t fixed) {
    for (std::size_t k = 1; k <= (along_u ? gu : gv); ++k)
      if (distance2(along_u ? at(k, fixed) : at(fixed, k), along_u ? at(0, fixed) : at(fixed, 0)) > tiny * tiny)
        return false;
    return true;
  };
  return collapses(true, 0) || collapses(true, gv) || collapses(false, 0) || collapses(false, gu);
}

}  // namespace

std::array<double, 2> NurbsSurface::closest_params(const Vec3& q) const {
  const std::vector<SurfacePatch>& list = patch_list();
  SurfaceParams best{knots_u[degrees[0]], knots_v[degrees[1]], std::numeric_limits<double>::infinity()};
  if (list.empty()) return {best.u, best.v};
  const std::size_t gu = std::max<std::size_t>(degrees[0], 4), gv = std::max<std::size_t>(degrees[1], 4);
  const auto search = [&](const SurfacePatch& p) {
    // The nearest sample, and the nearest one off the patch's sides: on a side that
    // collapses to a point (a sphere's pole, a cone's apex) every sample is the nearest
    // and the surface turns about it, so that a search from there may keep the wrong
    // angle about the point.
    std::size_t nearest = 0, inner = 0;
    double d_nearest = distance2(p.samples[0], q), d_inner = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < p.samples.size(); ++k) {
      const double d = distance2(p.samples[k], q);
      if (std::strong_order(d, d_nearest) < 0) nearest = k, d_nearest = d;
      const std::size_t a = k / (gv + 1), b = k % (gv + 1);
      if (a > 0 && a < gu && b > 0 && b < gv && std::strong_order(d, d_inner) < 0) inner = k, d_inner = d;
    }
    const double um = 0.5 * (p.u_min + p.u_max), vm = 0.5 * (p.v_min + p.v_max);
    const std::array<std::size_t, 2> spans{dir_u(*this).span(um), dir_v(*this).span(vm)};
    const auto from = [&](std::size_t k, double d) {
      const double a = static_cast<double>(k / (gv + 1)), b = static_cast<double>(k % (gv + 1));
      const std::array<double, 2> start{p.u_min + (p.u_max - p.u_min) * a / static_cast<double>(gu),
                                        p.v_min + (p.v_max - p.v_min) * b / static_cast<double>(gv)};
      const SurfaceParams r = refine(*this, start, q, d, spans);
      if (r.distance2 < best.distance2) best = r;
    };
    from(nearest, d_nearest);
    const std::size_t a = nearest / (gv + 1), b = nearest % (gv + 1);
    if ((a == 0 || a == gu || b == 0 || b == gv) && std::isfinite(d_inner) && has_collapsed_side(p, gu, gv))
      from(inner, d_inner);
  };
  // Patches nearest first, each searched while its box lies nearer than the best point.
  const Bvh& tree = patch_tree.get_or_init([&] {
    std::vector<Aabb> boxes(list.size());
    std::vector<Vec3> centres(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      const SurfacePatch& p = list[k];
      for (std::size_t d = 0; d < 3; ++d) {
        boxes[k].min[d] = p.box_min[d] - p.pad, boxes[k].max[d] = p.box_max[d] + p.pad;
        centres[k][d] = 0.5 * (p.box_min[d] + p.box_max[d]);
      }
    }
    return Bvh::build(std::move(boxes), centres);
  });
  BvhBest nearest;
  tree.nearest(0, q, [&](std::uint32_t k) {
    if (!(patch_bound(list[k], q) < best.distance2)) return std::numeric_limits<double>::infinity();
    search(list[k]);
    return best.distance2;
  }, nearest);
  return {best.u, best.v};
}

SurfaceParams NurbsSurface::refine_params(std::array<double, 2> start, const Vec3& q, double start_distance2) const {
  return refine(*this, start, q, start_distance2, std::nullopt);
}

std::vector<BasisRow> NurbsSurface::basis_at_params(std::span<const double> params, std::size_t direction) const {
  QUELLON_ASSERT(direction < 2, fmt::format("basis direction {} is neither 0 (u) nor 1 (v)", direction));
  check_lists(*this);
  const Direction dir = direction == 0 ? dir_u(*this) : dir_v(*this);
  std::vector<BasisRow> rows;
  rows.reserve(params.size());
  for (double t : params) {
    if (std::isnan(t)) t = dir.lo();
    const std::size_t s = dir.span(t);
    const nurbs::BasisTable b = nurbs::basis_funs(s, t, dir.p, dir.knots);
    rows.push_back({s - dir.p, std::vector<double>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(dir.p + 1))});
  }
  return rows;
}

namespace nurbs_surface {

void rebuild_failed(const std::string& message) { quellon::internal_error(message); }

std::vector<double> span_params(std::span<const double> knots, std::size_t p, std::size_t n, std::size_t m) {
  QUELLON_ASSERT(n < knots.size(), "span parameters outside the knot list");
  std::vector<double> out;
  for (std::size_t i = p; i < n; ++i) {
    if (!(knots[i] < knots[i + 1])) continue;
    for (std::size_t c = 0; c < m; ++c)
      out.push_back(knots[i] + (knots[i + 1] - knots[i]) * static_cast<double>(c) / static_cast<double>(m));
  }
  return out;
}

std::vector<Vec3> solve_dense(std::span<const BasisRow> rows, std::size_t n, std::span<const Vec3> targets) {
  std::vector<double> m(n * n, 0.0);
  std::vector<Vec3> x(n, Vec3{0.0, 0.0, 0.0});
  const std::size_t count = std::min(rows.size(), targets.size());
  for (std::size_t k = 0; k < count; ++k) {
    const BasisRow& row = rows[k];
    const std::size_t o = row.offset, len = row.values.size();
    QUELLON_ASSERT(o <= n && len <= n - o, "basis row outside the control points");
    for (std::size_t a = 0; a < len; ++a) {
      for (std::size_t b = 0; b < len; ++b) m[(o + a) * n + o + b] += row.values[a] * row.values[b];
      x[o + a] = add(x[o + a], scale(targets[k], row.values[a]));
    }
  }
  // M = L L^T in place (lower triangle), column by column.
  for (std::size_t k = 0; k < n; ++k) {
    double diag = m[k * n + k];
    for (std::size_t j = 0; j < k; ++j) diag -= m[k * n + j] * m[k * n + j];
    const double l_kk = std::sqrt(std::max(diag, 1e-300));
    m[k * n + k] = l_kk;
    for (std::size_t i = k + 1; i < n; ++i) {
      double s = m[i * n + k];
      for (std::size_t j = 0; j < k; ++j) s -= m[i * n + j] * m[k * n + j];
      m[i * n + k] = s / l_kk;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) x[i] = sub(x[i], scale(x[j], m[i * n + j]));
    x[i] = scale(x[i], 1.0 / m[i * n + i]);
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = i + 1; j < n; ++j) x[i] = sub(x[i], scale(x[j], m[j * n + i]));
    x[i] = scale(x[i], 1.0 / m[i * n + i]);
  }
  return x;
}

}  // namespace nurbs_surface
}  // namespace tessark
