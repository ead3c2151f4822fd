// The kernel model's mesh call: periodic face pairing, the min-angle rounds, the
// "metrics" records and the failure texts, on a unit box with stand-in meshers that
// hand back scripted meshes.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/mesh_call.hpp"
#include "geometry-kernel/model/sizing.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

KernelModel unit_box_model() {
  // The model-wide size is 0.5 and the box gets no size of its own. As the first object it has
  // solid id 1, the region named in the expected texts below.
  KernelModel model(0.5);
  model.add_object(primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5), {}, std::nullopt);
  return model;
}

// `slivers` flattened tetrahedra (apex height `apex`, smallest dihedral angle about
// atan(apex / 0.289)) and `good` regular ones in region `region`, each on its own
// points, far apart.
VolumeMesh scripted_mesh(std::size_t slivers, double apex, std::size_t good, std::uint32_t region = 1) {
  VolumeMesh mesh;
  const auto add = [&](double height, double x) {
    // Taken before the four points are added, so base is the index of the first of them and the
    // tetrahedra share no point.
    const std::uint64_t base = mesh.points.size();
    mesh.points.push_back({x, 0, 0});
    mesh.points.push_back({x + 1, 0, 0});
    mesh.points.push_back({x + 0.5, 0.8660254037844386, 0});
    // The apex stands above the centroid of a unit equilateral triangle, 0.2887 from each base
    // edge. That makes the dihedral angle at the base edges atan(height / 0.2887): 9.83 degrees
    // for a height of 0.05.
    mesh.points.push_back({x + 0.5, 0.28867513459481287, height});
    mesh.tets.push_back({base, base + 1, base + 2, base + 3});
    mesh.tet_regions.push_back(region);
  };
  // Slivers come first in the tetrahedron list and sit at x = 0, 10, 20 and so on; the regular
  // ones follow at x = -10, -20. Tests that expect a tie to go to the earliest tetrahedron, or a
  // place near x = 0.5, depend on this order.
  for (std::size_t i = 0; i < slivers; ++i) add(apex, 10.0 * static_cast<double>(i));
  // With height sqrt(2/3) all edges are 1 and all dihedral angles 70.53 degrees, well above the
  // limits used in these tests.
  for (std::size_t i = 0; i < good; ++i) add(0.816496580927726, -10.0 * static_cast<double>(i + 1));
  return mesh;
}

// What one mesher call returns. The default apex gives slivers of 9.83 degrees, below the 20
// degrees the round tests ask for.
struct Script {
  std::size_t slivers = 0;
  double apex = 0.05;
  bool fails = false;
};

// Call k hands back script[k] with k + 1 regular tetrahedra, so the returned mesh tells
// which call made it.
struct ScriptedCall {
  std::vector<Script> script;
  // The sizing of each call in order. Its length is also the call counter, so a fresh ScriptedCall
  // is needed for each run.
  std::vector<MeshSizing> seen;
  // The returned function holds this object's address, so the ScriptedCall must outlive the run
  // that uses it.
  VolumeMesher fn() {
    return [this](const AssembledModel&, const MeshSizing& sizing) -> quellon::Result<VolumeMesh, MeshError> {
      // Recorded before the script is read, so seen.size() is the number of this call counted from
      // 1. The third call reads script[2] and, with two slivers there, returns 2 + 3 = 5
      // tetrahedra.
      seen.push_back(sizing);
      // at throws for a call beyond the end of the script, so one round too many cannot pass as a
      // scripted one.
      const Script& s = script.at(seen.size() - 1);
      // A mesh error returned as a value, unlike the exceptions thrown in the failure tests.
      if (s.fails) return quellon::fail(MeshError{MeshError::RegionNotClosed{1, 3, Vec3{0.5, 0.5, 0}}});
      return scripted_mesh(s.slivers, s.apex, seen.size());
    };
  }
};

// Copies the records of one stage in the order they were logged, which lets callers compare them
// with expected lines by index.
std::vector<log::LogRecord> stage_records(const MeshOutput& out, const std::string& stage) {
  std::vector<log::LogRecord> r;
  for (const log::LogRecord& rec : out.session.records)
    if (rec.stage == stage) r.push_back(rec);
  return r;
}

// ---- periodic pairing

TopoFace face_at(Vec3 c, double area) {
  // Only the centroid and the area are filled in; the pairing tests need match_faces to decide
  // from these two and the translation.
  TopoFace f;
  f.centroid = c;
  f.area = area;
  return f;
}

// The (master, slave) faces of a pairing, or its refusal when `error` is not empty.
void expect_pairs(const quellon::Result<std::vector<PeriodicPair>>& got, const std::string& error,
                  const std::vector<std::array<std::uint32_t, 2>>& pairs) {
  // The refusal must match in full, not just by its beginning. An ASSERT here leaves only this
  // helper, and the calling loop goes on with its next case.
  if (!error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, error);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The sizes must agree before the loop, which indexes both lists. Order counts too: pair i is
  // compared with expected pair i.
  ASSERT_EQ(got->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ((*got)[i].master, pairs[i][0]);
    EXPECT_EQ((*got)[i].slave, pairs[i][1]);
  }
}

TEST(MeshCallPairing, MatchesInMasterOrderAndRefusesWhatIsNoImage) {
  // Faces 0, 1 (and 6, a twin of 0 with a touch more area) on x = 0; faces 2, 3 their
  // images on x = 1, face 4 a twin of face 2, faces 2 and 4 equally near face 0's image
  // (areas 0.5 -+ d); face 5 no image of anything.
  const double d = std::ldexp(1.0, -24);
  // d is 2^-24, about 6e-8, so all these areas agree within the pairing tolerance. It is also
  // exact in binary, which puts 0.5 - d and 0.5 + d at precisely the same distance from 0.5 and
  // makes the tie a real one.
  const std::vector<TopoFace> faces = {face_at({0, 0.25, 0.5}, 0.5),     face_at({0, 0.75, 0.5}, 0.5),
                                       face_at({1, 0.25, 0.5}, 0.5 - d), face_at({1, 0.75, 0.5}, 0.5),
                                       face_at({1, 0.25, 0.5}, 0.5 + d), face_at({1, 0.25, 0.9}, 0.5),
                                       face_at({0, 0.25, 0.5}, 0.5 + d)};
  const Vec3 t{1, 0, 0};
  const std::string leftover = "the slave selection has faces that are no image of a master face";
  struct Case {
    const char* what;
    std::vector<std::uint32_t> a, b;
    std::vector<std::array<std::uint32_t, 2>> pairs;
    std::string error;
  };
  // Faces 0 and 6 show how a tie matters. With slaves {2, 4}, face 0 is equally near both and
  // takes 2, then face 6 matches 4 exactly, so none is left. With {4, 2}, face 0 takes 4, face 6
  // also takes 4, and slave 2 remains, which is refused. In the last case slave 5 would be left
  // over as well, but the master without an image is reported first.
  const std::vector<Case> cases = {
      {"master order", {1, 0}, {2, 3}, {{1, 3}, {0, 2}}, ""},
      {"a tie takes the earlier slave", {0, 6}, {2, 4}, {{0, 2}, {6, 4}}, ""},
      {"a tie the other way leaves a slave over", {0, 6}, {4, 2}, {}, leftover},
      {"a slave hit twice counts once", {0, 0}, {2}, {{0, 2}, {0, 2}}, ""},
      {"a leftover slave", {0, 1}, {2, 3, 5}, {}, leftover},
      {"no image", {0, 1}, {2, 5}, {}, "face 1 has no image among the slave faces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = mesh_call::match_faces(faces, c.a, c.b, t);
    expect_pairs(got, c.error, c.pairs);
    if (got.ok()) {
      // Each pair carries the translation of its request unchanged, from master to slave.
      for (const PeriodicPair& p : *got) EXPECT_EQ(p.translation, t);
    }
  }
}

TEST(MeshCallPairing, TolerancesFollowTheModelsExtent) {
  // A 100 um model in metres: a slave 1 um off its master's image is no image, nor one
  // with the right place and ten times the area; a unit model keeps tolerances of 1e-6.
  struct Case {
    double size;   // model extent
    double shift;  // slave's distance from the image
    double area_factor;
    bool accepted;
  };
  // The limits scale with the extent. At 1e-4, a shift of 1e-6 is a hundredth of the model and is
  // refused, while 1e-11 is 1e-7 of it and passes. The area there is 1e-8, so ten times that
  // differs by only 9e-8: a fixed tolerance of 1e-6 would let it through.
  const std::vector<Case> cases = {
      {1e-4, 1e-6, 1.0, false}, {1e-4, 1e-11, 1.0, true}, {1e-4, 0.0, 10.0, false},
      {1.0, 1e-7, 1.0, true},   {1.0, 1e-5, 1.0, false},  {1.0, 0.0, 1.0 + 1e-7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.shift << " " << c.area_factor);
    const double a = c.size * c.size;
    // Two faces opposite each other at x = 0 and x = size; the shift moves the slave within its
    // plane, and the factor changes its area alone.
    const std::vector<TopoFace> faces = {face_at({0, c.size / 2, c.size / 2}, a),
                                         face_at({c.size, c.size / 2 + c.shift, c.size / 2}, a * c.area_factor)};
    auto got = mesh_call::match_faces(faces, std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1},
                                      Vec3{c.size, 0, 0});
    EXPECT_EQ(got.ok(), c.accepted);
  }
}

TEST(MeshCallPairing, PeriodicRequestsOfAModel) {
  FaceFilter minus_x;
  minus_x.direction = Vec3{-1, 0, 0};
  FaceFilter plus_x;
  plus_x.direction = Vec3{1, 0, 0};
  FaceFilter none;
  // A box has six faces, so an index of 999 selects none of them.
  none.index = 999;
  // The last member is 1 for a selection of faces. The solid case below passes 0 and is refused
  // for it.
  const Selection a{minus_x, std::nullopt, std::nullopt, 1};
  const Selection b{plus_x, std::nullopt, std::nullopt, 1};
  struct Case {
    const char* what;
    std::vector<PeriodicRequest> requests;
    std::string error;
  };
  // The wrong offset is checked only up to "face ", because which number follows depends on how
  // the topology orders the faces.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"x pair", {{a, b, {1, 0, 0}}}, ""},
      {"solid selection", {{Selection{std::nullopt, std::nullopt, std::nullopt, 0}, b, {1, 0, 0}}},
       "periodic takes two face selections (surf scopes)"},
      {"empty selection", {{a, Selection{none, std::nullopt, std::nullopt, 1}, {1, 0, 0}}},
       "a periodic selection matches no face"},
      {"wrong offset", {{a, b, {0.5, 0, 0}}}, "face "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelModel model = unit_box_model();
    model.periodic_pairs = c.requests;
    // One call is scripted, with no sliver, so a request that is accepted must be meshed exactly
    // once.
    ScriptedCall call{{{0, 0.05, false}}, {}};
    auto out = mesh_call::run(model, 1.0, MeshOptions{}, call.fn());
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // same form is used throughout the file.
      EXPECT_EQ(out.error().message.rfind(c.error, 0), 0u) << out.error().message;
      // Requests are resolved before any meshing, so a refused one costs no mesher call.
      EXPECT_TRUE(call.seen.empty());
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_EQ(call.seen.size(), 1u);
    const auto& pairs = call.seen[0].periodic_pairs;
    EXPECT_EQ(pairs.empty(), c.requests.empty());
    // The pairs hold face numbers, so a topology built from the same model is needed to look up
    // where those faces lie.
    auto topology = Topology::build(model);
    ASSERT_TRUE(topology.ok());
    const auto& faces = (*topology)->faces;
    for (const PeriodicPair& p : pairs) {
      // The first selection becomes the master side at x = 0 and the second the slave side at x =
      // 1, with y unchanged between them.
      EXPECT_NEAR(faces[p.master].centroid[0], 0.0, 1e-12);
      EXPECT_NEAR(faces[p.slave].centroid[0], 1.0, 1e-12);
      EXPECT_NEAR(faces[p.master].centroid[1], faces[p.slave].centroid[1], 1e-12);
    }
  }
}

TEST(MeshCallPairing, ResolvedSidesAndCopiesOfThemselves) {
  // Sides handed over as face ids pair after the model's own requests; a face that the
  // pairs make its own copy, directly or around a chain, is refused.
  KernelModel model = unit_box_model();
  auto topology = Topology::build(model);
  ASSERT_TRUE(topology.ok());
  // Finds a side of the box by its centroid, so no face numbering is assumed. On one axis, the
  // sides at 0 and 1 are unique, as the other four faces have their centroid at 0.5 there.
  const auto face_along = [&](int axis, double side) {
    for (std::uint32_t f = 0; f < (*topology)->faces.size(); ++f)
      if (std::abs((*topology)->faces[f].centroid[axis] - side) < 1e-12) return f;
    // ASSERT cannot be used in a lambda that returns a value, so the failure is noted and face 0
    // returned.
    ADD_FAILURE() << "no face";
    return std::uint32_t{0};
  };
  const std::uint32_t mx = face_along(0, 0.0), px = face_along(0, 1.0), my = face_along(1, 0.0),
                      py = face_along(1, 1.0);
  FaceFilter minus_z;
  minus_z.direction = Vec3{0, 0, -1};
  FaceFilter plus_z;
  plus_z.direction = Vec3{0, 0, 1};
  const PeriodicRequest z_pair{Selection{minus_z, std::nullopt, std::nullopt, 1},
                               Selection{plus_z, std::nullopt, std::nullopt, 1}, Vec3{0, 0, 1}};
  const std::string own = " is its own periodic image";
  struct Case {
    const char* what;
    std::vector<PeriodicRequest> requests;
    std::vector<PeriodicFaces> resolved;
    std::vector<std::array<std::uint32_t, 2>> pairs;
    std::string error;
  };
  // A chain counts as much as a direct copy: mx to px and px back to mx make mx its own image
  // after two steps. In the swapped case the translation is zero, so each master already finds
  // itself among the slaves. Where two faces are affected, the lower number is the one named,
  // hence the min.
  const std::vector<Case> cases = {
      {"resolved after the model's", {z_pair}, {{{mx}, {px}, {1, 0, 0}}, {{my}, {py}, {0, 1, 0}}},
       {{face_along(2, 0.0), face_along(2, 1.0)}, {mx, px}, {my, py}}, ""},
      {"two pairs undo each other", {}, {{{mx}, {px}, {1, 0, 0}}, {{px}, {mx}, {-1, 0, 0}}}, {},
       "face " + std::to_string(std::min(mx, px)) + own},
      {"a side with nothing", {}, {{{}, {px}, {1, 0, 0}}}, {}, "a periodic selection matches no face"},
      {"a face its own image", {}, {{{mx}, {mx}, {0, 0, 0}}}, {}, "face " + std::to_string(mx) + own},
      {"two sides swapped in one pair", {}, {{{mx, px}, {px, mx}, {0, 0, 0}}}, {},
       "face " + std::to_string(std::min(mx, px)) + own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The model is shared by the cases, so its requests are replaced for each one, also when the
    // new list is empty.
    model.periodic_pairs = c.requests;
    expect_pairs(mesh_call::periodic_face_pairs(model, c.resolved), c.error, c.pairs);
  }
}

// ---- sizes of a min-angle round

TEST(MeshCallRounds, RoundSizePointsMatchAPlainScan) {
  // The fixed seed gives the same points on each run, so a failing trial can be repeated.
  std::mt19937 rng(106);
  std::uniform_real_distribution<double> pos(0.0, 10.0);
  // Sizes have a median near 0.22 and spread over orders of magnitude, which mixes points of short
  // and long reach.
  std::lognormal_distribution<double> size(-1.5, 1.0);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<SizePoint> existing, slivers;
    for (int i = 0; i < 300; ++i) existing.push_back({{pos(rng), pos(rng), pos(rng)}, size(rng)});
    // Its reach is 2 * 50 = 100, and the cube's diagonal is only about 17.3. A search that looks
    // just at near neighbours would miss it.
    existing.push_back({{5, 5, 5}, 50.0});  // reaches every point
    for (int i = 0; i < 200; ++i) slivers.push_back({{pos(rng), pos(rng), pos(rng)}, size(rng)});
    // The last trial keeps a single existing point, and the one with size 50 is dropped, so
    // slivers out of reach of everything can occur.
    if (trial == 3) existing.resize(1);
    const std::vector<SizePoint> got = mesh_call::round_size_points(existing, slivers);
    ASSERT_EQ(got.size(), slivers.size());
    for (std::size_t i = 0; i < slivers.size(); ++i) {
      const SizePoint& p = slivers[i];
      double m = INFINITY;
      // The plain scan used as reference: an existing point counts when it lies within twice the
      // larger of the two sizes, and the smallest size among those is kept. Only existing points
      // are scanned, so slivers of one round do not shrink each other.
      for (const SizePoint& q : existing)
        if (vec3::norm(vec3::sub(p.at, q.at)) <= 2.0 * std::max(p.h, q.h)) m = std::min(m, q.h);
      EXPECT_EQ(got[i].at, p.at);
      // A sliver gets half the smallest size that reaches it, but no more than its own: with 0.5
      // of its own and 0.4 nearby it gets 0.2. If none reaches it, m stays infinite and its own
      // size is kept. The comparison is exact, so both sides must do the same arithmetic.
      EXPECT_EQ(got[i].h, std::isfinite(m) ? std::min(p.h, 0.5 * m) : p.h) << i;
    }
  }
  // With no existing points the size comes back unchanged.
  EXPECT_EQ(mesh_call::round_size_points({}, std::vector<SizePoint>{{{1, 2, 3}, 0.5}}).front().h, 0.5);
}

TEST(MeshCallRounds, RoundsStopAndKeepTheBest) {
  struct Case {
    const char* what;
    std::optional<double> min_angle;
    std::vector<Script> script;
    // Also the number of regular tetrahedra in that call's mesh, which is how the test recognises
    // it.
    std::size_t returned_call;  // 1-based
    std::vector<std::string> records;  // "mesher.min_angle", prefixes
  };
  const Script fail{0, 0.05, true};
  // The first call makes the starting mesh, so round k is call k + 1. With slivers 3, 3, 2, 2, 2,
  // round 1 is a miss, round 2 improves and clears the count, and rounds 3 and 4 are two misses in
  // a row, which stops the run with call 3 kept. A failed round ends the run at once. An absent,
  // zero or negative angle asks for no rounds, even with slivers present.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {{3}}, 1, {}},
      {"zero", 0.0, {{3}}, 1, {}},
      {"negative", -5.0, {{3}}, 1, {}},
      {"no sliver in the first mesh", 20.0, {{0}}, 1, {}},
      {"two misses stop", 20.0, {{3}, {3}, {4}}, 1,
       {"round 1: 3 tets below 20 deg, smallest ", "round 2: 4 tets below 20 deg", "3 tets stay below 20 deg, the smallest "}},
      {"a better round resets the misses", 20.0, {{3}, {3}, {2}, {2}, {2}}, 3,
       {"round 1: 3", "round 2: 2", "round 3: 2", "round 4: 2", "2 tets stay below 20 deg"}},
      {"a failed second round keeps the better first", 20.0, {{3}, {1}, fail}, 2,
       {"round 1: 1", "round 2 failed: the sizes there are finer than the geometry allows", "1 tets stay below"}},
      {"an equal count with a larger angle is better", 20.0, {{2, 0.05}, {2, 0.08}, {2, 0.08}, {2, 0.08}}, 2,
       {"round 1: 2", "round 2: 2", "round 3: 2", "2 tets stay below"}},
      {"six rounds at most", 20.0, {{7}, {6}, {5}, {4}, {3}, {2}, {1}}, 7,
       {"round 1: 6", "round 2: 5", "round 3: 4", "round 4: 3", "round 5: 2", "round 6: 1", "1 tets stay below"}},
      {"slivers gone", 20.0, {{2}, {0}}, 2, {"round 1: 0 tets below 20 deg, smallest 70.53"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCall call{c.script, {}};
    MeshOptions options;
    options.min_angle_deg = c.min_angle;
    auto out = mesh_call::run(unit_box_model(), 1.0, options, call.fn());
    ASSERT_TRUE(out.ok()) << out.error().message;
    // The script's length is the expected number of calls, so stopping early or late both show
    // here.
    EXPECT_EQ(call.seen.size(), c.script.size());
    // The returned mesh carries as many regular tetrahedra as its call's number.
    const Script& kept = c.script[c.returned_call - 1];
    // For the case that keeps call 3 with two slivers this is 2 + 3 = 5.
    EXPECT_EQ(out->mesh.tets.size(), kept.slivers + c.returned_call);
    const auto records = stage_records(*out, "mesher.min_angle");
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].message.rfind(c.records[i], 0), 0u) << records[i].message;
      // Only the closing line, written when slivers remain, is a warning; the lines of single
      // rounds, failed ones included, are information.
      const bool warn = i + 1 == records.size() && c.records[i].find("stay below") != std::string::npos;
      EXPECT_EQ(records[i].level, warn ? log::Level::Warn : log::Level::Info);
    }
    // Every round adds one size point per sliver of the mesh before it to what the
    // earlier rounds added.
    for (std::size_t k = 1; k < call.seen.size(); ++k)
      EXPECT_EQ(call.seen[k].size_points.size(), call.seen[k - 1].size_points.size() + c.script[k - 1].slivers);
  }
}

TEST(MeshCallRounds, ClosingWarningNamesTheWorstTetrahedron) {
  // Three equal meshes: the first is kept and two misses end the rounds. Its one sliver sits at x
  // = 0.
  ScriptedCall call{{{1, 0.05}, {1, 0.05}, {1, 0.05}}, {}};
  MeshOptions options;
  options.min_angle_deg = 20.0;
  auto out = mesh_call::run(unit_box_model(), 1.0, options, call.fn());
  ASSERT_TRUE(out.ok());
  const auto records = stage_records(*out, "mesher.min_angle");
  ASSERT_FALSE(records.empty());
  // The flattened tetrahedron's smallest dihedral angle, at its base edges.
  const double angle = std::atan(0.05 / 0.28867513459481287) * 180.0 / M_PI;
  char expected[200];
  // The place is the tetrahedron's centroid, the mean of its four corners: z = 0.05 / 4 = 0.0125
  // and y = (0.8660 + 0.2887) / 4 = 0.288675. The angle prints as 9.83.
  std::snprintf(expected, sizeof expected, "1 tets stay below 20 deg, the smallest %.2f deg at (0.500000, 0.288675, 0.012500)",
                angle);
  EXPECT_EQ(records.back().message, expected);
}

// ---- metrics and records

TEST(MeshCallRecords, MetricsAndTheirLines) {
  struct Case {
    const char* what;
    std::function<VolumeMesh()> make;
    std::vector<std::string> lines;
  };
  // A "worst" line appears only when there is a sliver, and a "regions" line only with more than
  // one region. For a regular tetrahedron with edge 1 the radius-edge ratio is sqrt(6) / 4 = 0.61.
  // An apex of 0.01 gives atan(0.01 / 0.2887) = 2.0 degrees, one sliver in four tetrahedra, or 25
  // %.
  const std::vector<Case> cases = {
      {"empty", [] { return VolumeMesh{}; }, {"tets 0  points 0", "min-dihedral ", "slivers 0 / 0 (0.00%, below 10 deg)"}},
      {"one region", [] { return scripted_mesh(0, 0.05, 2); },
       {"tets 2  points 8", "min-dihedral 70.5 deg   max-radius-edge 0.61   longest-edge 1.0000",
        "slivers 0 / 2 (0.00%, below 10 deg)"}},
      {"a sliver", [] { return scripted_mesh(1, 0.01, 3); },
       {"tets 4  points 16", "min-dihedral ", "slivers 1 / 4 (25.00%, below 10 deg)",
        "worst 2.0 deg in region 1 near (0.5000, 0.2887, 0.0025)"}},
      {"two regions",
       [] {
         VolumeMesh m = scripted_mesh(0, 0.05, 2);
         m.tet_regions[1] = 3;
         return m;
       },
       {"tets 2  points 8", "min-dihedral ", "slivers 0 / 2 (0.00%, below 10 deg)",
        "regions  r1:70.5deg/1  r3:70.5deg/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t tets = c.make().tets.size();
    auto out = mesh_call::run(unit_box_model(), 1.0, MeshOptions{},
                              [&](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
                                return c.make();
                              });
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto lines = stage_records(*out, "metrics");
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].message.rfind(c.lines[i], 0), 0u) << lines[i].message;
      // The space after "slivers 0" ends the number, so just a count of exactly zero is kept at
      // the information level.
      const bool warn = lines[i].message.starts_with("worst") ||
                        (lines[i].message.starts_with("slivers") && !lines[i].message.starts_with("slivers 0 "));
      EXPECT_EQ(lines[i].level, warn ? log::Level::Warn : log::Level::Info);
    }
    std::vector<std::string> names;
    // Filtered by prefix and compared as a list, so both the set of "mesh." metrics and their
    // order are fixed by this test.
    for (const log::Metric& m : out->session.metrics)
      if (m.name.starts_with("mesh.")) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mesh.tets", "mesh.points", "mesh.min_dihedral_deg",
                                               "mesh.max_radius_edge", "mesh.longest_edge", "mesh.slivers"}));
    EXPECT_EQ(out->quality.tets, tets);
    bool timed = false;
    for (const log::Timing& t : out->session.timings) timed |= t.name == "mesh.total";
    EXPECT_TRUE(timed);
  }
}

// ---- failures

struct EmptyWhat : std::exception {
  // An exception with empty text; the failure message must then say "panic" in its place.
  const char* what() const noexcept override { return ""; }
};

TEST(MeshCallRecords, SliversAreNamedWithTheirPlaces) {
  // Scripted slivers 10 apart along x, each the unit triangle with its apex `apex` above
  // the centroid (smallest dihedral angle atan(apex / 0.2887)), beside two regular
  // tetrahedra; ties go by tetrahedron. Slivers of a few degrees once went unsaid.
  struct Case {
    const char* what;
    std::size_t slivers;
    double apex;
    std::string text;  // empty: no warning
    std::size_t good = 2;
  };
  // Two slivers among 302 are 0.66 % and stay unsaid at 3.96 degrees, while three among 300 are
  // exactly 1 % and are said. A single one among 301 is under that share but flatter than one
  // degree, so it is said. An apex of 0.06 gives 11.7 degrees, which is no sliver. With five
  // slivers only three places are named, and the range of all centroids covers the rest.
  const Case cases[] = {
      {"none below 10 degrees", 3, 0.06, ""},
      // Below a hundredth of the mesh, slivers of a few degrees are not said; one below
      // a degree always is.
      {"two of four degrees among 300", 2, 0.02, "", 300},
      {"three of four degrees among 297", 3, 0.02,
       "3 of the 300 tetrahedra are slivers (flatter than 10 degrees), the flattest 3.96 deg", 297},
      {"one below a degree among 300", 1, 0.004,
       "1 of the 301 tetrahedra is a sliver (flatter than 10 degrees), the flattest 0.79 deg", 300},
      {"one", 1, 0.004,
       "1 of the 3 tetrahedra is a sliver (flatter than 10 degrees), the flattest 0.79 deg in region 1 near "
       "(0.500000, 0.288675, 0.001000): "},
      {"three of four degrees", 3, 0.02,
       "3 of the 5 tetrahedra are slivers (flatter than 10 degrees), the flattest 3.96 deg in region 1 near "
       "(0.500000, 0.288675, 0.005000); others near (10.500000, 0.288675, 0.005000) in region 1 and (20.500000, "
       "0.288675, 0.005000) in region 1; all within "},
      {"five, three places named",
       5, 0.002,
       "5 of the 7 tetrahedra are slivers (flatter than 10 degrees), the flattest 0.40 deg in region 1 near "
       "(0.500000, 0.288675, 0.000500); others near (10.500000, 0.288675, 0.000500) in region 1 and (20.500000, "
       "0.288675, 0.000500) in region 1; all within (0.500000, 0.288675, 0.000500) to (40.500000, 0.288675, "
       "0.000500): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = mesh_call::run(unit_box_model(), 1.0, MeshOptions{},
                              [&](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
                                return scripted_mesh(c.slivers, c.apex, c.good);
                              });
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto thin = stage_records(*out, mesh_call::SLIVER_STAGE);
    if (c.text.empty()) {
      EXPECT_TRUE(thin.empty());
      continue;
    }
    // However many slivers there are, they share one record.
    ASSERT_EQ(thin.size(), 1u);
    EXPECT_EQ(thin[0].level, log::Level::Warn);
    EXPECT_EQ(thin[0].message.rfind(c.text, 0), 0u) << thin[0].message;
  }
}

// The warning counts the slivers the solver mesh keeps: those of a region left out (a
// hole, as a thin conductor drawn as a void is) are not counted or placed; it counted
// them, more flat tetrahedra than the solver mesh had.
TEST(MeshCallRecords, FlatTetrahedraOfRegionsLeftOutAreNotCounted) {
  // Builds ten tetrahedra: two slivers of 0.79 degrees in region 1, then seven of 0.40 degrees and
  // one regular in region 2. The flatter ones are in region 2, so leaving that region out changes
  // the count, the total and the flattest angle together.
  const auto mixed = [] {
    VolumeMesh kept = scripted_mesh(2, 0.004, 0, 1);
    const VolumeMesh hole = scripted_mesh(7, 0.002, 1, 2);
    for (std::size_t t = 0; t < hole.tets.size(); ++t) {
      const std::uint64_t base = kept.points.size();
      // Points are copied tetrahedron by tetrahedron, so the indices of hole do not carry over and
      // new ones are counted from base.
      for (const std::uint64_t p : hole.tets[t]) kept.points.push_back(hole.points[p]);
      kept.points.back()[1] += 5.0;  // apart from the kept slivers
      // The apex was moved on the line before; these are the three base corners. All four move by
      // the same 5, which keeps the shape and its angles and puts the centroid at y = 5.288675.
      for (int k = 0; k < 3; ++k) kept.points[base + k][1] += 5.0;
      kept.tets.push_back({base, base + 1, base + 2, base + 3});
      kept.tet_regions.push_back(2);
    }
    return kept;
  };
  // With nothing left out, 2 + 7 = 9 of 10 are slivers. Without region 2 the total drops as well,
  // to 2 of 2. Without both regions no tetrahedron remains and nothing is said.
  const struct {
    std::vector<std::uint32_t> left_out;
    std::string text;  // empty: no warning
  } cases[] = {
      {{}, "9 of the 10 tetrahedra are slivers (flatter than 10 degrees), the flattest 0.40 deg in region 2 near "
           "(0.500000, 5.288675, "},
      {{2}, "2 of the 2 tetrahedra are slivers (flatter than 10 degrees), the flattest 0.79 deg in region 1 near "
            "(0.500000, 0.288675, "},
      {{1, 2}, ""},
  };
  for (const auto& c : cases) {
    MeshOptions options;
    options.left_out_regions = c.left_out;
    auto out = mesh_call::run(unit_box_model(), 1.0, options,
                              [&](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
                                return mixed();
                              });
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto thin = stage_records(*out, mesh_call::SLIVER_STAGE);
    if (c.text.empty()) {
      // front() is safe on an empty list here because the streamed text is evaluated only when the
      // check fails.
      EXPECT_TRUE(thin.empty()) << thin.front().message;
      continue;
    }
    ASSERT_EQ(thin.size(), 1u);
    EXPECT_EQ(thin[0].message.rfind(c.text, 0), 0u) << thin[0].message;
  }
}

// A count target the mesh misses is said, with how many it has and by what share;
// one it meets is not. Before, the rerun's count was handed back without a word.
TEST(MeshCallRecords, AMissedCountTargetIsSaid) {
  // The mesher returns 3000 tetrahedra whatever it is asked. Against 1000 that is 3000 / 1000 - 1
  // = 200 % more, against 6000 it is 50 % fewer, and against 3100 it is about 3 % short, close
  // enough to be accepted after one call.
  const struct {
    std::uint64_t target;
    std::string text;  // empty: no warning
  } cases[] = {
      {1000, "the mesh has 3000 tetrahedra against target_elements=1000 (200 % more): "},
      {6000, "the mesh has 3000 tetrahedra against target_elements=6000 (50 % fewer): "},
      {3100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    MeshOptions options;
    options.target_elements = c.target;
    int calls = 0;
    auto out = mesh_call::run(unit_box_model(), 1.0, options,
                              [&](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
                                ++calls;
                                // The apex of 0 is not used, as no slivers are asked for; flat
                                // ones would add a warning of their own.
                                return scripted_mesh(0, 0.0, 3000);
                              });
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto count = stage_records(*out, mesh_call::COUNT_STAGE);
    if (c.text.empty()) {
      EXPECT_TRUE(count.empty());
      EXPECT_EQ(calls, 1);
      continue;
    }
    // The count did not answer the scale: one rerun showed it.
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0].level, log::Level::Warn);
    EXPECT_EQ(count[0].message.rfind(c.text, 0), 0u) << count[0].message;
  }
}

TEST(MeshCallFailures, TextsOfEveryFailure) {
  const std::string inside = "cannot mesh: the mesher failed inside (";
  const std::string tail = "), an internal error; please report it with the input";
  struct Case {
    const char* what;
    VolumeMesher mesher;
    std::string text;
  };
  // Whatever the mesher throws, save bad_alloc below, comes back as an error with the same frame
  // around its text, and "panic" stands where there is no text to show. A mesh error that is
  // returned keeps its own wording, with the region and the open edge count taken from its fields.
  const std::vector<Case> cases = {
      {"internal error",
       [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
         throw quellon::InternalError("broken front");
       },
       inside + "broken front" + tail},
      {"internal error in a pool task",
       [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
         // TBB rethrows a task's exception on the thread that called parallel_for, so the text of
         // task 41 must survive the way out of the pool.
         tbb::parallel_for(0, 64, [](int i) {
           if (i == 41) throw quellon::InternalError("task 41");
         });
         return VolumeMesh{};
       },
       inside + "task 41" + tail},
      {"a failure without text",
       [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> { throw EmptyWhat{}; },
       inside + "panic" + tail},
      {"not an exception",
       [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> { throw 7; },
       inside + "panic" + tail},
      {"mesh error",
       [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
         return quellon::fail(MeshError{MeshError::RegionNotClosed{1, 3, Vec3{0.5, 0.5, 0}}});
       },
       "cannot mesh: region 1 is not closed (3 open edges, one at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = mesh_call::run(unit_box_model(), 1.0, MeshOptions{}, c.mesher);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message.rfind(c.text, 0), 0u) << out.error().message;
  }
  // Running out of memory is passed on to the caller as it is and not reworded as an internal
  // error.
  EXPECT_THROW((void)mesh_call::run(unit_box_model(), 1.0, MeshOptions{},
                                    [](const AssembledModel&, const MeshSizing&) -> quellon::Result<VolumeMesh, MeshError> {
                                      throw std::bad_alloc();
                                    }),
               std::bad_alloc);
  // A scene that does not assemble gives the assembly's own text.
  KernelModel empty;
  // The model's own answer is taken first, so the expected text is not written out here. The
  // comparison applies when assembling the empty model fails.
  auto assembled = empty.brep();
  auto out = mesh_call::run(empty, 1.0, MeshOptions{}, [](const AssembledModel&, const MeshSizing&) {
    return quellon::Result<VolumeMesh, MeshError>(VolumeMesh{});
  });
  if (!assembled.ok()) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, assembled.error().message);
  }
}

TEST(MeshCallOptions, LengthsTimesTheSizeScale) {
  ScriptedCall call{{{0}}, {}};
  MeshOptions options;
  options.maxh = 0.2;
  options.limit_1 = 0.1;
  options.limit_3 = 0.3;
  options.fixed_length = 0.01;
  options.cells_across = 3.0;
  options.thickness_coefficient = 0.7;
  options.grading = 1e9;
  options.volume_limit = 1234;
  // The size scale is 2: lengths reach the mesher doubled, while counts, ratios and the grading
  // must arrive as given.
  ASSERT_TRUE(mesh_call::run(unit_box_model(), 2.0, options, call.fn()).ok());
  const MeshSizing& s = call.seen.at(0);
  EXPECT_DOUBLE_EQ(s.maxh, 0.4);
  EXPECT_DOUBLE_EQ(s.limit_1, 0.2);
  EXPECT_DOUBLE_EQ(s.limit_3, 0.6);
  // fixed_length arrives under this name, as 0.01 * 2.
  EXPECT_DOUBLE_EQ(s.setting_1, 0.02);
  EXPECT_EQ(s.cells_across, 3.0);
  EXPECT_EQ(s.thickness_coefficient, 0.7);
  EXPECT_EQ(s.grading, 1e9);
  EXPECT_EQ(s.volume_limit, 1234u);
  EXPECT_EQ(s.sizing_mode, 1);
  // The unit box's thickness 2V/A = 1/3 over 3 cells across.
  ASSERT_EQ(s.solid_sizes.size(), 1u);
  // The scale of 2 is not applied to this size: it is 1/9 and not 2/9.
  EXPECT_NEAR(s.solid_sizes[0].second, 1.0 / 9.0, 1e-12);
}

}  // namespace

namespace {

double mesh_call_tet_volume(const VolumeMesh& m, const std::array<std::uint64_t, 4>& t) {
  const Vec3 a = vec3::sub(m.points[t[1]], m.points[t[0]]);
  const Vec3 b = vec3::sub(m.points[t[2]], m.points[t[0]]);
  const Vec3 c = vec3::sub(m.points[t[3]], m.points[t[0]]);
  // The absolute value keeps a tetrahedron of opposite orientation from cancelling another in the
  // sums below.
  return std::abs(vec3::dot(a, vec3::cross(b, c))) / 6.0;
}

TEST(MeshCallWhole, UnitBoxTowardTwoThousandTetrahedra) {
  // The real mesher: the count lands within 6 % or the sixth meshing is returned; the
  // tetrahedra fill the unit box.
  KernelModel model = unit_box_model();
  std::size_t calls = 0;
  MeshOptions options;
  options.target_elements = 2000;
  auto out = mesh_call::run(model, 1.0, options, [&](const AssembledModel& m, const MeshSizing& s) {
    // Counts meshings from outside, since the output does not tell how many were needed to
    // approach the target.
    ++calls;
    return mesher::mesh_blocks(Scene{model.objects, model.ids, model.sheets}, m, s);
  });
  ASSERT_TRUE(out.ok()) << out.error().message;
  const double n = static_cast<double>(out->mesh.tets.size());
  EXPECT_TRUE(std::abs(n / 2000.0 - 1.0) < 0.06 || calls == 6) << n << " tets after " << calls << " meshings";
  EXPECT_LE(calls, 6u);
  double volume = 0.0;
  for (const auto& t : out->mesh.tets) volume += mesh_call_tet_volume(out->mesh, t);
  // The sum of the volumes must be that of the box, so a gap or an overlap on its own shows as a
  // difference.
  EXPECT_NEAR(volume, 1.0, 1e-9);
  EXPECT_GT(out->quality.min_dihedral_deg, 0.0);
  // The public entry gives the same mesh.
  auto direct = model.mesh(1.0, options);
  // The entry through the model is compared by its tetrahedron count only.
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct->mesh.tets.size(), out->mesh.tets.size());
}

TEST(HeavyMeshCallWhole, TargetsReachModelsWithoutAGlobalSize) {
  // No size anywhere: the stages size the model at an eighth of its extent, and the
  // count target must still move the mesh to its figure.
  struct Model {
    const char* what;
    Vec3 size;
  };
  // The two boxes differ in volume, 1 against 0.5, and in proportions, so a scale that suits one
  // does not simply suit the other.
  for (const Model& m : {Model{"unit box", {1, 1, 1}}, Model{"flat box", {2, 1, 0.25}}}) {
    KernelModel model;
    model.add_object(primitive_solid(box_spec({0, 0, 0}, m.size), 0.5), {}, std::nullopt);
    // The mesh at the stages' own size, and the same mesh when it is its own target.
    auto plain = model.mesh(1.0, MeshOptions{});
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    MeshOptions own;
    // The first meshing then hits the target with a ratio of exactly 1, so no rerun is due and the
    // tetrahedra must equal the untargeted ones index by index.
    own.target_elements = plain->mesh.tets.size();
    auto again = model.mesh(1.0, own);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->mesh.tets, plain->mesh.tets) << m.what;

    // The targets span a factor of 100, so the sizes have to be moved over a wide range from one
    // starting mesh.
    for (const std::uint64_t target : {200u, 2000u, 20000u}) {
      SCOPED_TRACE(::testing::Message() << m.what << " toward " << target);
      std::size_t calls = 0;
      MeshOptions options;
      options.target_elements = target;
      auto out = mesh_call::run(model, 1.0, options, [&](const AssembledModel& a, const MeshSizing& s) {
        // Restarts from zero for each target, because the limit of six applies to one run.
        ++calls;
        return mesher::mesh_blocks(Scene{model.objects, model.ids, model.sheets}, a, s);
      });
      ASSERT_TRUE(out.ok()) << out.error().message;
      const double ratio = static_cast<double>(out->mesh.tets.size()) / static_cast<double>(target);
      // Within 6 %, or after six meshings, or where the count stopped answering the
      // scale, said by how much it missed.
      const bool said = !stage_records(*out, mesh_call::COUNT_STAGE).empty();
      // The tiny addition absorbs rounding when the ratio lies right at the 6 % limit.
      EXPECT_TRUE(std::abs(ratio - 1.0) <= 0.06 + 1e-12 || calls == 6 || said) << ratio << " after " << calls << " meshings";
      // The last meshing still lands near the target, not at the untargeted count.
      EXPECT_NEAR(ratio, 1.0, 0.2);
      double volume = 0.0;
      for (const auto& t : out->mesh.tets) volume += mesh_call_tet_volume(out->mesh, t);
      EXPECT_NEAR(volume, m.size[0] * m.size[1] * m.size[2], 1e-9);
    }
  }
}

TEST(MeshCallWhole, PeriodicBoxPairsItsPoints) {
  // The x sides of the unit box paired: every master point's slave sits one unit on.
  KernelModel model = unit_box_model();
  FaceFilter minus_x;
  minus_x.direction = Vec3{-1, 0, 0};
  FaceFilter plus_x;
  plus_x.direction = Vec3{1, 0, 0};
  model.periodic_pairs.push_back({Selection{minus_x, std::nullopt, std::nullopt, 1},
                                  Selection{plus_x, std::nullopt, std::nullopt, 1}, Vec3{1, 0, 0}});
  auto out = model.mesh(1.0, MeshOptions{});
  ASSERT_TRUE(out.ok()) << out.error().message;
  const VolumeMesh& m = out->mesh;
  std::size_t on_minus_x = 0;
  // Compared without a tolerance, so points of the master side must lie exactly in the plane x =
  // 0.
  for (const auto& p : m.points) on_minus_x += p[0] == 0.0;
  // The four corners of that side are the least any mesh of it can have.
  EXPECT_GE(on_minus_x, 4u);
  // One pair for each point of the master side, those on its edges and corners included.
  EXPECT_EQ(m.periodic_pairs.size(), on_minus_x);
  // The master's point comes first in a pair, so the difference in x is +1, matching the
  // translation of the request.
  for (const auto& [a, b] : m.periodic_pairs) {
    EXPECT_NEAR(m.points[b][0] - m.points[a][0], 1.0, 1e-9);
    EXPECT_NEAR(m.points[b][1], m.points[a][1], 1e-9);
    EXPECT_NEAR(m.points[b][2], m.points[a][2], 1e-9);
  }
}

}  // namespace
