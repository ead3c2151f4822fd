// Property tests of the exact point layer: every predicate over every mix of point kinds
// (with homogeneous coordinates also negated), on random, exactly degenerate and nearly
// degenerate configurations (points a few ulps off a line, plane or circle; lines and
// planes a few ulps off parallel), against a brute-force evaluation of the Cartesian
// definition in GMP rationals. The stage counter shows that the filters, not the exact
// stage, decide the random configurations.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

using namespace tessark;
using tessark::testing::mpfr_nearest;
using tessark::testing::q;
using K = ExactPoint::Kind;

namespace {

// ---- The oracle: Cartesian coordinates in rationals, computed independently. ----

struct RationalPoint {
  std::array<mpq_class, 3> c;
  bool defined = true;
};
using QVec = std::array<mpq_class, 3>;

QVec qv(const Vec3& v) { return {q(v[0]), q(v[1]), q(v[2])}; }
QVec sub(const QVec& a, const QVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
QVec cross(const QVec& a, const QVec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
mpq_class dot(const QVec& a, const QVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
mpq_class det3(const std::array<QVec, 3>& r) { return dot(r[0], cross(r[1], r[2])); }

RationalPoint cartesian(const ExactPoint& p) {
  RationalPoint out;
  switch (p.kind()) {
    case K::Explicit:
      out.c = qv(p.xyz());
      break;
    case K::LinePlane: {
      QVec P = qv(p.stored(0)), Q = qv(p.stored(1)), A = qv(p.stored(2)), B = qv(p.stored(3)), C = qv(p.stored(4));
      QVec n = cross(sub(B, A), sub(C, A)), d = sub(Q, P);
      mpq_class den = dot(n, d);
      if (den == 0) return {{}, false};
      mpq_class t = dot(n, sub(A, P)) / den;
      for (int k = 0; k < 3; ++k) out.c[k] = P[k] + t * d[k];
      break;
    }
    case K::ThreePlanes: {
      std::array<QVec, 3> n;
      QVec rhs;
      for (int i = 0; i < 3; ++i) {
        const double* b = p.planes() + 9 * i;
        QVec A = qv({b[0], b[1], b[2]}), B = qv({b[3], b[4], b[5]}), C = qv({b[6], b[7], b[8]});
        n[i] = cross(sub(B, A), sub(C, A));
        rhs[i] = dot(n[i], A);
      }
      mpq_class w = det3(n);
      if (w == 0) return {{}, false};
      for (int k = 0; k < 3; ++k) {
        std::array<QVec, 3> m = n;
        for (int i = 0; i < 3; ++i) m[i][k] = rhs[i];
        out.c[k] = det3(m) / w;
      }
      break;
    }
    case K::Centroid: {
      RationalPoint a = cartesian(p.child(0)), b = cartesian(p.child(1)), c = cartesian(p.child(2));
      if (!a.defined || !b.defined || !c.defined) return {{}, false};
      for (int k = 0; k < 3; ++k) out.c[k] = (a.c[k] + b.c[k] + c.c[k]) / 3;
      break;
    }
    case K::TriangleParam: {
      QVec A = qv(p.stored(0)), B = qv(p.stored(1)), C = qv(p.stored(2));
      for (int k = 0; k < 3; ++k) out.c[k] = A[k] + q(p.s()) * (B[k] - A[k]) + q(p.t()) * (C[k] - A[k]);
      break;
    }
    case K::Absent:
      ADD_FAILURE() << "absent point";
  }
  return out;
}

Sign qsign(const mpq_class& v) { return tessark::testing::sign_of(v); }

// ---- Generators of points of every kind on given loci. ----

constexpr K kKinds[5] = {K::Explicit, K::LinePlane, K::ThreePlanes, K::Centroid, K::TriangleParam};

// Exact rational points of the unit circle, (a/c, b/c); the first four are dyadic.
constexpr int kCircle[16][3] = {{1, 0, 1},    {0, 1, 1},    {-1, 0, 1},   {0, -1, 1},   {3, 4, 5},    {-3, 4, 5},
                                {4, -3, 5},   {-4, -3, 5},  {5, 12, 13},  {-12, 5, 13}, {8, 15, 17},  {15, -8, 17},
                                {7, 24, 25},  {-24, -7, 25}, {20, 21, 29}, {-21, 20, 29}};

struct Gen {
  std::mt19937_64 rng{31337};
  double uni(double lo = -1, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  Vec3 point() { return {uni(), uni(), uni()}; }
  bool coin() { return rng() & 1; }
  // One to three units in the last place away from x.
  double wiggle(double x) {
    int steps = 1 + static_cast<int>(rng() % 3);
    double dir = coin() ? 2.0 : -2.0;
    if (x == 0) dir = coin() ? 1.0 : -1.0;
    for (int i = 0; i < steps; ++i) x = std::nextafter(x, dir * (std::fabs(x) + 1));
    return x;
  }
  K kind_below_centroid() {
    K k;
    do k = kKinds[rng() % 5];
    while (k == K::Centroid);
    return k;
  }

  // Three explicit points spanning a plane that contains the points `on` gives.
  std::array<Vec3, 3> plane_of(const std::function<Vec3()>& on) { return {on(), on(), on()}; }

  // A line-plane point with its line ends swapped when `negate`: the same point with
  // all four homogeneous coordinates negated.
  ExactPoint line_plane(Vec3 p, Vec3 qq, const std::array<Vec3, 3>& pl, bool negate) {
    if (negate) std::swap(p, qq);
    return ExactPoint::line_plane(p, qq, pl[0], pl[1], pl[2]);
  }
  // Three planes with the first one's last two points swapped when `negate`.
  ExactPoint three_planes(std::array<std::array<Vec3, 3>, 3> pl, bool negate) {
    if (negate) std::swap(pl[0][1], pl[0][2]);
    return ExactPoint::three_planes(pl);
  }

  // A point of kind k in general position.
  ExactPoint free(K k, bool negate, int depth = 0) {
    switch (k) {
      case K::Explicit:
        return ExactPoint(point());
      case K::LinePlane:
        return line_plane(point(), point(), {point(), point(), point()}, negate);
      case K::ThreePlanes:
        return three_planes({{{point(), point(), point()}, {point(), point(), point()}, {point(), point(), point()}}},
                            negate);
      case K::Centroid: {
        // Negating one child's homogeneous coordinates negates the centroid's.
        ExactPoint first = negate ? free(K::LinePlane, true, depth + 1) : free(kind_below_centroid(), false, depth + 1);
        return ExactPoint::centroid(std::move(first), free(kind_below_centroid(), false, depth + 1),
                                    free(kind_below_centroid(), false, depth + 1));
      }
      default:
        return ExactPoint::triangle_param(point(), point(), point(), uni(-0.5, 1.5), uni(-0.5, 1.5));
    }
  }

  // A point of kind k on the locus that `on` samples with explicit points; `plane` gives
  // three points of a plane through the locus and `line` two points of a line on it
  // (when the locus is a line, both lie on it). `near` moves one defining double a few
  // ulps, so the point leaves the locus by a hair.
  ExactPoint on_locus(K k, bool negate, bool near, const std::function<Vec3()>& on,
                      const std::function<std::array<Vec3, 3>(int)>& planes_through, bool is_line) {
    switch (k) {
      case K::Explicit: {
        Vec3 p = on();
        if (near) p[2] = wiggle(p[2]);
        return ExactPoint(p);
      }
      case K::LinePlane: {
        if (is_line) {
          // The line itself, cut by any plane.
          Vec3 a = on(), b = on();
          if (near) a[1] = wiggle(a[1]);
          return line_plane(a, b, {point(), point(), point()}, negate);
        }
        std::array<Vec3, 3> pl = planes_through(static_cast<int>(rng() % 2));
        if (near) pl[0][2] = wiggle(pl[0][2]);
        return line_plane(point(), point(), pl, negate);
      }
      case K::ThreePlanes: {
        std::array<std::array<Vec3, 3>, 3> pl;
        // Through a line: two different planes that hold it.
        pl[0] = planes_through(0);
        pl[1] = is_line ? planes_through(1) : std::array<Vec3, 3>{point(), point(), point()};
        pl[2] = {point(), point(), point()};
        if (near) pl[0][0][2] = wiggle(pl[0][0][2]);
        return three_planes(pl, negate);
      }
      case K::Centroid: {
        ExactPoint first = on_locus(negate ? K::LinePlane : kind_below_centroid(), negate, near, on, planes_through,
                                    is_line);
        return ExactPoint::centroid(std::move(first),
                                    on_locus(kind_below_centroid(), false, false, on, planes_through, is_line),
                                    on_locus(kind_below_centroid(), false, false, on, planes_through, is_line));
      }
      default: {
        Vec3 a = on(), b = on(), c = on();
        if (near) a[2] = wiggle(a[2]);
        return ExactPoint::triangle_param(a, b, c, uni(-0.5, 1.5), uni(-0.5, 1.5));
      }
    }
  }

  // A point whose construction is nearly degenerate: a line a few ulps off parallel to
  // its plane, or a plane a few ulps off parallel to another, so W is tiny against its
  // terms (or exactly zero) and the point lies far out. Explicit and TriangleParam
  // points have no weight: free points of their kind.
  ExactPoint nearly_parallel(K k, bool negate) {
    auto shifted = [&](const Vec3& p, const Vec3& by) { return Vec3{p[0] + by[0], p[1] + by[1], p[2] + by[2]}; };
    switch (k) {
      case K::LinePlane: {
        std::array<Vec3, 3> pl{point(), point(), point()};
        double u = uni(), v = uni();
        Vec3 p = point(), dir;
        for (int c = 0; c < 3; ++c) dir[c] = u * (pl[1][c] - pl[0][c]) + v * (pl[2][c] - pl[0][c]);
        Vec3 q = shifted(p, dir);
        int c = static_cast<int>(rng() % 3);
        q[c] = wiggle(q[c]);
        return line_plane(p, q, pl, negate);
      }
      case K::ThreePlanes: {
        std::array<Vec3, 3> first{point(), point(), point()}, second;
        Vec3 by = point();
        for (int i = 0; i < 3; ++i) second[i] = shifted(first[i], by);
        int i = static_cast<int>(rng() % 3), c = static_cast<int>(rng() % 3);
        second[i][c] = wiggle(second[i][c]);
        return three_planes({first, second, {point(), point(), point()}}, negate);
      }
      case K::Centroid:
        return ExactPoint::centroid(nearly_parallel(coin() ? K::LinePlane : K::ThreePlanes, negate),
                                    free(kind_below_centroid(), false), free(kind_below_centroid(), false));
      default:
        return free(k, negate);
    }
  }

  // The plane z = x.
  ExactPoint on_plane(K k, bool negate, bool near) {
    auto on = [this] {
      double x = uni();
      return Vec3{x, uni(), x};
    };
    auto planes = [&](int) { return plane_of(on); };
    return on_locus(k, negate, near, on, planes, false);
  }

  // The line x = y, z = 0; planes through it: z = 0 and x = y.
  ExactPoint on_line(K k, bool negate, bool near) {
    auto on = [this] {
      double t = uni();
      return Vec3{t, t, 0};
    };
    auto planes = [this](int which) {
      if (which == 0) return std::array<Vec3, 3>{Vec3{uni(), uni(), 0}, Vec3{uni(), uni(), 0}, Vec3{uni(), uni(), 0}};
      double s0 = uni(), s1 = uni(), s2 = uni();
      return std::array<Vec3, 3>{Vec3{s0, s0, uni()}, Vec3{s1, s1, uni()}, Vec3{s2, s2, uni()}};
    };
    return on_locus(k, negate, near, on, planes, true);
  }

  // Position pos of the unit circle in z = 0 as a point of kind k (Explicit and
  // TriangleParam only for the dyadic positions 0..3).
  ExactPoint on_circle(K k, int pos, bool negate, bool near) {
    double a = kCircle[pos][0], b = kCircle[pos][1], c = kCircle[pos][2];
    Vec3 apex{0, 0, 1}, through{a, b, 1 - c};  // the line from the apex meets z = 0 at (a/c, b/c)
    if (near) through[0] = wiggle(through[0]);
    auto z0 = [this] { return std::array<Vec3, 3>{Vec3{uni(), uni(), 0}, Vec3{uni(), uni(), 0}, Vec3{uni(), uni(), 0}}; };
    switch (k) {
      case K::Explicit:
        return ExactPoint(near ? wiggle(a) : a, b, 0);
      case K::LinePlane:
        return line_plane(apex, through, z0(), negate);
      case K::ThreePlanes:
        return three_planes({z0(), {apex, through, point()}, {apex, through, point()}}, negate);
      case K::Centroid: {
        K inner = negate ? K::LinePlane : (pos < 4 ? kind_below_centroid() : (coin() ? K::LinePlane : K::ThreePlanes));
        ExactPoint p = on_circle(inner, pos, negate, near);
        return ExactPoint::centroid(p, p, p);
      }
      default:
        return ExactPoint::triangle_param(point(), {near ? wiggle(a) : a, b, 0}, point(), 1, 0);
    }
  }

  // Exactly the explicit point e, as a point of kind k.
  ExactPoint at(K k, const Vec3& e, bool negate) {
    switch (k) {
      case K::Explicit:
        return ExactPoint(e);
      case K::LinePlane:
        return negate ? ExactPoint::line_plane(e, point(), e, point(), point())  // swapping moves the point
                      : ExactPoint::line_plane(e, point(), e, point(), point());
      case K::ThreePlanes:
        return three_planes({{{e, point(), point()}, {e, point(), point()}, {e, point(), point()}}}, negate);
      case K::Centroid:
        return ExactPoint::centroid(at(kind_below_centroid(), e, false), at(K::ThreePlanes, e, negate),
                                    at(kind_below_centroid(), e, false));
      default:
        return ExactPoint::triangle_param(e, point(), point(), 0, 0);
    }
  }
};

template <int N>
std::array<K, N> mix(int code) {
  std::array<K, N> out;
  for (int i = 0; i < N; ++i, code /= 5) out[i] = kKinds[code % 5];
  return out;
}
constexpr int pow5(int n) { return n == 0 ? 1 : 5 * pow5(n - 1); }

bool any_undefined(std::initializer_list<const RationalPoint*> pts) {
  for (const RationalPoint* p : pts)
    if (!p->defined) return true;
  return false;
}

Sign ref_orient2d(const RationalPoint& a, const RationalPoint& b, const RationalPoint& c, int axis) {
  if (any_undefined({&a, &b, &c})) return Sign::Undefined;
  int u = (axis + 1) % 3, v = (axis + 2) % 3;
  return qsign((a.c[u] - c.c[u]) * (b.c[v] - c.c[v]) - (a.c[v] - c.c[v]) * (b.c[u] - c.c[u]));
}
Sign ref_orient3d(const RationalPoint& a, const RationalPoint& b, const RationalPoint& c, const RationalPoint& d) {
  if (any_undefined({&a, &b, &c, &d})) return Sign::Undefined;
  return qsign(det3({sub(a.c, d.c), sub(b.c, d.c), sub(c.c, d.c)}));
}
Sign ref_incircle(const RationalPoint& a, const RationalPoint& b, const RationalPoint& c, const RationalPoint& d) {
  if (any_undefined({&a, &b, &c, &d})) return Sign::Undefined;
  std::array<QVec, 3> rows;
  const RationalPoint* p[3] = {&a, &b, &c};
  for (int r = 0; r < 3; ++r) {
    mpq_class x = p[r]->c[0] - d.c[0], y = p[r]->c[1] - d.c[1];
    rows[r] = {x, y, x * x + y * y};
  }
  return qsign(det3(rows));
}
Sign ref_dot(const RationalPoint& a, const RationalPoint& b, const RationalPoint& c, const RationalPoint& d) {
  if (any_undefined({&a, &b, &c, &d})) return Sign::Undefined;
  return qsign(dot(sub(b.c, a.c), sub(d.c, c.c)));
}

// Stage counts over one block of calls.
struct StageScope {
  StageScope() {
    stage_count::reset();
    stage_count::enable(true);
  }
  ~StageScope() { stage_count::enable(false); }
  stage_count::Counts counts() const { return stage_count::get(); }
};

// Random sets are settled without the exact stage, and by the filters rather than only
// the platform predicates; degenerate ones need the exact stage.
void expect_stages(int scenario, const stage_count::Counts& c) {
  if (scenario == 0) {
    EXPECT_EQ(c.exact, 0u);
    EXPECT_GT(c.filter + c.semi_static, 0u);
  } else {
    EXPECT_GT(c.exact, 0u);
  }
}

}  // namespace

TEST(ExactPointProperty, Orient2dProjected) {
  Gen g;
  for (int scenario = 0; scenario < 4; ++scenario) {  // random, on a line, near a line, nearly parallel
    StageScope stages;
    int zeros = 0;
    for (int code = 0; code < pow5(3); ++code) {
      auto kinds = mix<3>(code);
      for (int rep = 0; rep < 2; ++rep) {
        ExactPoint p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = scenario == 0   ? g.free(kinds[i], g.coin())
                 : scenario == 3 ? g.nearly_parallel(kinds[i], g.coin())
                                 : g.on_line(kinds[i], g.coin(), scenario == 2 && i == 2);
        RationalPoint r[3] = {cartesian(p[0]), cartesian(p[1]), cartesian(p[2])};
        for (int axis = 0; axis < 3; ++axis) {
          Sign want = ref_orient2d(r[0], r[1], r[2], axis);
          ASSERT_EQ(orient2d_projected(p[0], p[1], p[2], axis), want) << scenario << " " << code << " " << axis;
          zeros += want == Sign::Zero;
        }
        std::optional<bool> want_col = true;
        for (int axis = 0; axis < 3; ++axis) {
          Sign s = ref_orient2d(r[0], r[1], r[2], axis);
          if (s == Sign::Undefined) {
            want_col = std::nullopt;
            break;
          }
          if (s != Sign::Zero) want_col = false;
        }
        ASSERT_EQ(collinear(p[0], p[1], p[2]), want_col) << scenario << " " << code;
      }
    }
    expect_stages(scenario, stages.counts());
    if (scenario == 1) {
      EXPECT_EQ(zeros, 3 * 2 * pow5(3));
    }
    if (scenario == 2) {
      EXPECT_LT(zeros, 3 * pow5(3));
    }
  }
}

TEST(ExactPointProperty, Orient3d) {
  Gen g;
  for (int scenario = 0; scenario < 4; ++scenario) {  // random, coplanar, nearly coplanar, nearly parallel
    StageScope stages;
    int zeros = 0;
    for (int code = 0; code < pow5(4); ++code) {
      auto kinds = mix<4>(code);
      ExactPoint p[4];
      for (int i = 0; i < 4; ++i)
        p[i] = scenario == 0   ? g.free(kinds[i], g.coin())
               : scenario == 3 ? g.nearly_parallel(kinds[i], g.coin())
                               : g.on_plane(kinds[i], g.coin(), scenario == 2 && i == 3);
      RationalPoint r[4] = {cartesian(p[0]), cartesian(p[1]), cartesian(p[2]), cartesian(p[3])};
      Sign want = ref_orient3d(r[0], r[1], r[2], r[3]);
      ASSERT_EQ(orient3d(p[0], p[1], p[2], p[3]), want) << scenario << " " << code;
      zeros += want == Sign::Zero;
    }
    expect_stages(scenario, stages.counts());
    if (scenario == 1) {
      EXPECT_EQ(zeros, pow5(4));
    }
    if (scenario == 2) {
      EXPECT_LT(zeros, pow5(4) / 2);
    }
  }
}

TEST(ExactPointProperty, Orient3dPreparedAgainstTriangles) {
  Gen g;
  for (int scenario = 0; scenario < 4; ++scenario) {
    StageScope stages;
    for (K k : kKinds) {
      for (int rep = 0; rep < 40; ++rep) {
        ExactPoint pt = scenario == 0   ? g.free(k, g.coin())
                        : scenario == 3 ? g.nearly_parallel(k, g.coin())
                                        : g.on_plane(k, g.coin(), scenario == 2);
        RationalPoint r = cartesian(pt);
        PreparedPoint prepared(pt);
        // One prepared point against several triangles: its exact slot is filled once.
        for (int tri = 0; tri < 4; ++tri) {
          Vec3 a, b, c;
          if (scenario == 0 || scenario == 3) {
            a = g.point(), b = g.point(), c = g.point();
          } else {
            double x0 = g.uni(), x1 = g.uni(), x2 = g.uni();
            a = {x0, g.uni(), x0}, b = {x1, g.uni(), x1}, c = {x2, g.uni(), x2};
          }
          Sign want = ref_orient3d(cartesian(ExactPoint(a)), cartesian(ExactPoint(b)), cartesian(ExactPoint(c)), r);
          ASSERT_EQ(orient3d_tri(a, b, c, prepared), want) << scenario << " " << static_cast<int>(k);
        }
      }
    }
    if (scenario == 0) {
      EXPECT_EQ(stages.counts().exact, 0u);
      EXPECT_GT(stages.counts().semi_static, 0u);  // the TriangleParam points
    }
  }
}

TEST(ExactPointProperty, IncircleXyAndProjectedFilter) {
  Gen g;
  for (int scenario = 0; scenario < 4; ++scenario) {  // random, cocircular, nearly cocircular, nearly parallel
    StageScope stages;
    int zeros = 0, undecided = 0;
    for (int code = 0; code < pow5(4); ++code) {
      auto kinds = mix<4>(code);
      ExactPoint p[4];
      // Four distinct circle positions; Explicit and TriangleParam need dyadic ones.
      int pos[4], next_dyadic = 0, next_other = 4 + static_cast<int>(g.rng() % 12);
      for (int i = 0; i < 4; ++i) {
        bool dyadic = kinds[i] == K::Explicit || kinds[i] == K::TriangleParam || g.coin();
        pos[i] = dyadic ? next_dyadic++ : 4 + (next_other++ % 12);
      }
      for (int i = 0; i < 4; ++i)
        p[i] = scenario == 0   ? g.free(kinds[i], g.coin())
               : scenario == 3 ? g.nearly_parallel(kinds[i], g.coin())
                               : g.on_circle(kinds[i], pos[i], g.coin(), scenario == 2 && i == 3);
      RationalPoint r[4] = {cartesian(p[0]), cartesian(p[1]), cartesian(p[2]), cartesian(p[3])};
      Sign want = ref_incircle(r[0], r[1], r[2], r[3]);
      ASSERT_EQ(incircle_xy(p[0], p[1], p[2], p[3]), want) << scenario << " " << code;
      zeros += want == Sign::Zero;

      ProjectedPoint pp[4] = {{p[0], 2}, {p[1], 2}, {p[2], 2}, {p[3], 2}};
      Sign filtered = incircle_projected_filter(pp[0], pp[1], pp[2], pp[3]);
      if (filtered == Sign::Undefined) {
        ++undecided;
        ASSERT_NE(scenario, 0) << code;  // random sets are decided by the filters
      } else {
        ASSERT_EQ(filtered, want) << scenario << " " << code;
      }
      if (scenario == 1 && code != 0) {
        ASSERT_EQ(filtered, Sign::Undefined) << code;  // implicit and cocircular
      }
    }
    expect_stages(scenario, stages.counts());
    if (scenario == 1) {
      EXPECT_EQ(zeros, pow5(4));
    }
    if (scenario == 2) {
      EXPECT_LT(zeros, pow5(4) / 2);
    }
  }
}

// Prepared points with their direction enclosed once give the plain answer.
TEST(ExactPointProperty, DotSignAlongAPreparedDirection) {
  Gen g;
  for (int scenario = 0; scenario < 2; ++scenario) {  // random; repeated and nearby points
    for (int code = 0; code < pow5(4); ++code) {
      auto kinds = mix<4>(code);
      ExactPoint p[4];
      Vec3 e = g.point(), f = g.point();
      for (int i = 0; i < 4; ++i)
        p[i] = scenario == 0 ? g.free(kinds[i], g.coin()) : g.at(kinds[i], i == 3 && g.coin() ? e : (i < 2 ? e : f), g.coin());
      PreparedPoint q[4] = {PreparedPoint(p[0]), PreparedPoint(p[1]), PreparedPoint(p[2]), PreparedPoint(p[3])};
      const DirectionBounds ab = direction_bounds(q[0], q[1]);
      ASSERT_EQ(dot_sign(q[0], q[1], ab, q[2], q[3]), dot_sign(p[0], p[1], p[2], p[3])) << scenario << " " << code;
      ASSERT_EQ(dot_sign(q[0], q[1], ab, q[3], q[2]), dot_sign(p[0], p[1], p[3], p[2])) << scenario << " " << code;
    }
  }
}

TEST(ExactPointProperty, DotSignOrderAndEquality) {
  Gen g;
  for (int scenario = 0; scenario < 3; ++scenario) {  // random; repeated and nearby points; nearly parallel
    StageScope stages;
    for (int code = 0; code < pow5(4); ++code) {
      auto kinds = mix<4>(code);
      ExactPoint p[4];
      if (scenario != 1) {
        for (int i = 0; i < 4; ++i) p[i] = scenario == 0 ? g.free(kinds[i], g.coin()) : g.nearly_parallel(kinds[i], g.coin());
      } else {
        // a, b and c, d each one position given twice or a hair apart.
        Vec3 e = g.point(), f = g.point();
        p[0] = g.at(kinds[0], e, g.coin());
        Vec3 e2 = e;
        if (g.coin()) e2[g.rng() % 3] = g.wiggle(e2[g.rng() % 3]);
        p[1] = g.at(kinds[1], e2, g.coin());
        p[2] = g.at(kinds[2], f, g.coin());
        p[3] = g.at(kinds[3], g.coin() ? f : e, g.coin());
      }
      RationalPoint r[4] = {cartesian(p[0]), cartesian(p[1]), cartesian(p[2]), cartesian(p[3])};
      ASSERT_EQ(dot_sign(p[0], p[1], p[2], p[3]), ref_dot(r[0], r[1], r[2], r[3])) << scenario << " " << code;

      // Lexicographic order and equality of a and b.
      Ordering want = Ordering::Equal;
      for (int k = 0; k < 3 && want == Ordering::Equal; ++k) {
        if (r[0].c[k] < r[1].c[k]) want = Ordering::Less;
        if (r[0].c[k] > r[1].c[k]) want = Ordering::Greater;
      }
      ASSERT_EQ(compare_points(p[0], p[1]), want) << scenario << " " << code;
      ASSERT_EQ(ExactPoint::exact_eq(p[0], p[1]), want == Ordering::Equal) << scenario << " " << code;
      if (ExactPoint::structural_eq(p[0], p[1])) {
        ASSERT_EQ(want, Ordering::Equal);
      }

      // Betweenness of c against the segment a-d.
      mpq_class s1 = dot(sub(r[3].c, r[0].c), sub(r[2].c, r[0].c));
      mpq_class s2 = dot(sub(r[3].c, r[0].c), sub(r[3].c, r[2].c));
      ASSERT_EQ(strictly_between(p[0], p[3], p[2]), std::optional<bool>(s1 > 0 && s2 > 0)) << scenario << " " << code;
    }
    if (scenario == 0) {
      EXPECT_EQ(stages.counts().exact, 0u);
    }
  }
}

// Rounding an implicit point gives MPFR's correctly rounded quotient per coordinate.
TEST(ExactPointProperty, RoundingMatchesMpfr) {
  Gen g;
  for (int i = 0; i < 400; ++i) {
    K k = kKinds[1 + i % 4];
    ExactPoint p = i % 3 == 0 ? g.on_line(k, g.coin(), false)
                   : i % 3 == 1 ? g.nearly_parallel(k, g.coin())
                                : g.free(k, g.coin());
    RationalPoint r = cartesian(p);
    std::optional<Vec3> got = p.to_f64();
    ASSERT_EQ(got.has_value(), r.defined);
    if (!r.defined) continue;
    for (int c = 0; c < 3; ++c) ASSERT_EQ((*got)[c], mpfr_nearest(r.c[c])) << i << " " << c;
  }
}
