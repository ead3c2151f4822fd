// NURBS surfaces: the constructor's messages, clamping and undefined parameters, the
// patch tree, the nearest-parameter search against a dense scan and under concurrent
// first use, and the fitting services (basis rows, span parameters, least squares).
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/tests/nurbs_test_support.hpp"

using namespace tessark;

namespace {

// Surfaces are built through create, then evaluated, searched and fitted, with expected values
// that come from exact small cases, dense sampling or a known control polygon. The state to watch
// is the patch list: it is null after construction and in a copy, is built by the first patch_list
// or closest_params call, and then stays with its surface. Searches on random surfaces are mostly
// judged by the distance reached rather than by the parameters, and refine_params serves both as a
// subject of the tests and as the polish for the dense scan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Squared, to match the distance2 that refine_params takes and returns; callers take the root when
// they need a length.
double dist2(const Vec3& a, const Vec3& b) {
  const Vec3 d = vec3::sub(a, b);
  return vec3::dot(d, d);
}

// A bilinear single-span surface over the rectangle [0, lx] x [0, ly] at height 0.
NurbsSurface flat_rectangle(double lx, double ly) {
  // The v index runs fastest in the control net: (0, 0), (0, ly), (lx, 0), (lx, ly). The surface
  // is therefore (lx * u, ly * v, 0), which lets tests write down exact points.
  return std::move(NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}},
                                        {2, 2}, {{0, 0, 0}, {0, ly, 0}, {lx, 0, 0}, {lx, ly, 0}}, {1, 1, 1, 1}))
      .value();
}

}  // namespace

TEST(NurbsSurface, ConstructorMessagesInOrder) {
  // Holds only a number of points, since their positions play no part in the checks; kv is the
  // same valid v knot vector for all rows.
  struct Case {
    std::array<std::size_t, 2> degrees;
    std::vector<double> knots_u;
    std::array<std::size_t, 2> counts;
    std::size_t points;
    std::vector<double> weights;
    std::string message;
  };
  const std::vector<double> ku{0, 0, 0, 1, 1, 1}, kv{0, 0, 1, 1};
  const std::vector<double> w6(6, 1.0);
  // Some rows break several rules at once and so pin the order of the checks. In the third, 2
  // controls of degree 2 would need 5 knots and get 6, and there are 6 weights for 4 points, yet
  // the degree message wins. The knot count must be controls + degree + 1, here 3 + 2 + 1 = 6, and
  // the net needs 3 * 2 = 6 points. The NaN row matters because a test for "decreasing" alone
  // would let NaN through, as every ordered comparison with it is false.
  const std::vector<Case> cases{
      {{0, 1}, ku, {3, 2}, 6, w6, "degree 0 is not in 1..=25"},
      {{26, 1}, ku, {3, 2}, 6, w6, "degree 26 is not in 1..=25"},
      {{2, 1}, ku, {2, 2}, 4, w6, "2 controls need degree < 2"},
      {{2, 1}, {0, 0, 0, 1, 1}, {3, 2}, 6, w6, "5 knots, need 6"},
      {{2, 1}, {0, 0, 1, 0.5, 1, 1}, {3, 2}, 6, w6, "knots must be non-decreasing with a non-empty domain"},
      {{2, 1}, {1, 1, 1, 1, 1, 1}, {3, 2}, 6, w6, "knots must be non-decreasing with a non-empty domain"},
      {{2, 1}, {0, 0, 0, kNaN, 1, 1}, {3, 2}, 6, w6, "knots must be non-decreasing with a non-empty domain"},
      {{2, 1}, ku, {3, 2}, 5, w6, "5 controls, need 6"},
      {{2, 1}, ku, {3, 2}, 6, {1, 1, 0, 1, 1, 1}, "one positive weight per control point"},
      {{2, 1}, ku, {3, 2}, 6, {1, 1, 1, 1, 1}, "one positive weight per control point"},
  };
  for (const Case& c : cases) {
    auto r = NurbsSurface::create(c.degrees, {c.knots_u, kv}, c.counts, std::vector<Vec3>(c.points, Vec3{0, 0, 0}),
                                  c.weights);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The v direction is checked after u, with the same rules.
  auto v_bad = NurbsSurface::create({2, 1}, {ku, std::vector<double>{0, 0, 1}}, {3, 2}, std::vector<Vec3>(6), w6);
  // The u data is valid here, so the message has to come from v: 2 controls of degree 1 need 2 + 1
  // + 1 = 4 knots.
  ASSERT_FALSE(v_bad.ok());
  EXPECT_EQ(v_bad.error().message, "3 knots, need 4");
  // The unspoiled input is accepted even with all six points at the origin, so coincident control
  // points are no reason for refusal.
  EXPECT_TRUE(NurbsSurface::create({2, 1}, {ku, kv}, {3, 2}, std::vector<Vec3>(6), w6).ok());
  try {
    nurbs_surface::rebuild_failed("5 controls, need 6");
    ADD_FAILURE();
  } catch (const quellon::InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "5 controls, need 6");
  }
}

TEST(NurbsSurface, ClampsAndEvaluatesUndefinedParametersAtTheStart) {
  std::mt19937_64 rng(1);
  const NurbsSurface s = nurbs_test::random_surface(rng, {3, 2}, {6, 5}, 1.0);
  // The domain of a direction lies between knots[degree] and knots[count]: indices 3 and 6 in u, 2
  // and 5 in v.
  const double u0 = s.knots_u[3], u1 = s.knots_u[6], v0 = s.knots_v[2], v1 = s.knots_v[5];
  // Exact equality is intended: a clamped parameter becomes the very end knot, so both calls do
  // the same arithmetic. Each direction is treated alone, and a NaN in v leaves u untouched.
  EXPECT_EQ(s.point_at(u0 - 5, v1 + 5), s.point_at(u0, v1));
  EXPECT_EQ(s.point_at(kNaN, kNaN), s.point_at(u0, v0));
  EXPECT_EQ(s.point_at(u1, kNaN), s.point_at(u1, v0));
  EXPECT_EQ(s.eval_derivs(kNaN, 0.1)[4], s.eval_derivs(u0, 0.1)[4]);
  // A net corner is the surface corner (clamped knots).
  const Vec3 corner = s.point_at(u1, v1), p = s.control_points.back();
  for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(corner[d], p[d], 1e-14 * (1 + std::abs(p[d])));
  // One row per parameter, each with degree + 1 = 4 values for the control points from offset on.
  // With 6 controls the offset can be 0, 1 or 2; at u1 the last value is 1 and belongs to control
  // 2 + 3 = 5.
  const std::vector<double> params{kNaN, u0, -1e300, 1e300, u1};
  const std::vector<BasisRow> rows = s.basis_at_params(params, 0);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].offset, 0u);
  EXPECT_EQ(rows[0].values, rows[1].values);
  EXPECT_EQ(rows[2].offset, 0u);    // below the domain: the first span
  EXPECT_EQ(rows[3].offset, 2u);    // above it: the last span, 5 - 3
  EXPECT_EQ(rows[4].values.size(), 4u);
  EXPECT_EQ(rows[4].values[3], 1.0);
  // The second argument picks the direction, 0 for u; 2 is out of range and must throw rather than
  // read past the two knot vectors.
  EXPECT_THROW((void)s.basis_at_params(params, 2), quellon::InternalError);
}

TEST(NurbsSurface, FlatSquareSpanIsOnePatchAndThinSpansSplitToAspectTwo) {
  const NurbsSurface square = flat_rectangle(1, 1);
  // Construction leaves the list unbuilt; the pointer comparison at the end of this block shows
  // that patch_list stores the very list it returns.
  EXPECT_EQ(square.patches.get(), nullptr);
  const auto& one = square.patch_list();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].samples.size(), 25u);
  // A flat patch needs no allowance around its samples, so its padding is exactly zero; the 25
  // samples form a 5 x 5 grid including the borders.
  EXPECT_EQ(one[0].pad, 0.0);
  EXPECT_EQ(one[0].box_max, (Vec3{1, 1, 0}));
  EXPECT_EQ(one[0].samples[1 * 5 + 2], (Vec3{0.25, 0.5, 0}));  // row by row in u
  EXPECT_EQ(square.patches.get(), &one);

  // 16 x 1: halved in u three times, to eight patches of 2 x 1.
  const NurbsSurface thin_surface = flat_rectangle(16, 1);
  // The list belongs to the surface, so the surface needs a name: a reference taken from a
  // temporary would dangle after this statement.
  const auto& thin = thin_surface.patch_list();
  ASSERT_EQ(thin.size(), 8u);
  for (const SurfacePatch& p : thin) {
    EXPECT_DOUBLE_EQ(p.u_max - p.u_min, 0.125);
    EXPECT_EQ(p.v_max - p.v_min, 1.0);
  }
  // Far too thin to reach the aspect: never deeper than 12 halvings.
  const NurbsSurface sliver_surface = flat_rectangle(1e6, 1);
  const auto& sliver = sliver_surface.patch_list();
  // 12 halvings give 2^12 = 4096 patches, each still about 244 times as long as wide. Widths are
  // powers of two, hence the exact comparison below.
  ASSERT_EQ(sliver.size(), 4096u);
  EXPECT_EQ(sliver[0].u_max - sliver[0].u_min, 1.0 / 4096);
}

TEST(NurbsSurface, SurfacePointsGiveTheirParametersAndCornersTheCorner) {
  std::mt19937_64 rng(7);
  const NurbsSurface s = nurbs_test::random_surface(rng, {3, 3}, {7, 6}, 0.4);
  const double u0 = s.knots_u[3], u1 = s.knots_u[7], v0 = s.knots_v[3], v1 = s.knots_v[6];
  for (int k = 0; k < 40; ++k) {
    const double u = nurbs_test::uniform(rng, u0, u1), v = nurbs_test::uniform(rng, v0, v1);
    const auto [cu, cv] = s.closest_params(s.point_at(u, v));
    // Comparing parameters, not just distances, works here because the query lies on the surface
    // and the test relies on no other parameter pair giving the same point.
    EXPECT_NEAR(cu, u, 1e-7 * (u1 - u0));
    EXPECT_NEAR(cv, v, 1e-7 * (v1 - v0));
  }
  // Beyond the corner (u1, v1) along the outward diagonal of the net.
  const Vec3 c = s.point_at(u1, v1);
  const auto e = s.eval_derivs(u1, v1);
  // Steps 0.3 along each of the unit u and v tangents, away from the domain. The nearest point is
  // then the corner, and clamping has to return the end knots themselves, so the checks are exact.
  const Vec3 out = vec3::add(c, vec3::add(vec3::scale(e[1], 0.3 / vec3::norm(e[1])), vec3::scale(e[2], 0.3 / vec3::norm(e[2]))));
  const auto [cu, cv] = s.closest_params(out);
  EXPECT_EQ(cu, u1);
  EXPECT_EQ(cv, v1);
  // From a local minimum refinement returns its start unchanged.
  const auto mid = s.eval_derivs(0.5 * (u0 + u1), 0.5 * (v0 + v1));
  const Vec3 normal = vec3::cross(mid[1], mid[2]);
  const Vec3 above = vec3::add(mid[0], vec3::scale(normal, 0.1 / vec3::norm(normal)));
  const auto [mu, mv] = s.closest_params(above);
  // refine_params relies on the caller for the squared distance at the start. It is computed here
  // from the same parameters, so an unimproved start must come back with an identical value.
  const double dm = dist2(s.point_at(mu, mv), above);
  const SurfaceParams again = s.refine_params({mu, mv}, above, dm);
  EXPECT_EQ(again.u, mu);
  EXPECT_EQ(again.v, mv);
  EXPECT_EQ(again.distance2, dm);
}

TEST(NurbsSurface, GlobalSearchMatchesADenseScan) {
  std::mt19937_64 rng(581);
  const int kGrid = 100;  // 10^4 samples
  for (int round = 0; round < 10; ++round) {
    // Rounds 0 to 3 give degrees (1, 3), (2, 4), (3, 1) and (4, 2), so the two directions differ
    // in each round.
    const std::array<std::size_t, 2> degrees{1 + static_cast<std::size_t>(round) % 4,
                                             1 + static_cast<std::size_t>(round + 2) % 4};
    const NurbsSurface s = nurbs_test::random_surface(rng, degrees, {degrees[0] + 4, degrees[1] + 3}, 0.35);
    const double u0 = s.knots_u[degrees[0]], u1 = s.knots_u[s.counts[0]];
    const double v0 = s.knots_v[degrees[1]], v1 = s.knots_v[s.counts[1]];
    // Dividing by kGrid - 1 puts index 0 on the start and index 99 on the end of the domain, so
    // the borders are sampled too.
    const auto uv = [&](int a, int b) {
      return std::array<double, 2>{u0 + (u1 - u0) * a / (kGrid - 1), v0 + (v1 - v0) * b / (kGrid - 1)};
    };
    std::vector<Vec3> samples;
    for (int a = 0; a < kGrid; ++a)
      for (int b = 0; b < kGrid; ++b) samples.push_back(s.point_at(uv(a, b)[0], uv(a, b)[1]));
    for (int query = 0; query < 25; ++query) {
      const Vec3 base = s.point_at(nurbs_test::uniform(rng, u0, u1), nurbs_test::uniform(rng, v0, v1));
      const Vec3 q{base[0] + nurbs_test::uniform(rng, -0.4, 0.4), base[1] + nurbs_test::uniform(rng, -0.4, 0.4),
                   base[2] + nurbs_test::uniform(rng, -0.4, 0.4)};
      std::size_t best = 0;
      for (std::size_t k = 1; k < samples.size(); ++k)
        if (dist2(samples[k], q) < dist2(samples[best], q)) best = k;
      // The scan's minimum polished locally.
      const std::array<double, 2> start = uv(static_cast<int>(best / kGrid), static_cast<int>(best % kGrid));
      const double polished = std::sqrt(s.refine_params(start, q, dist2(samples[best], q)).distance2);
      const auto [u, v] = s.closest_params(q);
      const double ours = std::sqrt(dist2(s.point_at(u, v), q));
      // One-sided on purpose: the search may beat the scan but not lose to it. The absolute term
      // covers distances near zero, where the relative slack vanishes.
      EXPECT_LE(ours, polished * (1 + 1e-12) + 1e-15) << "round " << round << " query " << query;
    }
  }
}

TEST(NurbsSurface, PointsNearACollapsedSideFindTheirAngle) {
  // An ellipsoid of semi-axes 1, 0.5, 0.25 as a rational NURBS with its poles on z:
  // points on it near a pole, at every angle about it, lie on it at their parameters.
  // Near the pole |S_u| vanishes: the search's gradient steps, scaled by the faster
  // direction, turned u by next to nothing and stopped some 0.03 away.
  const double w = std::sqrt(0.5);
  // A square around the axis, its first corner repeated to close the turn, and a half square from
  // the lower pole to the upper. With weight sqrt(0.5) on the odd entries, each three consecutive
  // points from an even one make an exact quarter circle.
  const double turn[9][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
  const double meridian[5][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<Vec3> points;
  std::vector<double> weights;
  for (int k = 0; k < 9; ++k)
    for (int i = 0; i < 5; ++i) {
      // Turn index outside, meridian index inside, as the net stores v fastest. For k = 1, i = 1
      // the point is (1, 0.5, -0.25) with weight 0.5. At i = 0 and i = 4 the radius is 0, so all
      // nine points of that side coincide in a pole.
      points.push_back({meridian[i][0] * turn[k][0], 0.5 * meridian[i][0] * turn[k][1], 0.25 * meridian[i][1]});
      weights.push_back((k % 2 ? w : 1.0) * (i % 2 ? w : 1.0));
    }
  const NurbsSurface s = std::move(NurbsSurface::create(
                                       {2, 2}, {std::vector<double>{0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4},
                                                std::vector<double>{0, 0, 0, 1, 1, 2, 2, 2}},
                                       {9, 5}, std::move(points), std::move(weights)))
                             .value();
  // The poles are at about 1.5708 either way; at 1.55 the ring around the pole has semi-axes of
  // only some 0.021 and 0.010.
  for (const double lat : {-1.5, -1.2, 1.3, 1.55})
    for (int k = 0; k < 16; ++k) {
      const double lon = -std::numbers::pi + 2 * std::numbers::pi * k / 16;
      const Vec3 q{std::cos(lat) * std::cos(lon), 0.5 * std::cos(lat) * std::sin(lon), 0.25 * std::sin(lat)};
      const auto [u, v] = s.closest_params(q);
      // Only the distance is checked, because parameters are not unique here: at longitude 0 the
      // ends u = 0 and u = 4 give the same point.
      EXPECT_LT(std::sqrt(dist2(s.point_at(u, v), q)), 1e-9) << lat << " " << lon;
    }
}

TEST(NurbsSurface, ConcurrentFirstCallersBuildThePatchesOnce) {
  std::mt19937_64 rng(3);
  // Nothing may query this surface before the threads start, or the list would already exist and
  // the race for the first build would not be exercised.
  const NurbsSurface s = nurbs_test::random_surface(rng, {3, 3}, {9, 9}, 0.5);
  std::vector<Vec3> queries;
  for (int k = 0; k < 64; ++k)
    queries.push_back({nurbs_test::uniform(rng, 0, 8), nurbs_test::uniform(rng, 0, 8), nurbs_test::uniform(rng, -1, 1)});
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized before the threads start, so that each writes only its own element and no lock is
  // needed.
  std::vector<std::vector<std::array<double, 2>>> answers(kThreads);
  std::vector<const std::vector<SurfacePatch>*> lists(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Holds all eight threads until the last arrives, so their first searches, and with them the
      // build, can overlap.
      start.arrive_and_wait();
      for (const Vec3& q : queries) answers[t].push_back(s.closest_params(q));
      lists[t] = s.patches.get();
    });
  for (std::thread& t : threads) t.join();
  // One list, read by all, and the same answers as a fresh surface searched serially.
  NurbsSurface fresh = s;
  // The copy starts without a list and has to build its own, which makes it an independent
  // reference for the exact comparisons below.
  ASSERT_EQ(fresh.patches.get(), nullptr);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lists[t], lists[0]);
    for (std::size_t k = 0; k < queries.size(); ++k) EXPECT_EQ(answers[t][k], fresh.closest_params(queries[k]));
  }
  EXPECT_EQ(fresh.patch_list().size(), lists[0]->size());
}

TEST(NurbsSurface, SpanParametersAndLeastSquaresFit) {
  const std::vector<double> knots{0, 0, 1, 2, 2};
  // Two parameters per span, at its start and its middle; the end of the domain is left out. The
  // doubled knot in the next case encloses an empty span, which contributes nothing.
  EXPECT_EQ(nurbs_surface::span_params(knots, 1, 3, 2), (std::vector<double>{0, 0.5, 1, 1.5}));
  EXPECT_EQ(nurbs_surface::span_params(std::vector<double>{0, 0, 0, 1, 1, 2, 2, 2}, 2, 5, 2),
            (std::vector<double>{0, 0.5, 1, 1.5}));

  // Rows of a cubic direction at its span parameters (and the end knot): fitting points
  // of a known control polygon recovers it.
  std::mt19937_64 rng(11);
  const NurbsSurface s = nurbs_test::random_surface(rng, {3, 2}, {8, 4}, 1.0);
  std::vector<double> params = nurbs_surface::span_params(s.knots_u, 3, 8, 3);
  // Added because span_params stops short of the end knot; there the last control point has basis
  // value 1, which ties it down firmly in the fit.
  params.push_back(s.knots_u[8]);
  const std::vector<BasisRow> rows = s.basis_at_params(params, 0);
  std::vector<Vec3> truth;
  for (int k = 0; k < 8; ++k) truth.push_back({nurbs_test::uniform(rng, -1, 1), 2.0 * k, nurbs_test::uniform(rng, -1, 1)});
  std::vector<Vec3> targets;
  for (const BasisRow& r : rows) {
    EXPECT_EQ(r.values.size(), 4u);
    Vec3 t{0, 0, 0};
    // Applies the row to the known polygon just as the solver models it, without weights, so the
    // exact solution has zero residual.
    for (std::size_t a = 0; a < r.values.size(); ++a) t = vec3::add(t, vec3::scale(truth[r.offset + a], r.values[a]));
    targets.push_back(t);
  }
  const std::vector<Vec3> fit = nurbs_surface::solve_dense(rows, 8, targets);
  for (int k = 0; k < 8; ++k)
    for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(fit[k][d], truth[k][d], 1e-10);

  // A control point that no row reaches gets the floored pivot: finite, no NaN.
  const std::vector<BasisRow> partial{{0, {1.0}}, {1, {0.5, 0.5}}};
  // Row 0 fixes control point 0 alone, row 1 only the mean of points 1 and 2, and point 3 appears
  // in no row. Point 0 shares no row with the others, so it must still come out exactly.
  const std::vector<Vec3> got = nurbs_surface::solve_dense(partial, 4, std::vector<Vec3>{{1, 1, 1}, {2, 2, 2}, {9, 9, 9}});
  for (const Vec3& p : got)
    for (double x : p) EXPECT_TRUE(std::isfinite(x));
  EXPECT_EQ(got[0], (Vec3{1, 1, 1}));
  // With a single control point, row 1 starts at index 1, beyond the unknowns, and must be
  // refused.
  EXPECT_THROW((void)nurbs_surface::solve_dense(partial, 1, std::vector<Vec3>{{1, 1, 1}, {2, 2, 2}}),
               quellon::InternalError);
}
